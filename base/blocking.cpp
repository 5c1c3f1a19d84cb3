/*
 * Keeps the host and the nesting count per thread, so regions need no lock.
 */
#include "base/blocking.hpp"

namespace brantel_engine::blocking {

namespace {
thread_local Host* current_host = nullptr;
thread_local std::size_t current_depth = 0;
}  // namespace

// The test sees the depth before the increment: a nested region stores nullptr and stays silent in
// its destructor too.
BlockingRegion::BlockingRegion() : host_(current_depth++ == 0 ? current_host : nullptr) {
    if (host_) host_->waiting();
}

BlockingRegion::~BlockingRegion() {
    --current_depth;
    if (host_) host_->done_waiting();
}

void BlockingRegion::set_host(Host* host) {
    current_host = host;
}

std::size_t BlockingRegion::depth() {
    return current_depth;
}

}  // namespace brantel_engine::blocking
