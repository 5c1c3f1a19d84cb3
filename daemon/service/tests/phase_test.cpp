/*
 * Checks the daemon's life cycle as a table: `phase_step` takes a phase, an event and a clean
 * flag, and gives the next phase, an optional exit code and an optional status line. Each row
 * starts from a freshly built phase, so the rows are independent and their order is free.
 */
#include "daemon/service/phase.hpp"

#include <gtest/gtest.h>

using namespace brantel_daemon;
using S = PhaseState;
using E = PhaseEvent;

TEST(Phase, Transitions) {
    struct Case {
        S from;
        E event;
        bool clean;
        S to;
        // Set in the rows that end in `Exited` and empty in the others. An ignored event keeps the
        // state and leaves both this and `line` empty, as `AccountMissing` does in `Starting` and
        // `ControlUp`, though in `Serving` it exits with 2.
        std::optional<std::uint8_t> exit;
        std::optional<std::string_view> line;
    } cases[] = {
        {S::Starting, E::Started, true, S::Serving, {}, "phase: serving"},
        {S::Starting, E::AccountMissing, true, S::Starting, {}, {}},
        {S::Starting, E::DataRootUnsafe, true, S::Exited, 5, {}},
        {S::Starting, E::ThreadFailed, true, S::Exited, 1, {}},
        {S::Serving, E::DataRootUnsafe, true, S::Serving, {}, {}},
        {S::Serving, E::AccountMissing, true, S::Exited, 2, {}},
        {S::Serving, E::ShareFolderFailed, true, S::Exited, 1, {}},
        {S::Serving, E::StorageRequired, true, S::Exited, 4, {}},
        {S::Serving, E::RuntimeFailed, true, S::Exited, 1, {}},
        {S::Serving, E::ControlFailed, true, S::Serving, {}, {}},
        {S::Serving, E::ControlStarted, true, S::ControlUp, {}, "phase: serving (control API up)"},
        {S::ControlUp, E::ControlFailed, true, S::Serving, {}, "phase: serving"},
        {S::ControlUp, E::AccountMissing, true, S::ControlUp, {}, {}},
        {S::ControlUp, E::ListenFailed, true, S::Exited, 1, {}},
        {S::ControlUp, E::ShutdownForRestart, true, S::Draining, {}, "phase: draining open bands"},
        {S::Serving, E::Shutdown, true, S::Draining, {}, "phase: draining open bands"},
        {S::Draining, E::Drained, true, S::Stopped, {}, "phase: stopped"},
        {S::Stopped, E::Finished, true, S::Exited, 0, {}},
        {S::Stopped, E::Finished, false, S::Exited, 1, {}},
    };
    for (const auto& c : cases) {
        // The flag decides the result in the two `Finished` rows: a clean stop exits with 0, any
        // other with 1.
        auto step = phase_step(Phase{c.from, 0}, c.event, c.clean);
        EXPECT_EQ(step.next.state, c.to) << int(c.from) << "/" << int(c.event);
        EXPECT_EQ(step.exit, c.exit) << int(c.from) << "/" << int(c.event);
        EXPECT_EQ(step.line, c.line) << int(c.from) << "/" << int(c.event);
    }
}
