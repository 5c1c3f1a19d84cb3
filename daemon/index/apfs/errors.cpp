/*
 * Wraps a sentence as either a message error or an unsupported-volume error; is_fault tests the
 * kind alone, so an unsupported layout is no fault.
 */
#include "daemon/index/apfs/errors.hpp"

namespace brantel_daemon::index::apfs {

IndexError fault(std::string sentence) {
    return IndexError::message(std::move(sentence));
}
IndexError unsupported(std::string sentence) {
    return IndexError::unsupported_volume(std::move(sentence));
}

bool is_fault(const IndexError& e) {
    return e.kind == IndexError::Kind::Message;
}
std::string text_of(const IndexError& e) {
    return e.text();
}

}  // namespace brantel_daemon::index::apfs
