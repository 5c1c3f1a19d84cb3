// Mounting the daemon's loopback share once before it is registered with Time Machine: the root
// seed mount (the kernel's SMB mounter run as root, the password on standard input through
// PASSWD_FD) and the session seed mount (the same mounter with the files owned by the logged-in
// user, and when that fails, this executable run again as that user in its "--netfs-seed" child
// mode, which makes the same mount and reports its status). Both run through the command runner
// with a bound; the engine judges the status, checks and unmounts the mount point.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/activation/command_runner.hpp"
#include "app/activation/command_spec.hpp"
#include "app/activation/host_tools.hpp"

namespace BrantelActivation {

// What a seed mount needs besides the share: the runner, the tool paths, the bound of one mount
// and (for the session mount's child) this program's own executable, by default /proc/self/exe
// resolved when the child starts.
struct SeedMountContext {
    CommandRunner* runner = nullptr;
    HostTools tools;
    double bound = HostToolTimeouts::mount;
    std::string selfExecutable;
};

namespace RootGssSeedMount {
inline constexpr std::string_view defaultMountPoint = "/run/brantel-helper/root-seed";
// The root seed mount's folder is root's alone; the folders above it, which it may share with
// the session seed mount's, are root's and readable by everyone.
inline constexpr unsigned kFolderMode = 0700;
inline constexpr unsigned kParentMode = 0755;

// "//HOST/SHARE"; the user and the port travel in the options.
std::string specifier(const std::string& host, const std::string& share);
// The mounter with the specifier, the mount point and "-o" with the options, PASSWD_FD=0 in its
// environment; none when the user name is not a plain name.
std::optional<CommandSpec> command(const std::string& specifier, const std::string& mountPoint,
                                   const std::string& user, uint16_t port,
                                   const HostTools& tools = HostTools{});
// Mounts as root; the secret and a line feed on standard input. The mounter's status, or 1 when
// the mount point is refused, the mounter cannot start or outlives the bound (it is stopped).
int32_t mount(const std::string& user, const std::string& host, uint16_t port,
              const std::string& share, const std::string& secret, const std::string& mountPoint,
              const SeedMountContext& context);
}  // namespace RootGssSeedMount

// The root seed mount as a pure model.
namespace RootGssSeed {
struct State {
    enum class Case : uint8_t { failed, notSeeded, seeded };
    Case kind = Case::notSeeded;
    int32_t status = 0;  // failed only
    static State failed(int32_t s) { return {Case::failed, s}; }
    static State notSeeded() { return {Case::notSeeded, 0}; }
    static State seeded() { return {Case::seeded, 0}; }
    bool operator==(const State&) const = default;
};
struct Event {
    enum class Case : uint8_t { mount, refusedNoSecret };
    Case kind = Case::mount;
    int32_t status = 0;  // mount only
    static Event mount(int32_t s) { return {Case::mount, s}; }
    static Event refusedNoSecret() { return {Case::refusedNoSecret, 0}; }
    bool operator==(const Event&) const = default;
};
State next(const State& state, const Event& event);
int32_t exitStatus(const State& state);
}  // namespace RootGssSeed

namespace NetFSSeedMount {
inline constexpr std::string_view childFlag = "--netfs-seed";
inline constexpr int32_t kMalformed = 65;
// Folders of the session seed mount: root's, readable by everyone; the user reaches the files
// through the mount's owner options.
inline constexpr unsigned kFolderMode = 0755;

// The child's arguments in one of three shapes.
struct ChildArgv {
    enum class Shape : uint8_t { helperSuffix, flagLed, bare };
    Shape shape = Shape::bare;
    std::string url;
    std::string mountPoint;
    std::string user;

    std::array<std::string, 3> reduced() const { return {url, mountPoint, user}; }
    // 5 arguments with the flag second, 4 with the flag first, or 3 plain ones; else none.
    static std::optional<ChildArgv> read(const std::vector<std::string>& arguments);
    bool operator==(const ChildArgv&) const = default;
};

// One session seed mount as a pure model.
struct SeedMountAttempt {
    enum class Case : uint8_t { directFailed, childFinished, idle, direct, malformed, done };
    Case kind = Case::idle;
    int32_t status = 0;  // directFailed and childFinished

    struct Event {
        enum class Case : uint8_t { directAnswered, childExited, begin, childMalformed };
        Case kind = Case::begin;
        int32_t status = 0;
        bool operator==(const Event&) const = default;
    };

    static std::optional<SeedMountAttempt> transition(const SeedMountAttempt& state,
                                                      const Event& event);
    // childFinished(t) gives t, malformed 65, every other state 0: never an outcome of a mount.
    int32_t exitCode() const;
    bool operator==(const SeedMountAttempt&) const = default;
};

// "smb://USER@HOST:PORT/SHARE", the port always written.
std::string url(const std::string& user, const std::string& host, uint16_t port,
                const std::string& share);

// Mounts for the session user `sessionUID` (files owned by that user): directly as root, and
// when that fails through the child run as that user. 0 when mounted; the child's status, or 1
// when it cannot start or outlives the bound.
int32_t mount(const std::string& user, const std::string& host, uint16_t port,
              const std::string& share, const std::string& secret, const std::string& mountPoint,
              uint32_t sessionUID, const SeedMountContext& context);

// Whether the command line (program path first) asks for the child.
bool isChildMode(const std::vector<std::string>& arguments);

// The child: mounts as the user it runs as; 65 for malformed arguments or input (nothing
// created), else the mounter's status.
int32_t runChild(const std::vector<std::string>& arguments, const std::string& stdinBytes,
                 const SeedMountContext& context);
}  // namespace NetFSSeedMount

}  // namespace BrantelActivation
