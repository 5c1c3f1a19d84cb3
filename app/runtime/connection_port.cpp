/*
 * Derives destination ids from bucket names, and completes a disconnect at once with no manual
 * steps when there are no connections.
 */
#include "app/runtime/connection_port.hpp"

namespace BrantelRuntime {

std::string ConnectionPort::destinationID(const std::string& bucket) {
    size_t begin = bucket.find_first_not_of(" \t");
    size_t end = bucket.find_last_not_of(" \t");
    std::string out;
    if (begin != std::string::npos) {
        for (char ch : bucket.substr(begin, end - begin + 1)) {
            // Works byte by byte on ASCII ranges, whatever the locale: " My_Bucket.1 " becomes
            // "my-bucket-1", and a two-byte UTF-8 letter becomes "--".
            char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
            const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
            out += keep ? c : '-';
        }
    }
    return out.empty() ? "destination" : out;
}

Task<std::vector<std::string>> EmptyConnections::disconnect(ConnectAccount) {
    co_return std::vector<std::string>{};
}

}  // namespace BrantelRuntime
