/*
 * Reports a fault on standard error and aborts, flushing first because abort need not.
 */
#include "base/fault.hpp"

#include <cstdio>
#include <cstdlib>

namespace brantel_engine {

void internal_fault(std::string_view what, std::string_view detail) {
    // The explicit lengths are needed because a string_view need not end in a null.
    std::fprintf(stderr, "brantel: internal fault: %.*s%s%.*s\n", static_cast<int>(what.size()),
                 what.data(), detail.empty() ? "" : ": ", static_cast<int>(detail.size()),
                 detail.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace brantel_engine
