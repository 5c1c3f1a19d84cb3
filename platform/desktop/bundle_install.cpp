/*
 * Replaces an application bundle on disk with a newer one, in steps that can be undone later.
 * replaceable yields the Place that prepare and swapIn work on; prepare calls unpack, inspects the
 * result and hands back an Unpacked, which swapIn moves into position. A Record, saved and loaded
 * as JSON, carries both paths on, so that putBack can reverse the move or removeFolder can drop
 * the leftovers. No state is held in memory between calls: putBack tells what happened from the
 * names it finds on disk. Failures travel as a kind plus a finished sentence.
 */
#include "platform/desktop/bundle_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "base/durable_file.hpp"
#include "platform/app/bundle_info.hpp"
#include "platform/code_signature.hpp"
#include "platform/process.hpp"

namespace brantel_platform::bundle_install {
namespace {

using brantel_engine::Err;
using Kind = Failure::Kind;

Failure failure(Kind kind, QString sentence) {
    return {kind, std::move(sentence)};
}

QString text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// `why` ends the sentence and brings its own full stop, unlike the text that unpackFailed
// completes.
Failure cannotUpdate(const QString& why) {
    return failure(Kind::notReplaceable, "This copy of Brantel can't update itself: " + why);
}

// ---- Unpacking --------------------------------------------------------------------------------

// The entry's name below the archive's top folder as a relative path ("Brantel.app/…"); none for
// an absolute name, an empty piece, "." or "..", or a name outside that folder.
std::optional<fs::path> entryPath(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    // Only one trailing slash is forgiven: "Brantel.app/Contents/" becomes "Brantel.app/Contents",
    // while "Brantel.app//" still leaves an empty last piece and is refused below.
    if (name.back() == '/') name.remove_suffix(1);  // a folder's name may end in "/"
    fs::path out;
    bool first = true;
    while (true) {
        const auto slash = name.find('/');
        const std::string_view piece = name.substr(0, slash);
        if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
        // Only the first piece is compared with the top folder, so the bare name "Brantel.app" is
        // accepted too; it is the entry of the bundle folder itself.
        if (first && piece != kArchiveRoot) return std::nullopt;
        first = false;
        out /= std::string(piece);
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return out;
}

// The deleters let unpack return from any point without leaking the reader or the writer.
struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

QString archiveError(archive* a) {
    const char* message = archive_error_string(a);
    QString text =
        message != nullptr ? QString::fromUtf8(message) : QStringLiteral("unknown error");
    // The system's reason is added only for a positive errno, since libarchive also reports
    // negative codes that strerror can't name, and only when the message doesn't already hold it.
    if (const int e = archive_errno(a);
        e > 0 && !text.contains(QString::fromUtf8(std::strerror(e))))
        text += ": " + QString::fromUtf8(std::strerror(e));
    return text;
}

Failure unpackFailed(Kind kind, archive* a) {
    return failure(kind, "The update could not be unpacked: " + archiveError(a) + ".");
}

Failure refusedEntry(const QString& why, const char* name) {
    return failure(Kind::archiveRefused,
                   "The update holds " + why + ": " + QString::fromUtf8(name ? name : "") + ".");
}

// ---- Code signatures, through the running bundle's code-signing tool ---------------------------

using code_signature::Signature;

// Gives the tool a fixed, small environment instead of the caller's. LC_ALL=C keeps its output
// untranslated, which matters because line() looks for literal keys. The timeout and the output
// cap bound a tool that hangs or floods its output.
process::Options toolOptions() {
    process::Options options;
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "LC_ALL=C"};
    // The trust folder a test (or a person) names for this account travels with the call.
    if (const char* trust = std::getenv(code_signature::kTrustDirVariable); trust && *trust == '/')
        environment.push_back(std::string(code_signature::kTrustDirVariable) + "=" + trust);
    options.environment = environment;
    options.timeout = std::chrono::seconds(30);
    options.output_cap = 64 * 1024;
    return options;
}

// Returns the value of the first line that starts with "key=". The match is made at the start of a
// line, so looking for "Identifier" does not stop at "TeamIdentifier=…". A key with nothing after
// the "=" gives an empty string, not none.
std::optional<std::string> line(const std::string& text, std::string_view key) {
    const std::string prefix = std::string(key) + "=";
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const std::string_view l(text.data() + at,
                                 (end == std::string::npos ? text.size() : end) - at);
        if (l.substr(0, prefix.size()) == prefix) return std::string(l.substr(prefix.size()));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

// The signature `file` carries, as the tool describes it (unverified); none when unsigned.
std::optional<Signature> describe(const fs::path& tool, const fs::path& file) {
    auto run = process::run(tool.string(), {"-dv", file.string()}, toolOptions());
    if (!run.ok() || !run->success()) return std::nullopt;
    // The description is read from the tool's error stream, not its standard output. Both keys
    // must be there; a file with only one of them counts as unsigned.
    auto identifier = line(run->err, "Identifier");
    auto team = line(run->err, "TeamIdentifier");
    if (!identifier || !team) return std::nullopt;
    return Signature{*identifier, *team};
}

// Whether `file` carries a valid signature of `identifier` by `team`.
bool satisfies(const fs::path& tool, const fs::path& file, const Signature& required) {
    // The tool does the judging: it gets the identifier and team as a requirement and only its
    // exit status counts. A tool that could not be run or did not succeed means "not satisfied".
    const std::string requirement = code_signature::requirement(required);
    auto run = process::run(
        tool.string(), {"--verify", "--strict", "-R=" + requirement, file.string()}, toolOptions());
    return run.ok() && run->success();
}

// A file counts as executable by its mode or by its content, so a shared library stored without an
// execute bit still has its signature checked. A file shorter than four bytes can only qualify by
// its mode.
bool isExecutable(const fs::path& file, const struct stat& st) {
    if ((st.st_mode & 0111) != 0) return true;
    std::ifstream in(file, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    // The literal is split because "E" is a hexadecimal digit: written in one piece, the escape
    // would run on into the letters.
    return in.gcount() == 4 && std::memcmp(magic,
                                           "\x7f"
                                           "ELF",
                                           4) == 0;
}

// Every executable in `bundle` carries a valid signature of `team`; the main one is `identifier`.
brantel_engine::Result<void, Failure> checkSignatures(const fs::path& tool, const fs::path& bundle,
                                                      const fs::path& main,
                                                      const std::string& identifier,
                                                      const std::string& team) {
    std::error_code ec;
    // With the error code overloads a failed step ends the loop instead of throwing; the test of
    // `ec` after the loop then turns a walk that was cut short into a failure.
    for (auto it = fs::recursive_directory_iterator(bundle, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        // lstat looks at the entry itself, so a link is skipped and not followed to its target.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!isExecutable(it->path(), st)) continue;
        const QString name = text(it->path().lexically_relative(bundle));
        const auto found = describe(tool, it->path());
        if (!found)
            return Err{failure(Kind::bundleRefused, "The update's " + name + " is not signed.")};
        // The comparison is by path text, so `main` must be built from the same `bundle` path that
        // the walk starts at, as prepare does.
        if (it->path() == main && found->identifier != identifier)
            return Err{failure(Kind::bundleRefused, "The update's " + name + " is not signed as " +
                                                        QString::fromStdString(identifier) + ".")};
        // The identifier read by describe is only a claim until this call. Helpers may each have
        // their own identifier, so each is verified under the one it names, but the team is always
        // the one passed in.
        if (!satisfies(tool, it->path(), {found->identifier, team}))
            return Err{failure(Kind::bundleRefused,
                               "The update's " + name +
                                   " does not carry a valid signature of this build's team (" +
                                   QString::fromStdString(team) + ").")};
    }
    if (ec)
        return Err{failure(Kind::installFailed, "The unpacked update could not be read: " +
                                                    QString::fromStdString(ec.message()) + ".")};
    return {};
}

}  // namespace

// Looks only, changes nothing. The answer describes the moment of the call, so a later swap can
// still fail and handles that itself.
brantel_engine::Result<Place, Failure> replaceable(const fs::path& executable) {
    if (executable.empty()) return Err{cannotUpdate("its own location can't be read.")};
    const auto root = app_bundle::rootOf(executable);
    if (!root)
        return Err{cannotUpdate("it is not running from an application bundle (" +
                                text(executable) + ").")};
    const fs::path parent = root->parent_path();
    // AT_EACCESS asks for the effective user, the one the renames will run as. Changing names in a
    // folder needs both write and search permission on it.
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return Err{cannotUpdate("this account can't write the folder " + text(parent) + ".")};
    // The bundle folder must be writable as well: moving a folder to another parent changes its
    // own ".." entry.
    if (::faccessat(AT_FDCWD, root->c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return Err{cannotUpdate("this account can't write its bundle " + text(*root) + ".")};
    // A swap replaces the bundle by name: nobody but this account (and the administrator) may
    // change what the folder's names point at, sticky or not.
    struct stat st {};
    // A parent of mode 0775 is refused even when this account owns it; one of mode 0755 passes
    // when its owner is this account or root.
    if (::stat(parent.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        (st.st_uid != ::geteuid() && st.st_uid != 0))
        return Err{cannotUpdate("other accounts can write the folder " + text(parent) + ".")};
    return Place{*root, executable.filename().string()};
}

brantel_engine::Result<void, Failure> unpack(const fs::path& file, const fs::path& into,
                                             std::int64_t cap) {
    // The reader decodes the archive and the writer creates the files; each entry's header, and
    // then its data, passes from one to the other. The entry object belongs to the reader and is
    // reused for each header.
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) return Err{failure(Kind::installFailed, "The update could not be unpacked.")};
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Plain files and folders with their permission bits and times; never an owner, a link, an
    // attribute or a path through a link on the disk.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(in.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
        return Err{unpackFailed(Kind::archiveRefused, in.get())};
    // Holds the cleaned relative paths, so "Brantel.app/a" and "Brantel.app/a/" count as the same
    // name. Its size also serves as the entry count.
    std::set<fs::path> seen;
    std::int64_t total = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // libarchive's codes fall as severity grows, so a result below ARCHIVE_WARN is a real
        // failure, while a warning lets the work go on. The same test is used for the calls below.
        if (r < ARCHIVE_WARN) return Err{unpackFailed(Kind::archiveRefused, in.get())};
        // Checked before the entry is added: with kEntryCap names already taken, the next header
        // is refused.
        if (seen.size() >= kEntryCap)
            return Err{failure(Kind::archiveRefused, "The update holds too many entries.")};
        const char* name = archive_entry_pathname(entry);
        // A missing name is passed on as an empty one, which entryPath refuses.
        const auto relative = entryPath(name != nullptr ? name : "");
        if (!relative) return Err{refusedEntry("an entry outside its application bundle", name)};
        const auto type = archive_entry_filetype(entry);
        // The link fields are tested besides the type, because a hard link in a tar can otherwise
        // look like a plain file.
        if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
            (type != AE_IFREG && type != AE_IFDIR))
            return Err{refusedEntry("an entry that is not a plain file or folder", name)};
        const mode_t perm = archive_entry_perm(entry);
        if ((perm & (S_ISUID | S_ISGID)) != 0)
            return Err{refusedEntry("a set-uid or set-gid file", name)};
        if (!seen.insert(*relative).second) return Err{refusedEntry("an entry twice", name)};
        if (type == AE_IFREG) {
            const std::int64_t size =
                archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
            // The declared size is charged before anything is written, and a size that is not
            // given is refused. Subtracting keeps the sum from overflowing, as `total` never
            // exceeds `cap`: with a cap of 100 and 70 used, a file of 31 is refused and one of 30
            // fits.
            if (size < 0 || size > cap - total)
                return Err{failure(Kind::archiveRefused, "The update is larger than allowed.")};
            total += size;
        }
        // From here on the entry names its place on disk, so all checks on the archive's own name
        // must come before this line.
        archive_entry_set_pathname(entry, (into / *relative).c_str());
        // Nobody else may write what is unpacked, and this account must be able to read it all
        // (to check it) and to remove it.
        archive_entry_set_perm(entry, (perm & 0755) | (type == AE_IFDIR ? 0700 : 0600));
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return Err{unpackFailed(Kind::installFailed, out.get())};
        if (type == AE_IFREG) {
            const void* block = nullptr;
            std::size_t length = 0;
            la_int64_t offset = 0;
            for (;;) {
                // The end of the data here means the end of this entry, not of the archive. Each
                // block carries its offset, which must be passed on so that a sparse file's blocks
                // land where they belong.
                const int d = archive_read_data_block(in.get(), &block, &length, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d < ARCHIVE_WARN) return Err{unpackFailed(Kind::archiveRefused, in.get())};
                if (archive_write_data_block(out.get(), block, length, offset) < ARCHIVE_WARN)
                    return Err{unpackFailed(Kind::installFailed, out.get())};
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return Err{unpackFailed(Kind::installFailed, out.get())};
    }
    // The writer sets the final modes and times of folders only when it is closed, so a failure
    // can still appear here. Leaving this to the deleter would lose the error.
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        return Err{unpackFailed(Kind::installFailed, out.get())};
    return {};
}

brantel_engine::Result<Unpacked, Failure> prepare(const Place& place, const fs::path& archive,
                                                  const Checks& checks) {
    // This copy's own signature names the team the update must be signed by.
    const fs::path tool = place.bundle / kSigningTool;
    // The running copy is verified first, against the identity it claims. Its team is then the
    // yardstick for the whole update, so an unsigned copy can't update itself.
    const fs::path self = place.bundle / "Contents/MacOS" / place.executable;
    const auto own = describe(tool, self);
    if (!own || !satisfies(tool, self, *own))
        return Err{cannotUpdate("its own signature can't be verified.")};

    // mkdtemp replaces the six X's in the string itself and creates the folder with access for
    // this account alone. Being beside the bundle, the folder lies where a rename can reach it
    // without copying.
    std::string pattern = (place.bundle.parent_path() / kFolderPrefix).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return Err{failure(Kind::installFailed, "The update could not be unpacked: " +
                                                    QString::fromUtf8(std::strerror(errno)) + ".")};
    Unpacked unpacked{pattern, fs::path(pattern) / kArchiveRoot, {}, 0};
    // All steps after the folder's creation run inside this lambda, so whichever one fails, the
    // single cleanup below removes the folder.
    auto checked = [&]() -> brantel_engine::Result<void, Failure> {
        TRY(unpack(archive, unpacked.folder, checks.unpackedCap));
        struct stat st {};
        // unpack also succeeds on an archive with no entries, or with a plain file named like the
        // top folder; both are caught here.
        if (::lstat(unpacked.bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Err{failure(Kind::archiveRefused, "The update holds no application bundle.")};
        const auto values = app_bundle::information(unpacked.bundle);
        // Information that can't be read counts as an empty set, so the identifier comparison
        // refuses it.
        const MapBundleInfo info(values.value_or(MapBundleInfo::Values{}));
        if (info.text("CFBundleIdentifier") != checks.identifier)
            return Err{
                failure(Kind::bundleRefused, "The update is not a Brantel application bundle.")};
        unpacked.build = app_bundle::buildNumber(info.text("CFBundleVersion").value_or(""));
        // An equal build is refused too: with build 120 running, 120 fails and 121 passes.
        if (unpacked.build <= checks.runningBuild)
            return Err{
                failure(Kind::bundleRefused, QString("The update's build %1 is not newer than "
                                                     "this build (%2).")
                                                 .arg(unpacked.build)
                                                 .arg(checks.runningBuild))};
        unpacked.version =
            QString::fromStdString(info.text("CFBundleShortVersionString").value_or(""));
        // The new bundle must have an executable of the same name as the running one. Requiring a
        // plain file with the owner's execute bit also makes sure that checkSignatures reaches it
        // and compares its identifier.
        const fs::path main = unpacked.bundle / "Contents/MacOS" / place.executable;
        if (::lstat(main.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0)
            return Err{failure(Kind::bundleRefused, "The update has no executable Contents/MacOS/" +
                                                        QString::fromStdString(place.executable) +
                                                        ".")};
        // The tool is the running bundle's, never the one just unpacked, so the update has no say
        // in its own check.
        return checkSignatures(tool, unpacked.bundle, main, checks.identifier, own->team);
    }();
    if (!checked.ok()) {
        std::error_code ec;
        fs::remove_all(unpacked.folder, ec);
        return Err{std::move(checked).error()};
    }
    return unpacked;
}

bool writeRecord(const fs::path& file, const Record& record) {
    QJsonObject o;
    o["version"] = record.version;
    // Builds are stored as text because a JSON number is often held as a double, which is exact
    // only up to 2^53.
    o["build"] = QString::number(record.build);
    o["fromBuild"] = QString::number(record.fromBuild);
    o["bundle"] = text(record.bundle);
    o["folder"] = text(record.folder);
    const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact);
    return durable_file::write(file, std::string_view(bytes.constData(), bytes.size()),
                               {.mode = 0600, .owner = std::nullopt})
        .ok();
}

std::optional<Record> readRecord(const fs::path& file) {
    const auto bytes = durable_file::read_no_follow(file);
    if (!bytes || bytes->size() > 64 * 1024) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*bytes));
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    Record r;
    bool buildOk = false;
    bool fromOk = false;
    r.version = o["version"].toString();
    // A value that is missing or not a string reads as empty text, which fails the conversion, so
    // a build stored as a JSON number makes the record invalid.
    r.build = o["build"].toString().toLongLong(&buildOk);
    r.fromBuild = o["fromBuild"].toString().toLongLong(&fromOk);
    r.bundle = o["bundle"].toString().toStdString();
    r.folder = o["folder"].toString().toStdString();
    // Only a private folder of ours beside an application bundle is ever moved from or removed.
    const std::string folderName = r.folder.filename().string();
    // For the bundle "/opt/Brantel.app", the folder "/opt/.brantel-update-a1B2c3" passes, while
    // "/opt/.brantel-update-" has nothing after the prefix and "/tmp/.brantel-update-a1B2c3" has
    // another parent. The folder is absolute too, since its parent equals that of an absolute
    // path.
    const bool ours = r.bundle.is_absolute() && r.bundle.has_filename() &&
                      r.folder.parent_path() == r.bundle.parent_path() &&
                      folderName.rfind(kFolderPrefix, 0) == 0 &&
                      folderName.size() > std::strlen(kFolderPrefix);
    if (!buildOk || !fromOk || !ours) return std::nullopt;
    return r;
}

QString keptSentence(const fs::path& old) {
    return "The previous version could not be put back; it is kept at " + text(old) + ".";
}

int renamePath(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str());
}

int exchangePaths(const fs::path& from, const fs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
}

brantel_engine::Result<void, Failure> swapIn(const Place& place, const Unpacked& unpacked,
                                             const Rename& rename, const Rename& exchange) {
    const fs::path previous = unpacked.folder / kPreviousName;
    auto sentence = [](int error) {
        return "The update could not be put in place: " + QString::fromUtf8(std::strerror(error)) +
               ".";
    };
    // The running bundle is where it was: the private folder holds only the new one.
    auto discard = [&](int error) -> brantel_engine::Result<void, Failure> {
        std::error_code ec;
        fs::remove_all(unpacked.folder, ec);
        return Err{failure(Kind::installFailed, sentence(error))};
    };
    // The running bundle could not be moved back: the folder that holds it stays.
    auto keep = [&](int error, const fs::path& old) -> brantel_engine::Result<void, Failure> {
        return Err{failure(Kind::installFailed, sentence(error) + " " + keptSentence(old))};
    };
    if (exchange(unpacked.bundle, place.bundle) == 0) {
        // The new bundle stands in place; the old one is where the new one was.
        if (rename(unpacked.bundle, previous) == 0) return {};
        // Saved at once, because the exchange that undoes the swap may overwrite errno.
        const int error = errno;
        if (exchange(unpacked.bundle, place.bundle) == 0) return discard(error);
        // The second exchange failed, so the old bundle still lies under the new one's former
        // name, not under kPreviousName.
        return keep(error, unpacked.bundle);
    }
    // Only these two errors mean that an exchange isn't available. After any other one nothing has
    // moved, so the folder can go.
    if (const int error = errno; error != EINVAL && error != ENOSYS) return discard(error);
    // No exchange on this file system: two renames, the first undone when the second fails.
    if (rename(place.bundle, previous) != 0) return discard(errno);
    // Between the two renames nothing stands at the bundle's path. If the process ends there,
    // putBack finds the old bundle under kPreviousName and the place empty.
    if (rename(unpacked.bundle, place.bundle) == 0) return {};
    const int error = errno;
    if (rename(previous, place.bundle) == 0) return discard(error);
    return keep(error, previous);
}

std::optional<fs::path> putBack(const Record& record, const Rename& rename,
                                const Rename& exchange) {
    const fs::path previous = record.folder / kPreviousName;
    const fs::path rejected = record.folder / kRejectedName;
    struct stat st {};
    // A folder under kPreviousName is the sign that the old bundle was moved aside; without it
    // there is nothing to move, and only the folder is removed.
    if (::lstat(previous.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        bool back = false;
        if (::lstat(record.bundle.c_str(), &st) == 0) {
            // After a successful exchange the newer bundle lies under kPreviousName and goes away
            // with the folder.
            back = exchange(previous, record.bundle) == 0;
            // errno is read only when the exchange has just failed, with no call in between that
            // could change it. Where there is no exchange, the newer bundle first steps aside to
            // free the name.
            if (!back && (errno == EINVAL || errno == ENOSYS) &&
                rename(record.bundle, rejected) == 0) {
                back = rename(previous, record.bundle) == 0;
                // The old bundle could not return, so the newer one goes back to its place rather
                // than leaving the path empty.
                if (!back) rename(rejected, record.bundle);
            }
        } else {
            back = rename(previous, record.bundle) == 0;
        }
        // Returning here skips the removal below, which would delete the old bundle.
        if (!back) return previous;
    }
    removeFolder(record);
    return std::nullopt;
}

void removeFolder(const Record& record) {
    std::error_code ec;
    // Errors are dropped: whatever can't be deleted stays on disk and the caller isn't told.
    fs::remove_all(record.folder, ec);
}

}  // namespace brantel_platform::bundle_install
