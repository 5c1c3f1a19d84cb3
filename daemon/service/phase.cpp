/*
 * Holds the transition table of the serving phases and the one place that applies it. phase_step
 * is pure: it maps a state and an event to the next phase, an optional log line and an optional
 * exit code. advance stores that phase in the caller's variable, logs the line and hands back the
 * code. An event that a state has no entry for changes nothing, logs nothing and yields no code.
 */
#include "daemon/service/phase.hpp"

#include <string>

#include "engine/log.hpp"

namespace brantel_daemon {

PhaseStep phase_step(Phase phase, PhaseEvent event, bool clean) {
    using S = PhaseState;
    using E = PhaseEvent;
    auto to = [](S s, std::optional<std::string_view> line = std::nullopt) {
        return PhaseStep{Phase{s, 0}, line, std::nullopt};
    };
    // The code goes into the phase and into the step's exit alike, so the two cannot disagree.
    auto exit_with = [](std::uint8_t code) {
        return PhaseStep{Phase{S::Exited, code}, std::nullopt, code};
    };
    const PhaseStep same{phase, std::nullopt, std::nullopt};

    switch (phase.state) {
        case S::Starting:
            if (event == E::Started) return to(S::Serving, "phase: serving");
            if (event == E::DataRootUnsafe) return exit_with(5);
            if (event == E::ThreadFailed) return exit_with(1);
            return same;
        case S::Serving:
            switch (event) {
                // serve() dereferences the result for this event and for ShareFolderFailed without
                // a check, so both must keep yielding a code here.
                case E::AccountMissing:
                    return exit_with(2);
                case E::ShareFolderFailed:
                    return exit_with(1);
                case E::StorageRequired:
                    return exit_with(4);
                case E::RuntimeFailed:
                    return exit_with(1);
                case E::ControlStarted:
                    return to(S::ControlUp, "phase: serving (control API up)");
                case E::ListenFailed:
                    return exit_with(1);
                case E::Shutdown:
                case E::ShutdownForRestart:
                    return to(S::Draining, "phase: draining open bands");
                default:
                    return same;
            }
        case S::ControlUp:
            switch (event) {
                case E::ControlFailed:
                    return to(S::Serving, "phase: serving");
                case E::ListenFailed:
                    return exit_with(1);
                case E::Shutdown:
                case E::ShutdownForRestart:
                    return to(S::Draining, "phase: draining open bands");
                default:
                    return same;
            }
        // A repeated Shutdown changes nothing here, so the draining line is logged once.
        case S::Draining:
            if (event == E::Drained) return to(S::Stopped, "phase: stopped");
            return same;
        case S::Stopped:
            // The only place where clean counts: a server that returned an error gives 1,
            // otherwise 0.
            if (event == E::Finished) return exit_with(clean ? 0 : 1);
            return same;
        case S::Exited:
            return same;
    }
    return same;
}

std::optional<std::uint8_t> advance(Phase& phase, PhaseEvent event, bool clean) {
    auto step = phase_step(phase, event, clean);
    phase = step.next;
    if (step.line)
        brantel_engine::log::emit(brantel_engine::log::Level::info, "brantel_daemon",
                                  "brantel: " + std::string(*step.line));
    return step.exit;
}

}  // namespace brantel_daemon
