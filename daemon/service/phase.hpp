// The serving phase machine: how far serving got, the phase lines it logs, and the exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brantel_daemon {

enum class PhaseState : std::uint8_t { Starting, Serving, ControlUp, Draining, Stopped, Exited };

struct Phase {
    PhaseState state = PhaseState::Starting;
    std::uint8_t code = 0;  // the exit code once Exited
};

enum class PhaseEvent {
    DataRootUnsafe,
    Started,
    AccountMissing,
    ShareFolderFailed,
    StorageRequired,
    RuntimeFailed,
    ThreadFailed,  // the log writer thread, without which the daemon cannot say what it does
    ControlStarted,
    ControlFailed,
    ListenFailed,
    Shutdown,
    ShutdownForRestart,
    Drained,
    Finished,
};

struct PhaseStep {
    Phase next;
    std::optional<std::string_view> line;  // the phase text to log as "brantel: {}"
    std::optional<std::uint8_t> exit;      // set exactly when the step reaches Exited
};

// Pure transition. `clean` is the flag of Finished (the SMB server returned without error).
PhaseStep phase_step(Phase phase, PhaseEvent event, bool clean = true);

// Applies an event, logging the phase line; returns the exit code when serving must end.
std::optional<std::uint8_t> advance(Phase& phase, PhaseEvent event, bool clean = true);

}  // namespace brantel_daemon
