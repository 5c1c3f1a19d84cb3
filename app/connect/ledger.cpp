// The disconnect ledger's machine: pure functions over the ledger's states and events, and the
// conversion between the machine and the stored sentences.
#include <algorithm>

#include "app/connect/connect_copy.hpp"
#include "app/connect/connect_state.hpp"

namespace ConnectKit {
namespace {

using LedgerLine = ConnectState::LedgerLine;
using LedgerState = ConnectState::LedgerState;
using LedgerEvent = ConnectState::LedgerEvent;

// An empty list becomes clean, so a partial state built through here has at least one line.
LedgerState settle(std::vector<LedgerLine> lines) {
    return lines.empty() ? LedgerState::clean() : LedgerState::partial(std::move(lines));
}

bool contains(const std::vector<LedgerLine>& lines, const LedgerLine& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

LedgerState LedgerState::transition(const LedgerState& state, const LedgerEvent& event) {
    std::vector<LedgerLine> lines = state.lines;  // L(s): empty for clean
    switch (event.kind) {
        case LedgerEvent::Kind::disconnectStarted:
            return disconnecting(std::move(lines));
        case LedgerEvent::Kind::disconnectFinished: {
            // Lines the ledger already holds are skipped, so the same result reported twice adds
            // nothing: with [A] held and [A, B] reported, the ledger becomes [A, B].
            std::vector<LedgerLine> fresh;
            for (const LedgerLine& line : event.lines)
                if (!contains(state.lines, line)) fresh.push_back(line);
            lines.insert(lines.end(), fresh.begin(), fresh.end());
            return settle(std::move(lines));
        }
        case LedgerEvent::Kind::sweepFound:
            lines.insert(lines.end(), event.lines.begin(), event.lines.end());
            return settle(std::move(lines));
        case LedgerEvent::Kind::tryAgain:
            // Both flags are needed; otherwise the lines stay as they were. On success
            // [rotationFailed, step] becomes [step, rotated].
            if (event.linePresent && event.rotated) {
                std::erase(lines, LedgerLine::rotationFailed());
                lines.push_back(LedgerLine::rotated());
            }
            return settle(std::move(lines));
        case LedgerEvent::Kind::confirmedClean:
            break;
    }
    return clean();
}

LedgerState LedgerState::fromPersisted(const std::vector<std::string>& sentences) {
    if (sentences.empty()) return clean();
    const std::string& failed = ConnectCopy::passwordRotationFailedLine();
    const std::string& rotatedLine = ConnectCopy::passwordRotatedLine();
    std::vector<LedgerLine> lines;
    bool legacy = false;
    for (const std::string& s : sentences) {
        if (s == ConnectCopy::legacyRotationFailedLine) {
            legacy = true;
        } else if (s == failed) {
            lines.push_back(LedgerLine::rotationFailed());
        } else if (s == rotatedLine) {
            lines.push_back(LedgerLine::rotated());
        } else {
            // An unknown sentence is kept as a manual step, so no stored text is lost on loading.
            lines.push_back(LedgerLine::manualStep(s));
        }
    }
    // The old wording is added after the loop, once it is known whether the current wording is
    // there too. [legacy, failed] gives one rotationFailed line; [legacy, "X"] gives the step "X"
    // and then rotationFailed. This also means `lines` is never empty here, even when the legacy
    // sentence stood alone.
    if (legacy && !contains(lines, LedgerLine::rotationFailed()))
        lines.push_back(LedgerLine::rotationFailed());
    return partial(std::move(lines));
}

std::optional<std::vector<std::string>> LedgerState::persistedLines() const {
    // Nothing is returned while disconnecting, which differs from the empty list of a clean
    // ledger: fromPersisted reads an empty list back as clean.
    if (kind == Kind::disconnecting) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const LedgerLine& line : lines) out.push_back(line.displayText());
    return out;
}

}  // namespace ConnectKit
