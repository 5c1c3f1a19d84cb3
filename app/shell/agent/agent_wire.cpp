/*
 * Turns request arguments from text into typed values and supplies the command table, error JSON
 * and reply writer around them. A command is looked up in one static table; its arguments stay
 * text in a map until a typed reader checks them, and a failed check comes back as a usage error,
 * not an exception. The state that changes at run time is the remembered first argument, guarded
 * by a mutex; it has to be recorded before the path is asked for, or the fallback has nothing to
 * resolve.
 */
#include "app/shell/agent/agent_wire.hpp"

#include "platform/desktop/detached_start.hpp"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <filesystem>
#include <mutex>

namespace Brantel {

// These numbers must agree with the ones the factory functions in the header store in `exit`;
// "invalid" takes the final 1 together with unknown codes.
int AgentError::exitFor(std::string_view code) {
    if (code == "usage") return 2;
    if (code == "not_found") return 3;
    if (code == "app_unavailable") return 4;
    return 1;
}

Json AgentError::json() const {
    return Json{{"ok", false}, {"error", Json{{"code", code}, {"message", message}}}};
}

std::string_view rawValue(AgentCommand::Param::Kind kind) {
    switch (kind) {
        case AgentCommand::Param::Kind::string: return "string";
        case AgentCommand::Param::Kind::integer: return "integer";
        case AgentCommand::Param::Kind::boolean: return "boolean";
    }
    // Reached only for a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return "string";
}

namespace AgentCommands {

const std::vector<AgentCommand>& all() {
    using Kind = AgentCommand::Param::Kind;
    // Four rows copy this parameter. It is required and positional, so it is written without its
    // option name.
    const AgentCommand::Param bucket{"bucket", Kind::string, true, true, "the destination's bucket"};
    // Row order is visible to callers: the schema list keeps it and the tests index into it. The
    // two closing flags are readOnly and destructive, in that order.
    static const std::vector<AgentCommand> table{
        {"status", "Whether the daemon answers, the phase, and counts.", {},
         "brantel status --json", true, false},
        {"destinations list", "List backup destinations.",
         {{"limit", Kind::integer, false, false, "at most this many (default 50)"},
          {"offset", Kind::integer, false, false, "skip this many, for the next page"}},
         "brantel destinations list --json", true, false},
        {"budget get", "Show one destination's storage budget and usage.", {bucket},
         "brantel budget get brantel-tm --json", true, false},
        {"budget set", "Set a destination's storage budget.",
         {bucket,
          {"gb", Kind::integer, true, false,
           "the storage budget in whole GB; 0 removes the budget"}},
         "brantel budget set brantel-tm --gb 200 --json", false, false},
        {"verify", "Ask the daemon to verify one destination now.", {bucket},
         "brantel verify brantel-tm --json", false, false},
        {"open", "Open one of the app's surfaces.",
         {{"surface", Kind::string, true, true, "popover, settings, connect, time-machine"}},
         "brantel open settings", false, false},
        {"destination remove", "Remove a destination from the daemon.", {bucket},
         "brantel destination remove brantel-tm --yes --json", false, true},
    };
    return table;
}

const AgentCommand* named(std::string_view name) {
    // The reference matters: the returned pointer must point into the static table, not at a copy
    // that dies with the loop.
    for (const auto& c : all())
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace AgentCommands

AgentResult<std::string> Args::required(const std::string& name) const {
    const auto it = values.find(name);
    if (it == values.end() || it->second.empty())
        return brantel_engine::Err{AgentError::usage("missing --" + name)};
    return it->second;
}

// Absent and empty differ: an absent name gives the fallback, an empty text is refused.
AgentResult<int64_t> Args::integer(const std::string& name, int64_t fallback) const {
    const auto it = values.find(name);
    if (it == values.end()) return fallback;
    const std::string& text = it->second;
    auto refuse = [&] {
        return brantel_engine::Err{
            AgentError::usage("--" + name + " must be a whole number, not \"" + text + "\"")};
    };
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return refuse();
    // Checking each character first refuses spaces, points, exponents and a second sign, so "7.0"
    // and "1e3" fail instead of being read in part.
    for (char c : digits)
        if (c < '0' || c > '9') return refuse();
    // Read as a magnitude so that the most negative value parses too.
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return refuse();
    if (negative) {
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return refuse();
        // The magnitude 9223372036854775808 does not fit int64_t, so it cannot be cast and then
        // negated; it is mapped to INT64_MIN directly.
        return magnitude == static_cast<uint64_t>(INT64_MAX) + 1
                   ? INT64_MIN
                   : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return refuse();
    return static_cast<int64_t>(magnitude);
}

AgentResult<std::optional<bool>> Args::boolean(const std::string& name) const {
    const auto it = values.find(name);
    if (it == values.end()) return std::optional<bool>{};
    std::string lowered = it->second;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An empty text counts as true, so an option that is present without a value means yes.
    if (lowered.empty() || lowered == "true" || lowered == "yes" || lowered == "1")
        return std::optional<bool>{true};
    if (lowered == "false" || lowered == "no" || lowered == "0") return std::optional<bool>{false};
    return brantel_engine::Err{AgentError::usage("--" + name + " must be true or false, not \"" +
                                                 it->second + "\"")};
}

std::string JSON::string(const Json& value) {
    // Bytes that are not UTF-8 (a system's error text, say) are replaced rather than losing the
    // whole reply.
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const Json::exception&) {
        return "{}";
    }
}

namespace {
std::mutex argv0Lock;
std::string& argv0() {
    static std::string first;
    return first;
}
}  // namespace

void AgentBinary::remember(const std::string& first) {
    std::lock_guard lock(argv0Lock);
    argv0() = first;
}

std::string AgentBinary::path() {
    std::string self = brantel_platform::selfExecutable();
    if (!self.empty()) return self;
    std::string first;
    {
        // The lock covers just the copy; the file system calls below run without it.
        std::lock_guard lock(argv0Lock);
        first = argv0();
    }
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(first, ec);
    // Unlike canonical, this accepts a path whose last parts do not exist; on an error the
    // unresolved absolute path is returned.
    const auto resolved = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute.string() : resolved.string();
}

}  // namespace Brantel
