// The Model Context Protocol server of "brantel mcp": JSON-RPC 2.0, one message a line, on
// standard input and output. The agent commands are its tools; each call travels to the running
// application over the agent socket. Only JSON-RPC lines go to standard output.
#pragma once

#include <cstdio>
#include <functional>
#include <istream>
#include <string>

#include "app/shell/agent/agent_wire.hpp"

namespace Brantel::AgentMCP {

inline constexpr const char* kProtocolVersion = "2025-06-18";

using Send = std::function<AgentResult<std::string>(const std::string& request, bool launch)>;

// Answers the lines of `in` on `out` until `in` ends.
void serve(std::istream& in, std::FILE* out, const Send& send);
// The reply to one line; none for a line that gets no answer.
std::optional<std::string> answer(const std::string& line, const Send& send);
// One tool call's result ({"content":[{"type":"text","text":…}],"isError":…}).
Json call(const Json& params, const Send& send);
// The tool object of one command.
Json tool(const AgentCommand& command);

}  // namespace Brantel::AgentMCP
