// Internal faults: a broken invariant ends the whole process at once with a diagnostic, so no
// task ever finds a lock guarding a half-updated structure. The service manager restarts us.
#pragma once

#include <string_view>

namespace brantel_engine {

[[noreturn]] void internal_fault(std::string_view what, std::string_view detail = {});

}  // namespace brantel_engine

#define BRANTEL_INVARIANT(cond, what)                                     \
    do {                                                                  \
        if (!(cond)) ::brantel_engine::internal_fault(what, #cond);       \
    } while (0)
