/*
 * Turns a shell command line into a request to the app and prints the reply. runIfRequested
 * decides whether the arguments are meant for it, answers help, version and mcp itself and hands
 * the rest to run, which finds the command, has parse read its options and sends them as JSON
 * through Io. Errors travel back as AgentError values up to runIfRequested, which prints them and
 * returns their exit code. Parsing, help text and schemas read the same command descriptions, so a
 * parameter added there shows up in all three.
 */
#include "app/shell/agent/agent_cli.hpp"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "app/shell/agent/agent_mcp.hpp"
#include "app/shell/agent/agent_socket.hpp"

namespace Brantel::AgentCLI {
namespace {

using brantel_engine::Err;

// Command names can have several words. Splitting them lets run compare a name with the shell's
// arguments word by word.
std::vector<std::string> words(const std::string& name) {
    std::vector<std::string> out;
    std::istringstream in(name);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string joined(const std::vector<std::string>& lines, const char* separator = "\n") {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += separator;
        out += lines[i];
    }
    return out;
}

// Counts bytes, not characters, and returns a longer text unchanged.
std::string padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string label(const AgentCommand::Param& p) {
    return p.positional ? p.name : "--" + p.name;
}

// Begins with a full stop because it is added to the end of an error sentence.
std::string runHint(const AgentCommand& command) {
    return ". Run `brantel " + command.name + " --help`";
}

// Flushes each time, since output to a pipe is buffered in blocks and a reader would otherwise
// wait for it.
void print(std::FILE* to, const std::string& text) {
    std::fputs(text.c_str(), to);
    std::fputc('\n', to);
    std::fflush(to);
}

// The value of one member as `line` writes it.
std::string plain(const Json& value) {
    // Strings are written without JSON quotes; numbers, null and nested values fall through to
    // their JSON form.
    if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
    if (value.is_string()) return value.get<std::string>();
    return JSON::string(value);
}

}  // namespace

// Returns each value as the text that was typed, keyed by parameter name. No type is checked here,
// and an option given twice keeps its last value.
AgentResult<std::map<std::string, std::string>> parse(const std::vector<std::string>& words,
                                                      const AgentCommand& command) {
    std::map<std::string, std::string> values;
    std::vector<const AgentCommand::Param*> queue;
    for (const auto& p : command.params)
        if (p.positional) queue.push_back(&p);
    size_t nextPositional = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.rfind("--", 0) == 0) {
            const std::string name = word.substr(2);
            // Tested before the lookup, because a destructive command takes --yes without listing
            // it among its parameters.
            if (name == "yes" && command.destructive) {
                values["yes"] = "true";
                continue;
            }
            // The whole word after the dashes is the name, so a value has to be a word of its own:
            // --limit=5 would be looked up as limit=5. Positional parameters are searched too and
            // can be given by name.
            const auto it = std::find_if(command.params.begin(), command.params.end(),
                                         [&](const auto& p) { return p.name == name; });
            if (it == command.params.end())
                return Err{AgentError::usage(command.name + " has no option --" + name +
                                             runHint(command))};
            if (it->kind == AgentCommand::Param::Kind::boolean) {
                // A boolean may stand alone or take a value, so the next word is looked at before
                // it is used. With --all false, the word false is taken; with --all photos, all
                // becomes true and photos is left as a positional word.
                if (i + 1 < words.size() && words[i + 1].rfind("--", 0) != 0) {
                    std::string next = words[i + 1];
                    std::transform(next.begin(), next.end(), next.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                    if (next == "true" || next == "false" || next == "yes" || next == "no") {
                        // Only the comparison ignores case; the stored value keeps the typed
                        // spelling, so TRUE stays TRUE.
                        values[name] = words[++i];
                        continue;
                    }
                }
                values[name] = "true";
                continue;
            }
            if (i + 1 >= words.size())
                return Err{AgentError::usage("--" + name + " needs a value")};
            // Takes the next word as it stands, even one that starts with dashes.
            values[name] = words[++i];
            continue;
        }
        if (nextPositional >= queue.size())
            return Err{AgentError::usage("unexpected \"" + word + "\"" + runHint(command))};
        values[queue[nextPositional++]->name] = word;
    }
    // Waits until all words are read, as options may come in any order.
    for (const auto& p : command.params) {
        if (p.required && values.find(p.name) == values.end())
            return Err{AgentError::usage("missing " + (p.positional ? "<" + p.name + ">" : "--" + p.name) +
                                         ". Example: " + command.example)};
    }
    return values;
}

std::string usage(const AgentCommand& command) {
    std::vector<std::string> lines{command.summary, ""};
    std::string synopsis = "  brantel " + command.name;
    for (const auto& p : command.params) {
        std::string form;
        if (p.positional) {
            form = "<" + p.name + ">";
        } else {
            form = "--" + p.name;
            if (p.kind != AgentCommand::Param::Kind::boolean)
                form += " <" + std::string(rawValue(p.kind)) + ">";
        }
        // Square brackets mark what may be left out: a required positional path reads <path>, an
        // optional boolean all reads [--all].
        synopsis += " " + (p.required ? form : "[" + form + "]");
    }
    if (command.destructive) synopsis += " [--yes]";
    lines.push_back(synopsis);
    if (!command.params.empty()) {
        lines.emplace_back();
        // Labels are cut or filled to 14 characters, so with the indent of 2 the help texts begin
        // in one column. The --yes row below is spaced by hand to the same column.
        for (const auto& p : command.params)
            lines.push_back("  " + padded(label(p).substr(0, 14), 14) + p.help);
    }
    if (command.destructive)
        lines.emplace_back("  --yes         do it. Without --yes it only shows what it would change");
    lines.emplace_back();
    lines.push_back("Example: " + command.example);
    return joined(lines);
}

Json schema(const AgentCommand& command) {
    // Started as an empty object and an empty array, so a command without parameters gives {} and
    // [] and not null.
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& p : command.params) {
        properties[p.name] = {{"type", std::string(rawValue(p.kind))}, {"description", p.help}};
        if (p.required) required.push_back(p.name);
    }
    // Not added to the required list, so a caller may leave yes out.
    if (command.destructive)
        properties["yes"] = {
            {"type", "boolean"},
            {"description", "Do it. Without yes it only shows what it would change."}};
    return {{"name", command.name},
            {"description", command.summary + " Example: " + command.example},
            {"readOnly", command.readOnly},
            {"destructive", command.destructive},
            {"inputSchema", {{"type", "object"}, {"properties", properties}, {"required", required}}}};
}

std::string generalHelp() {
    // The longest name must be known before the first row is written. With a longest name of 12,
    // names are filled to 14 and all summaries begin after 16 characters.
    size_t longest = 0;
    for (const auto& c : AgentCommands::all()) longest = std::max(longest, c.name.size());
    std::vector<std::string> lines{
        "brantel: drive the app from the shell. Every command takes --json.", ""};
    for (const auto& c : AgentCommands::all())
        lines.push_back("  " + padded(c.name, longest + 2) + c.summary);
    lines.emplace_back();
    lines.emplace_back("More: brantel help <command>, brantel help --json (every command as a schema).");
    lines.emplace_back("Exit codes: 0 ok, 1 error, 2 usage, 3 not found, 4 app not running.");
    return joined(lines);
}

// As JSON, the topic is ignored and all commands are listed. As text, a topic that names no
// command gives the general help and no error.
std::string help(const std::vector<std::string>& topic, bool json) {
    if (json) {
        Json commands = Json::array();
        for (const auto& c : AgentCommands::all()) commands.push_back(schema(c));
        return JSON::string({{"commands", commands}});
    }
    if (const auto* command = AgentCommands::named(joined(topic, " ")))
        return usage(*command);
    return generalHelp();
}

std::string versionLine(const brantel_platform::BundleInfo& bundle, bool json) {
    // A bundle without a version string reports dev.
    const std::string version = bundle.text("CFBundleShortVersionString").value_or("dev");
    return json ? JSON::string({{"version", version}}) : "brantel " + version;
}

// Writes one object on one line, the three identifying members first: {"size": 3, "name": "a"}
// becomes "name: a  size: 3".
std::string line(const Json& object) {
    std::vector<std::string> parts;
    // The contains test is needed because reading a missing key of a const object is undefined.
    for (const char* first : {"bucket", "provider", "name"})
        if (object.contains(first)) parts.push_back(std::string(first) + ": " + plain(object[first]));
    for (const auto& [key, value] : object.items()) {
        if (key == "bucket" || key == "provider" || key == "name") continue;
        parts.push_back(key + ": " + plain(value));
    }
    return joined(parts, "  ");
}

// Looks for the first member that is a list of objects and prints that list alone, one line per
// element. Without such a list the whole object goes on one line.
std::string human(const Json& result) {
    if (result.is_object()) {
        for (const auto& [key, value] : result.items()) {
            if (!value.is_array() ||
                !std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_object(); }))
                continue;
            // An empty array also passes the test above, as there is no element to fail it, so an
            // empty list prints (none).
            if (value.empty()) return "(none)";
            std::vector<std::string> lines;
            for (const auto& element : value) lines.push_back(line(element));
            return joined(lines);
        }
        return line(result);
    }
    return plain(result);
}

Io Io::production() {
    // Only send is set here; the other members keep the defaults of Io.
    Io io;
    io.send = [](const std::string& request, bool launch) {
        return AgentSocket::send(request, launch);
    };
    return io;
}

// With JSON the error goes to the normal output, so a script reads success and failure from the
// same stream.
void fail(const AgentError& error, bool json, const Io& io) {
    if (json)
        print(io.out, JSON::string(error.json()));
    else
        print(io.err, "brantel: " + error.message);
}

AgentResult<int> run(const std::vector<std::string>& args, bool json, const Io& io) {
    // The longest matching name wins: if both "bucket" and "bucket add" were commands, "bucket add
    // x" would pick the second and leave x as its argument.
    const AgentCommand* command = nullptr;
    for (const auto& c : AgentCommands::all()) {
        const auto name = words(c.name);
        // The length is compared first, so that std::equal does not read past the end of args.
        if (name.size() > args.size() || !std::equal(name.begin(), name.end(), args.begin()))
            continue;
        if (command == nullptr || c.name.size() > command->name.size()) command = &c;
    }
    if (command == nullptr) {
        std::string named = args.empty() ? "" : args[0];
        if (args.size() > 1) named += " " + args[1];
        return Err{AgentError::usage("unknown command \"" + named + "\". Run `brantel help`")};
    }
    std::vector<std::string> rest(args.begin() + static_cast<long>(words(command->name).size()),
                                  args.end());
    // Checked before parse, so help also works when required parameters are missing.
    if (std::find(rest.begin(), rest.end(), "--help") != rest.end() ||
        std::find(rest.begin(), rest.end(), "-h") != rest.end()) {
        print(io.out, usage(*command));
        return 0;
    }
    // Taken out before parse, which would otherwise look it up among the command's own options.
    const bool noLaunch = std::find(rest.begin(), rest.end(), "--no-launch") != rest.end();
    rest.erase(std::remove(rest.begin(), rest.end(), "--no-launch"), rest.end());
    auto values = parse(rest, *command);
    if (!values) return Err{values.error()};
    const Json request{{"command", command->name}, {"args", values.value()}};
    auto reply = io.send(JSON::data(request), !noLaunch);
    if (!reply) return Err{reply.error()};
    // Parses with exceptions turned off; text that is not JSON comes back as a discarded value,
    // which the next test catches.
    const Json answer = Json::parse(reply.value(), nullptr, false);
    if (answer.is_discarded() || !answer.is_object())
        return Err{AgentError::invalid("the app sent no answer")};
    // Success needs a boolean true. A missing ok, or one of another type, is handled as a failure
    // below.
    if (answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>()) {
        const Json result = answer.contains("result") ? answer["result"] : Json::object();
        print(io.out, json ? JSON::string(result) : human(result));
        return 0;
    }
    const Json error = answer.contains("error") && answer["error"].is_object() ? answer["error"]
                                                                                : Json::object();
    // A code or message that is missing or not a string gets a fallback, so an incomplete error
    // still ends in a message and an exit code.
    const std::string code =
        error.contains("code") && error["code"].is_string() ? error["code"].get<std::string>() : "error";
    const std::string message = error.contains("message") && error["message"].is_string()
                                    ? error["message"].get<std::string>()
                                    : "unknown error";
    return Err{AgentError{code, message, AgentError::exitFor(code)}};
}

// An empty result means the arguments are not for this tool and the caller should go on; a number
// is the exit code to end with.
std::optional<int> runIfRequested(const std::vector<std::string>& args, const Io& io) {
    // The first argument is the program itself, so a command needs at least two.
    if (args.size() < 2) return std::nullopt;
    if (!args[0].empty()) AgentBinary::remember(args[0]);
    const std::string& first = args[1];
    // Other options that start with a dash are left to the caller. This also keeps --json from
    // being the first word, so removing it below leaves the command at the front of rest.
    if (first.rfind("-", 0) == 0 && first != "--help" && first != "-h" && first != "--version")
        return std::nullopt;
    if (first == "selftest") return std::nullopt;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    const bool json = std::find(rest.begin(), rest.end(), "--json") != rest.end();
    rest.erase(std::remove(rest.begin(), rest.end(), "--json"), rest.end());
    if (first == "help" || first == "--help" || first == "-h") {
        print(io.out, help(std::vector<std::string>(rest.begin() + 1, rest.end()), json));
        return 0;
    }
    if (first == "version" || first == "--version") {
        print(io.out, versionLine(brantel_platform::BundleInfo::build(), json));
        return 0;
    }
    if (first == "mcp") {
        // The mcp command reads requests from standard input and uses the same send function as
        // the single commands; the exit code is 0 once serve returns.
        AgentMCP::serve(std::cin, io.out, io.send);
        return 0;
    }
    auto status = run(rest, json, io);
    if (status) return status.value();
    fail(status.error(), json, io);
    return status.error().exit;
}

std::optional<int> runIfRequested(const std::vector<std::string>& args) {
    return runIfRequested(args, Io::production());
}

}  // namespace Brantel::AgentCLI
