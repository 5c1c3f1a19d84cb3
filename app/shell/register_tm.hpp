// RegisterTM: the "--register-tm" launch mode. It reads one request from standard input and, for
// the one request it knows ("info"), runs the Time Machine destination query and passes its
// output and exit status through. It changes nothing and makes no user interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Brantel::RegisterTM {

enum class Target { info };

inline constexpr const char* kSwitch = "--register-tm";
inline constexpr const char* kNeedsRequest = "brantel: --register-tm needs a request on stdin\n";
inline constexpr const char* kUnknownRequest = "brantel: unknown --register-tm request\n";
inline constexpr int kUsage = 64;

// None when no argument equals "--register-tm"; otherwise the status the process exits with,
// after reading standard input (`input_fd`) to its end and running the query.
std::optional<int> runIfRequested(const std::vector<std::string>& args, int input_fd = 0);

// The request: `info` when exactly one non-empty line is left and it is "info".
std::optional<Target> parse(std::string_view text);

// The query tool's path (the destination listing tool of the setup engine); tests set another.
void setToolPathForTesting(std::optional<std::string> path);

}  // namespace Brantel::RegisterTM
