// The command-line mode of the application's executable: "brantel <command>" turns the words
// into one agent request, sends it over the agent socket (starting the application when nobody
// answers) and prints the reply; "help", "version" and "mcp" are answered here. Plain C++ (no
// Qt): it runs before any application object exists, so it needs no display.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/agent/agent_wire.hpp"
#include "platform/app/bundle_info.hpp"

namespace Brantel::AgentCLI {

// The exit status when the arguments (executable path first) ask for the command-line mode;
// none when the application is to start.
std::optional<int> runIfRequested(const std::vector<std::string>& args);

// The argument map of one command's words (after its name); "usage" errors.
AgentResult<std::map<std::string, std::string>> parse(const std::vector<std::string>& words,
                                                      const AgentCommand& command);
// The command's usage text, without a final line end.
std::string usage(const AgentCommand& command);
// The command's JSON schema (help --json and the tool list).
Json schema(const AgentCommand& command);
// The general help text, without a final line end.
std::string generalHelp();
// The help for the topic words: a command's usage, else the general help; the schema list with
// `json`.
std::string help(const std::vector<std::string>& topic, bool json);
// "brantel <version>" ("dev" when the bundle names none), or {"version": …} with `json`.
std::string versionLine(const brantel_platform::BundleInfo& bundle, bool json);

// A result as short human-readable lines, and one object as one line.
std::string human(const Json& result);
std::string line(const Json& object);

// Where a run's output goes and how requests travel; tests replace both.
struct Io {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    // The request bytes and whether the application may be started; the reply bytes.
    std::function<AgentResult<std::string>(const std::string&, bool)> send;
    static Io production();
};

// Runs the command that the words name (the arguments after the executable, "--json" removed).
AgentResult<int> run(const std::vector<std::string>& words, bool json, const Io& io);
// Prints an error: as JSON on standard output with `json`, else "brantel: …" on standard error.
void fail(const AgentError& error, bool json, const Io& io);
// The whole mode over `io` (runIfRequested with the production Io).
std::optional<int> runIfRequested(const std::vector<std::string>& args, const Io& io);

}  // namespace Brantel::AgentCLI
