/*
 * Translates between JSON-RPC lines and agent requests. The serve loop hands a line to answer,
 * which picks the method; a tools/call goes on to call, which sends one request through the given
 * Send and waits for its reply. No state is kept between lines, so initialize need not come first.
 * An unknown method becomes a JSON-RPC error, while a failed tool call is an ordinary result with
 * isError true.
 */
#include "app/shell/agent/agent_mcp.hpp"

#include <algorithm>
#include <csignal>

#include "app/shell/agent/agent_cli.hpp"

namespace Brantel::AgentMCP {
namespace {

Json textResult(const std::string& text, bool isError) {
    return {{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", isError}};
}

// Argument values must travel as strings, since the router drops the whole argument map when one
// is not. A JSON true becomes "1"; numbers and other values go as their JSON text.
std::string argumentText(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    return JSON::string(value);
}

}  // namespace

Json tool(const AgentCommand& command) {
    Json t = AgentCLI::schema(command);
    // "budget set" is offered as "budget_set", and call turns it back. The round trip holds only
    // while command names contain no underscore of their own.
    std::string name = command.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    t["name"] = name;
    t["annotations"] = {{"readOnlyHint", command.readOnly},
                        {"destructiveHint", command.destructive}};
    t.erase("readOnly");
    t.erase("destructive");
    return t;
}

Json call(const Json& params, const Send& send) {
    std::string name = params.contains("name") && params["name"].is_string()
                           ? params["name"].get<std::string>()
                           : std::string();
    std::replace(name.begin(), name.end(), '_', ' ');
    Json args = Json::object();
    if (params.contains("arguments") && params["arguments"].is_object())
        for (const auto& [key, value] : params["arguments"].items()) args[key] = argumentText(value);
    if (AgentCommands::named(name) == nullptr)
        return textResult(JSON::string(AgentError::usage("unknown tool " + name).json()), true);
    auto reply = send(JSON::data({{"command", name}, {"args", args}}), true);
    if (!reply) return textResult(JSON::string(reply.error().json()), true);
    // Parsing without exceptions lets a broken or empty reply become an empty object: it has no
    // "ok", so the tool result is "{}" marked as an error.
    Json answer = Json::parse(reply.value(), nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) answer = Json::object();
    const bool ok = answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>();
    const char* member = ok ? "result" : "error";
    const std::string text = answer.contains(member) ? JSON::string(answer[member]) : "{}";
    return textResult(text, !ok);
}

std::optional<std::string> answer(const std::string& line, const Send& send) {
    const Json message = Json::parse(line, nullptr, false);
    // A message without an id is a notification and gets no answer, and neither does a line that
    // is not a JSON object. An id of null is still present, so it is answered.
    if (message.is_discarded() || !message.is_object() || !message.contains("id"))
        return std::nullopt;
    const std::string method = message.contains("method") && message["method"].is_string()
                                   ? message["method"].get<std::string>()
                                   : std::string();
    const Json params = message.contains("params") && message["params"].is_object()
                            ? message["params"]
                            : Json::object();
    Json reply{{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (method == "initialize") {
        // The client's protocol version is echoed unchanged; the constant is used only when the
        // client names none.
        const std::string version =
            params.contains("protocolVersion") && params["protocolVersion"].is_string()
                ? params["protocolVersion"].get<std::string>()
                : kProtocolVersion;
        reply["result"] = {
            {"protocolVersion", version},
            {"capabilities", {{"tools", Json::object()}}},
            {"serverInfo", {{"name", "brantel"}, {"version", "1.0"}}},
            {"instructions",
             "Tools that drive the Brantel app on this Mac. Destructive tools only report what "
             "they would change unless yes is true."}};
    } else if (method == "ping") {
        reply["result"] = Json::object();
    } else if (method == "tools/list") {
        Json tools = Json::array();
        for (const auto& c : AgentCommands::all()) tools.push_back(tool(c));
        reply["result"] = {{"tools", tools}};
    } else if (method == "tools/call") {
        reply["result"] = call(params, send);
    } else {
        reply["error"] = {{"code", -32601}, {"message", "unknown method " + method}};
    }
    return JSON::string(reply);
}

void serve(std::istream& in, std::FILE* out, const Send& send) {
    std::setvbuf(out, nullptr, _IOLBF, 0);
    // A client that goes away mid-answer ends the loop through a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    for (std::string line; std::getline(in, line);) {
        // getline removes just the line feed, so a line ending in CR LF still carries the CR.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (auto reply = answer(line, send)) {
            std::fputs(reply->c_str(), out);
            std::fputc('\n', out);
            // The client waits for this line, and flushing now also lets ferror see a failed write
            // before the next line is read.
            std::fflush(out);
            if (std::ferror(out)) return;  // nobody reads the answers any more
        }
    }
}

}  // namespace Brantel::AgentMCP
