/*
 * Keeps one property list for the whole process and looks up text entries in it. The list is
 * parsed anew with libplist at each lookup, by the same reader that serves property lists handed
 * in from elsewhere.
 */
#include "app/activation/embedded_info.hpp"

#include <plist/plist.h>

#include <cstdlib>

namespace BrantelActivation {
namespace {
std::string& installed() {
    static std::string list;
    return list;
}
}  // namespace

namespace EmbeddedInfo {
void install(std::string_view plist) { installed() = std::string(plist); }
std::optional<std::string> string(std::string_view key) {
    if (installed().empty()) return std::nullopt;
    return plistText(installed(), key);
}
}  // namespace EmbeddedInfo

std::optional<std::string> plistText(std::string_view bytes, std::string_view key) {
    // The cap of 1 << 24 bytes (16 MiB) also keeps the length within the 32 bits libplist takes.
    if (bytes.empty() || bytes.size() > (1u << 24)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return std::nullopt;
    std::optional<std::string> out;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t node = plist_dict_get_item(root, std::string(key).c_str());
        if (node && plist_get_node_type(node) == PLIST_STRING) {
            char* value = nullptr;
            // libplist hands out a copy of the string, to be freed here; the node itself belongs
            // to root and goes with it.
            plist_get_string_val(node, &value);
            if (value) {
                out = std::string(value);
                std::free(value);
            }
        }
    }
    plist_free(root);
    return out;
}

}  // namespace BrantelActivation
