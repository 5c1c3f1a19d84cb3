// Shared by the assistant's tests: a fixed time zone and language for day texts, and running a
// GUI-thread task to its end.
#pragma once

#include <QTest>
#include <cstdlib>
#include <optional>
#include <utility>

#include "app/runtime/task.hpp"

namespace Brantel::testing {

// Day texts in these tests are American English in UTC; set before anything formats a day.
inline const bool kFixedLocale = [] {
    ::setenv("TZ", "UTC", 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_TIME");
    return true;
}();

inline BrantelRuntime::Task<void> runInto(BrantelRuntime::Task<void> task, bool& done) {
    co_await std::move(task);
    done = true;
}

template <class T>
BrantelRuntime::Task<void> runInto(BrantelRuntime::Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

// Runs `task` on the GUI thread (events turning) until it ends; false when it did not within the
// control client's answer deadline and a margin.
inline bool finish(BrantelRuntime::Task<void> task) {
    bool done = false;
    BrantelRuntime::spawn(runInto(std::move(task), done));
    return QTest::qWaitFor([&] { return done; }, 20000);
}

template <class T>
std::optional<T> result(BrantelRuntime::Task<T> task) {
    std::optional<T> out;
    BrantelRuntime::spawn(runInto(std::move(task), out));
    (void)QTest::qWaitFor([&] { return out.has_value(); }, 20000);
    return out;
}

}  // namespace Brantel::testing
