// One command line that the setup engine runs: an absolute executable path and its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/activation/host_tools.hpp"

namespace BrantelActivation {

struct CommandSpec {
    CommandSpec() = default;
    CommandSpec(std::string exe, std::vector<std::string> args, std::vector<std::string> env = {})
        : executable(std::move(exe)), arguments(std::move(args)), environment(std::move(env)) {}

    std::string executable;              // absolute path of the program
    std::vector<std::string> arguments;  // in order, without the program name
    // "NAME=value" entries added to the runner's fixed environment for this command alone (never
    // a secret: the environment of a process is readable by its owner).
    std::vector<std::string> environment;

    // This command run as the logged-in user `uid`: with that user's id, primary group and
    // supplementary groups (setpriv; the command keeps the runner's environment).
    CommandSpec inSession(uint32_t uid, const HostTools& tools = HostTools{}) const;

    bool operator==(const CommandSpec&) const = default;
};

}  // namespace BrantelActivation
