/*
 * Merges Boolean true entries into a property-list file, classifies the content of such a file,
 * and builds the command lines of host tools. In ServerMarkers, keys picks the entry names, merge
 * works on bytes in memory, and apply surrounds it with the folder, the read, the move aside and
 * the write. isComplete uses the same merge as a dry run, so both agree on what counts as set.
 * parsePlist feeds merge and readMarkerDictionary, and the latter decides the state that
 * MarkersState::next returns. The command functions fill in a CommandSpec and run nothing. No
 * state is kept between calls except the file itself.
 */
#include "app/activation/host_steps.hpp"

#include <fcntl.h>
#include <grp.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "base/durable_file.hpp"

namespace BrantelActivation {
namespace {

using brantel_engine::Err;

// Freeing the root frees the whole tree, so nodes looked up inside it are borrowed and must not
// outlive the handle.
struct PlistFree {
    void operator()(void* node) const {
        if (node) plist_free(static_cast<plist_t>(node));
    }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

enum class PlistFormat : uint8_t { binary, xml };

// The format travels with the tree so that merge can write a file back in the form it was read in.
struct ParsedPlist {
    PlistHandle root;
    PlistFormat format = PlistFormat::binary;
};

// The property list `bytes` hold (binary or XML), or none. The old text form is not readable
// with the library at hand, so such a file reads as not a property list.
std::optional<ParsedPlist> parsePlist(std::string_view bytes) {
    // The library takes a 32-bit length, so longer input is refused here; the cast below would
    // otherwise cut it short.
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    const auto length = static_cast<uint32_t>(bytes.size());
    ParsedPlist parsed;
    plist_t root = nullptr;
    if (plist_is_binary(bytes.data(), length)) {
        parsed.format = PlistFormat::binary;
        plist_from_bin(bytes.data(), length, &root);
    } else {
        // Whatever does not look binary is tried as XML, and bytes that are neither leave the root
        // null, which gives none.
        parsed.format = PlistFormat::xml;
        plist_from_xml(bytes.data(), length, &root);
    }
    if (!root) return std::nullopt;
    parsed.root.reset(root);
    return parsed;
}

// The output buffer belongs to the library and must go back through the free call of its own
// format, so the bytes are copied into a string first.
std::optional<std::string> serialise(plist_t root, PlistFormat format) {
    char* out = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::binary) {
        plist_to_bin(root, &out, &length);
        if (!out) return std::nullopt;
        std::string data(out, length);
        plist_to_bin_free(out);
        return data;
    }
    plist_to_xml(root, &out, &length);
    if (!out) return std::nullopt;
    std::string data(out, length);
    plist_to_xml_free(out);
    return data;
}

bool isBooleanTrue(plist_t node) {
    // A missing key arrives here as a null node and counts as not true. So does an integer 1 or a
    // string "true", which merge then replaces with a real Boolean.
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

// A dot is refused, so a name such as "studio.local" fails as a whole and keys then lists the
// loopback address alone.
bool isHostNameLike(std::string_view name) {
    if (name.empty() || name.size() > 63) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string osText(int error) {
    return std::strerror(error);
}

// The folders above `folder` that are missing are made, each 0700.
std::optional<std::string> ensureFolder(const std::filesystem::path& folder) {
    std::filesystem::path at;
    // The path is built up one part at a time: "/a/b" tries "/", "/a" and "/a/b" in turn. Folders
    // that already exist answer EEXIST and keep their mode.
    for (const auto& part : folder) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) == 0) {
            // The process umask can strip bits from the mode given to mkdir, so it is set again
            // explicitly.
            if (::chmod(at.c_str(), 0700) != 0)
                return "cannot set the mode of " + at.string() + ": " + osText(errno);
        } else if (errno != EEXIST) {
            return "cannot create " + at.string() + ": " + osText(errno);
        }
    }
    struct stat st {};
    // EEXIST says only that the name is taken, perhaps by a regular file, so the end result is
    // checked here.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return folder.string() + " is not a folder";
    return std::nullopt;
}

// What reading the markers file found: nothing there, a readable regular file, or something
// that exists but cannot be read as one (a link, a folder, a read error).
struct FileRead {
    enum Kind : uint8_t { missing, read, unreadable } kind = missing;
    std::string content;
    mode_t mode = 0600;
};

FileRead readWithoutFollowing(const std::filesystem::path& path) {
    FileRead found;
    // O_NOFOLLOW makes a link in the last place fail instead of being read through, and O_NONBLOCK
    // keeps the open from hanging on a pipe that has no writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        found.kind = errno == ENOENT ? FileRead::missing : FileRead::unreadable;
        return found;
    }
    struct stat st {};
    // The result stays unreadable until end of file is reached, so a read error halfway never
    // passes for a complete, shorter file.
    found.kind = FileRead::unreadable;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        found.mode = st.st_mode & 07777;
        char buf[16384];
        for (;;) {
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;
            if (r == 0) {
                found.kind = FileRead::read;
                break;
            }
            found.content.append(buf, static_cast<size_t>(r));
        }
    }
    ::close(fd);
    if (found.kind != FileRead::read) found.content.clear();
    return found;
}

// Removes whatever is at `path` without following a link there; errors are ignored.
void removeItem(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);  // removes links inside, never follows them
    } else {
        ::unlink(path.c_str());
    }
}

}  // namespace

namespace ServerMarkers {

std::string_view text(MergeError error) {
    return error == MergeError::notADictionary ? "notADictionary" : "unreadable";
}

std::vector<std::string> keys(const std::optional<std::string>& localHostName) {
    std::vector<std::string> list{std::string(loopbackKey)};
    if (!localHostName || !isHostNameLike(*localHostName)) return list;
    if (*localHostName != loopbackKey) list.push_back(*localHostName);
    auto lower = lowerAscii(*localHostName);
    if (std::find(list.begin(), list.end(), lower) == list.end()) list.push_back(lower);
    return list;
}

brantel_engine::Result<Merge, MergeError> merge(const std::optional<std::string>& existing,
                                                const std::vector<std::string>& keys) {
    PlistHandle root;
    PlistFormat format = PlistFormat::binary;
    if (existing) {
        auto parsed = parsePlist(*existing);
        if (!parsed) return Err{MergeError::unreadable};
        if (plist_get_node_type(parsed->root.get()) != PLIST_DICT)
            return Err{MergeError::notADictionary};
        root = std::move(parsed->root);
        format = parsed->format;
    } else {
        root.reset(plist_new_dict());
    }

    Merge merged;
    for (const auto& key : keys) {
        // A key that is already true is skipped and not reported, so running the merge again on
        // its own output adds nothing.
        if (isBooleanTrue(plist_dict_get_item(root.get(), key.c_str()))) continue;
        // The dictionary takes ownership of the new node and replaces an earlier value under the
        // key, for example a Boolean false.
        plist_dict_set_item(root.get(), key.c_str(), plist_new_bool(1));
        merged.added.push_back(key);
    }
    // An existing dictionary that needs no change leaves data empty, which tells apply not to
    // write. Without existing content a file is always produced, even for an empty key list.
    if (!existing || !merged.added.empty()) {
        merged.data = serialise(root.get(), format);
        if (!merged.data) return Err{MergeError::unreadable};
    }
    return merged;
}

brantel_engine::Result<std::vector<std::string>, ApplyError> apply(
    const std::filesystem::path& path, const std::vector<std::string>& keys) {
    auto fail = [](std::string why) { return Err{ApplyError{std::move(why)}}; };
    if (auto why = ensureFolder(path.parent_path())) return fail(*why);

    FileRead found = readWithoutFollowing(path);
    std::optional<std::string> content;
    // For a missing or unreadable file the content stays none, so the merge below starts from an
    // empty dictionary in both cases; the kind tells them apart afterwards.
    if (found.kind == FileRead::read) content = found.content;

    auto merged = merge(content, keys);
    // Only a missing file counts as empty: one that exists but cannot be read or parsed is kept
    // aside for inspection rather than overwritten.
    if (found.kind == FileRead::unreadable || !merged.ok()) {
        auto aside = path;
        aside += quarantineSuffix;
        // An earlier copy has to go first, because rename cannot put a file over a folder.
        removeItem(aside);
        if (::rename(path.c_str(), aside.c_str()) != 0)
            return fail("cannot move " + path.string() + " aside: " + osText(errno));
        // The kind is still "read" when the file was read but did not parse, so without this reset
        // the fresh file would take over the old one's mode.
        found.mode = 0600;
        // The fresh file holds just the requested keys, in binary form, and every one of them is
        // reported as added.
        merged = merge(std::nullopt, keys);
        if (!merged.ok()) return fail(std::string(text(merged.error())));
    }
    if (!merged->data) return std::vector<std::string>{};

    brantel_platform::durable_file::WriteOptions options;
    options.mode = found.kind == FileRead::read ? found.mode : 0600;
    auto written = brantel_platform::durable_file::write(path, *merged->data, options);
    if (!written.ok()) return fail(path.string() + ": " + written.error().text());
    return std::move(merged->added);
}

// The merge result is thrown away and nothing is written; a key that would have to be added means
// the file is not complete.
bool isComplete(const std::filesystem::path& path, const std::vector<std::string>& keys) {
    FileRead found = readWithoutFollowing(path);
    if (found.kind != FileRead::read) return false;
    auto merged = merge(found.content, keys);
    return merged.ok() && merged->added.empty();
}

}  // namespace ServerMarkers

std::optional<MarkerDictionary> readMarkerDictionary(std::string_view bytes) {
    auto parsed = parsePlist(bytes);
    if (!parsed || plist_get_node_type(parsed->root.get()) != PLIST_DICT) return std::nullopt;
    MarkerDictionary dictionary;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(parsed->root.get(), &iter);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(parsed->root.get(), iter, &key, &value);
        if (!key) break;
        MarkerValue v = MarkerValue::other;
        if (value && plist_get_node_type(value) == PLIST_BOOLEAN)
            v = isBooleanTrue(value) ? MarkerValue::booleanTrue : MarkerValue::booleanFalse;
        // The map copies the key's text, so the library's string can be freed right after.
        dictionary[key] = v;
        std::free(key);
    }
    std::free(iter);
    return dictionary;
}

MarkersState MarkersState::next(MarkersState, const Event& event) {
    // The previous state plays no part: the content alone decides, so a quarantined file that is
    // later replaced by a good one reads as present at once.
    if (!event.content) return absent;
    return readMarkerDictionary(*event.content) ? present : quarantined;
}

MarkersState::KeyState MarkersState::keyState(const std::optional<MarkerDictionary>& dictionary,
                                              std::string_view key) {
    if (!dictionary) return KeyState::absent;
    auto it = dictionary->find(std::string(key));
    return it != dictionary->end() && it->second == MarkerValue::booleanTrue ? KeyState::present
                                                                             : KeyState::absent;
}

CommandSpec CommandSpec::inSession(uint32_t uid, const HostTools& tools) const {
    // The account's primary group; an unknown account keeps its id as the group, and setpriv's
    // --init-groups then refuses it, so the command fails rather than run with a made-up identity.
    gid_t gid = uid;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found)
        gid = found->pw_gid;
    CommandSpec spec;
    spec.executable = tools.path(HostTool::setpriv);
    // The tool's own options come first, then the real command and its arguments. For uid 1000
    // with primary group 100 the list starts "--reuid=1000", "--regid=100", "--init-groups",
    // followed by the executable.
    spec.arguments = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                      "--init-groups", executable};
    spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    spec.environment = environment;
    return spec;
}

namespace HostCommands {

CommandSpec unmount(const std::string& mountPoint, bool force, const HostTools& tools) {
    CommandSpec spec{tools.path(HostTool::umount), {}};
    if (force) spec.arguments.push_back("-f");
    spec.arguments.push_back(mountPoint);
    return spec;
}

CommandSpec destinationInfo(const HostTools& tools) {
    return {tools.path(HostTool::tmutil), {"destinationinfo"}};
}

CommandSpec restartNetAuth(const HostTools& tools) {
    return {tools.path(HostTool::killall), {std::string(netAuthAgent)}};
}

std::string destinationURL(const ActivationRequest& request) {
    std::string url = "smb://" + request.user + "@" + std::string(ActivationConstants::engineHost);
    if (request.port != 445) url += ":" + std::to_string(request.port);
    return url + "/" + request.share;
}

bool destinationInfoLists(std::string_view output, const ActivationRequest& request) {
    // The leading slash makes the whole last path part count: for share "Backup", a line ending in
    // "/backup" matches, but one ending in "/oldbackup" does not.
    const std::string needle = "/" + lowerAscii(request.share);
    size_t start = 0;
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        // The last line may lack a newline. Its end becomes the output's size, so start moves one
        // past it and the loop stops.
        if (end == std::string_view::npos) end = output.size();
        const std::string line = lowerAscii(output.substr(start, end - start));
        if (!line.empty() && line.find("smb://") != std::string::npos &&
            line.find(ActivationConstants::engineHost) != std::string::npos &&
            line.size() >= needle.size() &&
            line.compare(line.size() - needle.size(), needle.size(), needle) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace HostCommands
}  // namespace BrantelActivation
