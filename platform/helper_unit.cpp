/*
 * Builds the text of the two systemd units behind the setup helper; both functions only return
 * strings and touch no file. Every argument must pass a character whitelist before it is joined
 * into the text, so it cannot add a line or directive of its own. A refused argument gives an
 * error and no unit text.
 */
#include "platform/helper_unit.hpp"

namespace brantel_platform::helper_unit {
namespace {

// A space would split the ExecStart value, a line feed would begin a new directive and '%' a
// systemd specifier; the whitelist refuses them all, so "/run/a b.sock" fails at the space.
bool plainPath(std::string_view p) {
    if (p.empty() || p.front() != '/' || p.find("//") != std::string_view::npos ||
        p.find("/../") != std::string_view::npos)
        return false;
    for (char c : p) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '/' || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The same characters as in a path but without '/'; an empty label is refused too.
bool plainLabel(std::string_view l) {
    if (l.empty()) return false;
    for (char c : l) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

brantel_engine::Result<std::string, Error> render_socket(std::string_view socket_path) {
    if (!plainPath(socket_path))
        return brantel_engine::Err{Error{"socket path is not a plain absolute path"}};
    // Accept=no passes the listening socket itself to one service instance, which then accepts the
    // connections.
    return "[Unit]\n"
           "Description=Brantel setup helper socket\n"
           "\n"
           "[Socket]\n"
           "ListenSequentialPacket=" + std::string(socket_path) + "\n"
           "SocketUser=root\n"
           "SocketGroup=root\n"
           "SocketMode=0666\n"
           "DirectoryMode=0755\n"
           "Accept=no\n"
           "\n"
           "[Install]\n"
           "WantedBy=sockets.target\n";
}

brantel_engine::Result<std::string, Error> render_service(std::string_view executable,
                                                          std::string_view label) {
    if (!plainPath(executable))
        return brantel_engine::Err{Error{"helper path is not a plain absolute path"}};
    if (!plainLabel(label)) return brantel_engine::Err{Error{"label is not a plain name"}};
    // systemd ignores keys that begin with X-, so the label changes nothing about how the unit
    // runs. With KillMode=process a stop ends the main process alone, and children it started live
    // on.
    return "[Unit]\n"
           "Description=Brantel setup helper\n"
           + std::string(kLabelKey) + std::string(label) + "\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + std::string(executable) + "\n"
           "KillMode=process\n"
           "TimeoutStopSec=30\n";
}

}  // namespace brantel_platform::helper_unit
