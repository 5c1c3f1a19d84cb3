/*
 * Builds systemctl argument lists, without the program path, and parses the text that the list
 * from show makes systemctl print; nothing is run here and no state is kept.
 */
#include "platform/service_manager.hpp"

#include <charconv>

namespace brantel_platform::service_manager {

std::vector<std::string> stop(std::string_view unit) {
    return {"stop", std::string(unit)};
}
std::vector<std::string> stop_no_block(std::string_view unit) {
    return {"stop", "--no-block", std::string(unit)};
}
std::vector<std::string> disable(std::string_view unit) {
    return {"disable", std::string(unit)};
}
std::vector<std::string> reload() {
    return {"daemon-reload"};
}
std::vector<std::string> enable(std::string_view unit) {
    return {"enable", std::string(unit)};
}
std::vector<std::string> restart(std::string_view unit) {
    return {"restart", std::string(unit)};
}
std::vector<std::string> show(std::string_view unit) {
    return {"show", std::string(unit), "--property=ActiveState", "--property=SubState",
            "--property=MainPID"};
}

// Lines may come in any order and unknown ones are skipped; with no usable line the result is not
// running with pid 0.
Status parse_show(std::string_view output) {
    bool active = false, running = false;
    Status status;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        auto line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == "ActiveState=active") active = true;
        if (line == "SubState=running") running = true;
        if (line.starts_with("MainPID=")) {
            auto digits = line.substr(8);
            int64_t pid = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
            // The whole value must be a number: "12x" parses as 12 but stops at the x, so main_pid
            // stays 0, as it does for "MainPID=0".
            if (ec == std::errc() && p == digits.data() + digits.size() && pid > 0)
                status.main_pid = pid;
        }
        start = end + 1;
    }
    // An active unit whose SubState is exited does not count as running.
    status.running = active && running;
    return status;
}

}  // namespace brantel_platform::service_manager
