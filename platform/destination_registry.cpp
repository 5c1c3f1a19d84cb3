/*
 * Reads and writes a property-list file of backup destinations and turns its entries into text.
 * load yields a dictionary, save replaces the file with one, list builds on load to pick out the
 * destination entries, and listing formats those. Failures come back as an Error with a readable
 * text. A Plist frees the node it holds, while a node got through item still belongs to its
 * dictionary.
 */
#include "platform/destination_registry.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/durable_file.hpp"

namespace brantel_platform::destination_registry {
namespace {

using brantel_engine::Err;

// 16 MiB, which also keeps the byte count well inside the uint32_t that libplist takes.
constexpr size_t kMaxFileSize = 16u << 20;

}  // namespace

bool Plist::text(const char* key, std::string& out) const {
    // On each false return `out` is left untouched; list relies on that for its empty fields.
    plist_t node = item(key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return false;
    // libplist hands out a copy of the text, which has to be freed here.
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return false;
    out = value;
    std::free(value);
    return true;
}

bool Plist::operator==(const Plist& other) const {
    if (!node_ || !other.node_) return node_ == other.node_;
    // Equal exactly when both serialise to the same XML text (keys keep their order).
    auto xml = [](plist_t node) {
        char* out = nullptr;
        uint32_t length = 0;
        plist_to_xml(node, &out, &length);
        std::string text = out ? std::string(out, length) : std::string();
        if (out) plist_to_xml_free(out);
        return text;
    };
    return xml(node_) == xml(other.node_);
}

brantel_engine::Result<Plist, Error> load(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link is refused below as not a regular file.
    // Only ENOENT counts as "no preferences yet"; other faults are errors.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Plist::dict();
        return Err{Error{path.string() + ": " + std::strerror(errno)}};
    }
    if (!S_ISREG(st.st_mode)) return Err{Error{path.string() + ": not a regular file"}};
    if (static_cast<size_t>(st.st_size) > kMaxFileSize)
        return Err{Error{path.string() + ": too large"}};
    auto bytes = brantel_platform::durable_file::read_no_follow(path);
    if (!bytes) return Err{Error{path.string() + ": cannot be read"}};
    if (bytes->empty()) return Err{Error{path.string() + ": empty"}};
    // A failed parse leaves root null, and the Plist made from it then tests false.
    plist_t root = nullptr;
    const auto length = static_cast<uint32_t>(bytes->size());
    if (plist_is_binary(bytes->data(), length))
        plist_from_bin(bytes->data(), length, &root);
    else
        plist_from_xml(bytes->data(), length, &root);
    Plist doc(root);
    if (!doc) return Err{Error{path.string() + ": not a property list"}};
    if (!doc.isDict()) return Err{Error{path.string() + ": not a dictionary"}};
    return doc;
}

brantel_engine::Result<void, Error> save(const std::filesystem::path& path,
                                         const Plist& dictionary) {
    if (!dictionary.isDict()) return Err{Error{"not a dictionary"}};
    // Missing folders are made one at a time from the top, each 0755 whatever the umask.
    std::filesystem::path at;
    // For /a/b/file this visits /, /a and /a/b. A folder that exists keeps its mode, and a
    // symbolic link in the path is refused.
    for (const auto& part : path.parent_path()) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return Err{Error{at.string() + ": not a folder"}};
            continue;
        }
        // EEXIST means that the folder was made by someone else since the lstat, which is no
        // error.
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
            return Err{Error{at.string() + ": " + std::strerror(errno)}};
        ::chmod(at.c_str(), 0755);
    }
    char* out = nullptr;
    uint32_t length = 0;
    plist_to_bin(dictionary.get(), &out, &length);
    if (!out) return Err{Error{"the preferences cannot be serialised"}};
    // Binary data may hold zero bytes, so the string is built with its length.
    std::string data(out, length);
    plist_to_bin_free(out);
    brantel_platform::durable_file::WriteOptions options;
    options.mode = 0644;
    auto written = brantel_platform::durable_file::write(path, data, options);
    if (!written.ok()) return Err{Error{path.string() + ": " + written.error().text()}};
    return {};
}

brantel_engine::Result<std::vector<Listed>, Error> list(const std::filesystem::path& path) {
    auto doc = load(path);
    if (!doc.ok()) return Err{doc.error()};
    std::vector<Listed> entries;
    plist_t destinations = doc->item(kDestinationsKey);
    // A missing file loads as an empty dictionary and ends here with no entries.
    if (!destinations) return entries;
    if (plist_get_node_type(destinations) != PLIST_ARRAY)
        return Err{Error{path.string() + ": \"Destinations\" is not a list"}};
    const uint32_t count = plist_array_get_size(destinations);
    for (uint32_t i = 0; i < count; ++i) {
        // The array still owns its item; the copy gives the Plist a node that it may free.
        Plist entry(plist_copy(plist_array_get_item(destinations, i)));
        if (!entry.isDict()) continue;
        Listed listed;
        entry.text(kDestinationIDKey, listed.id);
        entry.text(kNetworkURLKey, listed.url);
        entries.push_back(std::move(listed));
    }
    return entries;
}

std::string listing(const std::vector<Listed>& entries) {
    std::string out;
    for (size_t i = 0; i < entries.size(); ++i) {
        // The line goes between blocks: two entries get one, a single entry none.
        if (i > 0) out += "====================\n";
        out += "ID : " + entries[i].id + "\n";
        out += "Kind : Network\n";
        out += "URL : " + entries[i].url + "\n";
    }
    return out;
}

}  // namespace brantel_platform::destination_registry
