// brantel-security: the keychain tool (see platform/keychain_tool.hpp). Installed as
// /usr/local/libexec/brantel/security; run by root by that absolute path only.
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/keychain_tool.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool terminal = ::isatty(STDIN_FILENO) == 1;
    // Typed secrets are never shown: echo stays off while the tool reads a terminal.
    termios saved{};
    bool restore = false;
    if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        restore = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    int status = brantel_platform::keychain_tool::tool_main(
        args, std::cin, std::cout, std::cerr, terminal && !args.empty() && args[0] == "-i");
    std::cout.flush();
    if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!std::cout) return status == 0 ? 1 : status;
    return status;
}
