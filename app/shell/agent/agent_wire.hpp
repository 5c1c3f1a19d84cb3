// The agent's shared vocabulary: the error every agent operation fails with, the rows of the
// command table and their parameters, the typed reading of request arguments, the JSON writer all
// agent code uses, and where the running executable lives. Plain C++ (no Qt): the command line
// and the Model Context Protocol server use it before any application object exists.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace Brantel {

using Json = nlohmann::json;

struct AgentError {
    std::string code;     // "invalid", "usage", "not_found", "app_unavailable"
    std::string message;  // one sentence, no final line end
    int exit = 1;

    static AgentError invalid(std::string message) { return {"invalid", std::move(message), 1}; }
    static AgentError usage(std::string message) { return {"usage", std::move(message), 2}; }
    static AgentError notFound(std::string message) {
        return {"not_found", std::move(message), 3};
    }
    static AgentError unavailable(std::string message) {
        return {"app_unavailable", std::move(message), 4};
    }
    // The exit status a client gives a code it received: 1 for any code it does not know.
    static int exitFor(std::string_view code);

    // {"error":{"code","message"},"ok":false}
    Json json() const;
    bool operator==(const AgentError&) const = default;
};

template <class T>
using AgentResult = brantel_engine::Result<T, AgentError>;

struct AgentCommand {
    struct Param {
        enum class Kind { string, integer, boolean };
        std::string name;
        Kind kind = Kind::string;
        bool required = false;
        bool positional = false;
        std::string help;
    };
    std::string name;
    std::string summary;
    std::vector<Param> params;
    std::string example;
    bool readOnly = false;
    bool destructive = false;
};

std::string_view rawValue(AgentCommand::Param::Kind kind);

namespace AgentCommands {
// The seven commands in table order (help, schema list, lookup). The rows' operations live with
// the router in the running application (agent_commands.cpp).
const std::vector<AgentCommand>& all();
// The command whose name equals `name` exactly; none otherwise.
const AgentCommand* named(std::string_view name);
}  // namespace AgentCommands

// The arguments of one request, every value a text.
struct Args {
    std::map<std::string, std::string> values;

    // The non-empty text of `name`; "usage" "missing --name" otherwise.
    AgentResult<std::string> required(const std::string& name) const;
    // A whole decimal number in the signed 64-bit range (optional sign); `fallback` when absent.
    AgentResult<int64_t> integer(const std::string& name, int64_t fallback) const;
    // "", "true", "yes", "1" and "false", "no", "0" (any letter case); none when absent.
    AgentResult<std::optional<bool>> boolean(const std::string& name) const;
};

namespace JSON {
// Compact, member names sorted at every level, "/" not escaped; "{}" when it cannot be written.
std::string string(const Json& value);
inline std::string data(const Json& value) { return string(value); }
}  // namespace JSON

namespace AgentBinary {
// The running executable with links resolved (/proc/self/exe), else the first argument made
// absolute; the launch records that argument (`remember`) before the command line runs.
std::string path();
void remember(const std::string& argv0);
}  // namespace AgentBinary

}  // namespace Brantel
