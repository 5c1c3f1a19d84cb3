// The daemon's command line: serving (the default), usage, password rotation, the index commands
// and the analytics test event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brantel_daemon {

namespace cmd {
struct Help {};
struct RotatePassword {};
struct Index {
    std::vector<std::string> args;
};
struct Tellmark {
    std::vector<std::string> args;
};
struct Serve {
    bool require_r2 = false;
};
struct Unknown {
    std::string argument;
};
}  // namespace cmd

using Command = std::variant<cmd::Help, cmd::RotatePassword, cmd::Index, cmd::Tellmark, cmd::Serve,
                             cmd::Unknown>;

// Exit codes of the process.
namespace exit_code {
inline constexpr std::uint8_t success = 0;
inline constexpr std::uint8_t failure = 1;
inline constexpr std::uint8_t usage = 2;
inline constexpr std::uint8_t storage_required = 4;
// The data root, or a folder on the road to it, is not the daemon's alone (data_root_check.hpp).
inline constexpr std::uint8_t unsafe_data_root = 5;
}  // namespace exit_code

Command parse_arguments(const std::vector<std::string>& args);

// The usage text, every line ended by a line feed.
std::string usage_text();

// The text of an environment variable when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_text(const char* name);

// BRANTEL_DATA_ROOT when set, valid UTF-8 and not empty; else "/var/db/brantel".
std::filesystem::path data_root();

// A string in double quotes with escapes, as diagnostics show arguments.
std::string quoted(std::string_view text);

// What every command that reads or writes the data root does first, serving included: nothing
// when the data root is the daemon's alone (data_root_check.hpp); else the refusal's line is on
// standard error and the answer is the exit code.
std::optional<std::uint8_t> refuse_unsafe_data_root(const std::filesystem::path& root);

// Runs one command and returns the process exit code.
std::uint8_t run(const Command& command);

// Process entry: arguments without the program name.
int main(int argc, char** argv);

}  // namespace brantel_daemon
