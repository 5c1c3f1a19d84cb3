/*
 * Words an index error for messages: its kind picks the prefix, if any, and the detail follows,
 * except for a row count, whose text is fixed.
 */
#include <string>

#include "daemon/index/walker.hpp"

namespace brantel_daemon::index::walker {

std::string IndexError::text() const {
    switch (kind) {
        case Kind::Message:
            return detail;
        case Kind::Database:
            return "index database: " + detail;
        case Kind::TransactionRefused:
            return "index transaction refused: " + detail;
        case Kind::RowCount:
            return "row count does not fit u64";
        case Kind::RemoteBand:
            return "remote band read failed: " + detail;
        case Kind::UnsupportedVolume:
            return "unsupported volume format: " + detail;
    }
    // Reached only when kind holds a value without a case above.
    return detail;
}

}  // namespace brantel_daemon::index::walker
