// The service manager, standing in for the platform's job loader: the systemctl command lines
// that stop, load, start and inspect a unit, and the reading of its answer. The caller runs them
// (by absolute path, through its own runner, with its own time-outs); tests point that path at
// the service stand-in (brantel-service-standin), which answers the same calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brantel_platform::service_manager {

inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";

std::vector<std::string> stop(std::string_view unit);
// Asks for the stop and returns at once (a unit may stop the very process that asks).
std::vector<std::string> stop_no_block(std::string_view unit);
std::vector<std::string> disable(std::string_view unit);
std::vector<std::string> reload();
std::vector<std::string> enable(std::string_view unit);
std::vector<std::string> restart(std::string_view unit);
// Asks for ActiveState, SubState and MainPID.
std::vector<std::string> show(std::string_view unit);

struct Status {
    bool running = false;  // ActiveState=active and SubState=running
    int64_t main_pid = 0;  // 0 when there is none
};

// Reads the Name=value lines of a `show` answer.
Status parse_show(std::string_view output);

}  // namespace brantel_platform::service_manager
