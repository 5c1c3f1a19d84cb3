/*
 * Compares names byte by byte, folding only A to Z, so the process locale cannot change which
 * users or shares match.
 */
#include "engine/smb/config.hpp"

namespace brantel_engine::config {

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace brantel_engine::config
