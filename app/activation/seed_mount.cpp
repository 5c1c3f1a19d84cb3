/*
 * Mounts an SMB share by running the mounter tool through a command runner and reduces what
 * happens to a single integer status. The root path and the session path both prepare the mount
 * folder, build the mount options, and pass the secret on standard input, so it does not appear in
 * the arguments. The session path first mounts directly with the user as owner; if that fails, it
 * starts this executable again as the user, and runChild checks its arguments and input before
 * reaching the same sessionMount helper. RootGssSeed and SeedMountAttempt describe these runs as
 * pure state machines and touch neither files nor processes.
 */
#include "app/activation/seed_mount.hpp"

#include <pwd.h>
#include <unistd.h>

#include <climits>

#include "base/wire.hpp"
#include "platform/smb_mount.hpp"

namespace BrantelActivation {
namespace {

namespace smb_mount = brantel_platform::smb_mount;

// Folds a runner error and a timeout into 1, so callers cannot tell either from a tool that itself
// exited with 1. The timeout is tested before the status is read, because the status of a stopped
// run says nothing about the mount.
int32_t outcomeStatus(const RunOutcome& ran) {
    if (!ran.ok() || ran->timedOut) return 1;
    return ran->status;
}

// The user stays empty when the URL has no "@", and the port stays 445 when none is written.
struct ParsedURL {
    std::string user;
    std::string host;
    uint16_t port = 445;
    std::string share;
};

// Compares against ASCII ranges, so the locale has no influence. Slash, colon, "@", comma and
// blanks are all refused, which is what lets parseURL split on the first separator and leave
// leftovers to this check.
bool plainName(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// "smb://[USER@]HOST[:PORT]/SHARE" with plain names only; none for anything else.
std::optional<ParsedURL> parseURL(std::string_view text) {
    constexpr std::string_view scheme = "smb://";
    if (text.substr(0, scheme.size()) != scheme) return std::nullopt;
    text.remove_prefix(scheme.size());
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = text.substr(0, slash);
    const std::string_view share = text.substr(slash + 1);
    ParsedURL url;
    if (const size_t at = authority.find('@'); at != std::string_view::npos) {
        url.user = std::string(authority.substr(0, at));
        if (!plainName(url.user)) return std::nullopt;
        authority.remove_prefix(at + 1);
    }
    if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        const std::string_view digits = authority.substr(colon + 1);
        // Five digits at most keep the sum at or below 99999, so it cannot overflow; the range
        // test below then refuses values such as 65536.
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        unsigned port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port == 0 || port > 65535) return std::nullopt;
        url.port = static_cast<uint16_t>(port);
        authority = authority.substr(0, colon);
    }
    if (!plainName(authority) || !plainName(share)) return std::nullopt;
    url.host = std::string(authority);
    url.share = std::string(share);
    return url;
}

// The mounter run with the session's owner options; the secret as it is on standard input.
int32_t sessionMount(const std::string& user, const std::string& host, uint16_t port,
                     const std::string& share, const std::string& secret,
                     const std::string& mountPoint, uid_t uid, gid_t gid,
                     const SeedMountContext& context) {
    // Checked before prepare, so a context without a runner leaves the file system untouched.
    if (!context.runner) return 1;
    if (!smb_mount::prepare(mountPoint, NetFSSeedMount::kFolderMode, NetFSSeedMount::kFolderMode)
             .ok())
        return smb_mount::kMountFailure;
    smb_mount::Options o;
    o.user = user;
    o.port = port;
    o.owner_uid = uid;
    o.owner_gid = gid;
    auto options = smb_mount::options(o);
    if (!options.ok()) return smb_mount::kMountFailure;
    // PASSWD_FD=0 makes mount.cifs read the password from standard input. The secret goes there
    // without a line feed, unlike in RootGssSeedMount::mount, which appends one.
    CommandSpec spec{context.tools.path(HostTool::mountCifs),
                     {smb_mount::specifier(host, share), mountPoint, "-o", *options},
                     {"PASSWD_FD=0"}};
    return outcomeStatus(context.runner->runWithStdin(spec, secret, context.bound));
}

// The account's primary group; an unknown account keeps its id as the group.
gid_t primaryGroup(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r also returns 0 when the account does not exist and then leaves found null, so
    // both must be tested. A lookup error, such as a buffer that is too small, takes the same
    // fallback as an unknown account.
    if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found)
        return found->pw_gid;
    return static_cast<gid_t>(uid);
}

std::string ownExecutable(const SeedMountContext& context) {
    if (!context.selfExecutable.empty()) return context.selfExecutable;
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure gives an empty string, which NetFSSeedMount::mount answers with 1.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// ---- the root seed mount ----------------------------------------------------------------------

std::string RootGssSeedMount::specifier(const std::string& host, const std::string& share) {
    return smb_mount::specifier(host, share);
}

// Starts nothing and touches no folder. When the options are refused it gives none, which mount
// turns into status 1.
std::optional<CommandSpec> RootGssSeedMount::command(const std::string& specifier,
                                                     const std::string& mountPoint,
                                                     const std::string& user, uint16_t port,
                                                     const HostTools& tools) {
    smb_mount::Options o;
    o.user = user;
    o.port = port;
    auto options = smb_mount::options(o);
    if (!options.ok()) return std::nullopt;
    return CommandSpec{
        tools.path(HostTool::mountCifs), {specifier, mountPoint, "-o", *options}, {"PASSWD_FD=0"}};
}

int32_t RootGssSeedMount::mount(const std::string& user, const std::string& host, uint16_t port,
                                const std::string& share, const std::string& secret,
                                const std::string& mountPoint, const SeedMountContext& context) {
    if (!context.runner) return 1;
    // The two modes differ here: folders above the mount point get 0755 and the mount point itself
    // 0700, whereas sessionMount passes 0755 for both.
    if (!smb_mount::prepare(mountPoint, kParentMode, kFolderMode).ok()) return 1;
    auto spec = command(specifier(host, share), mountPoint, user, port, context.tools);
    if (!spec) return 1;
    return outcomeStatus(context.runner->runWithStdin(*spec, secret + "\n", context.bound));
}

// Only notSeeded reacts to events; the other two states are final. For example, mount(32) gives
// failed(32), and a later mount(0) leaves it at failed(32). A missing secret counts as status 1.
RootGssSeed::State RootGssSeed::next(const State& state, const Event& event) {
    if (state.kind != State::Case::notSeeded) return state;
    if (event.kind == Event::Case::refusedNoSecret) return State::failed(1);
    return event.status == 0 ? State::seeded() : State::failed(event.status);
}

int32_t RootGssSeed::exitStatus(const State& state) {
    switch (state.kind) {
        case State::Case::seeded:
            return 0;
        case State::Case::notSeeded:
            return 1;
        case State::Case::failed:
            return state.status;
    }
    // Reached only if kind holds a value outside the enumeration; every named case returns above.
    return 1;
}

// ---- the session seed mount -------------------------------------------------------------------

std::optional<NetFSSeedMount::ChildArgv> NetFSSeedMount::ChildArgv::read(
    const std::vector<std::string>& a) {
    // The size is tested before any element is read. Five arguments are the program path, the
    // flag, then URL, mount point and user, the order in which NetFSSeedMount::mount writes them;
    // changing one side requires changing the other.
    if (a.size() == 5 && a[1] == childFlag) return ChildArgv{Shape::helperSuffix, a[2], a[3], a[4]};
    if (a.size() == 4 && a[0] == childFlag) return ChildArgv{Shape::flagLed, a[1], a[2], a[3]};
    if (a.size() == 3) return ChildArgv{Shape::bare, a[0], a[1], a[2]};
    return std::nullopt;
}

// Gives none for an event that does not fit the state, so a caller can tell a refused event from a
// step. A full fallback run goes idle, direct, directFailed(32) on a direct answer of 32, then
// childFinished(0) when the child exits with 0.
std::optional<NetFSSeedMount::SeedMountAttempt> NetFSSeedMount::SeedMountAttempt::transition(
    const SeedMountAttempt& state, const Event& event) {
    using S = SeedMountAttempt::Case;
    using E = Event::Case;
    switch (state.kind) {
        case S::idle:
            if (event.kind == E::begin) return SeedMountAttempt{S::direct, 0};
            break;
        case S::direct:
            if (event.kind == E::directAnswered)
                return event.status == 0 ? SeedMountAttempt{S::done, 0}
                                         : SeedMountAttempt{S::directFailed, event.status};
            break;
        case S::directFailed:
            if (event.kind == E::childExited)
                return SeedMountAttempt{S::childFinished, event.status};
            if (event.kind == E::childMalformed) return SeedMountAttempt{S::malformed, 0};
            break;
        case S::childFinished:
        case S::malformed:
        case S::done:
            break;
    }
    return std::nullopt;
}

int32_t NetFSSeedMount::SeedMountAttempt::exitCode() const {
    if (kind == Case::childFinished) return status;
    if (kind == Case::malformed) return kMalformed;
    return 0;
}

// Nothing is escaped. The child parses this text with parseURL, so a user, host or share outside
// the plain character set makes the child answer 65.
std::string NetFSSeedMount::url(const std::string& user, const std::string& host, uint16_t port,
                                const std::string& share) {
    return "smb://" + user + "@" + host + ":" + std::to_string(port) + "/" + share;
}

int32_t NetFSSeedMount::mount(const std::string& user, const std::string& host, uint16_t port,
                              const std::string& share, const std::string& secret,
                              const std::string& mountPoint, uint32_t sessionUID,
                              const SeedMountContext& context) {
    if (!context.runner) return 1;
    // The direct attempt and the child each get the full bound, so with a bound of 60 seconds the
    // two runs may take up to 120 together.
    if (sessionMount(user, host, port, share, secret, mountPoint, sessionUID,
                     primaryGroup(sessionUID), context) == 0)
        return 0;
    const std::string self = ownExecutable(context);
    if (self.empty()) return 1;
    const CommandSpec child = CommandSpec{
        self,
        {std::string(childFlag), url(user, host, port, share), mountPoint,
         user}}.inSession(sessionUID, context.tools);
    // Sent without a line feed, because runChild hands the bytes it receives to the mounter
    // unchanged.
    return outcomeStatus(context.runner->runWithStdin(child, secret, context.bound));
}

// Recognises the flag only in second place, after the program path; the other shapes that
// ChildArgv::read accepts do not count as child mode here.
bool NetFSSeedMount::isChildMode(const std::vector<std::string>& arguments) {
    return arguments.size() >= 2 && arguments[1] == childFlag;
}

// All checks come before sessionMount, the first call that prepares a folder, so malformed input
// changes nothing on disk. The user is taken from its own argument; the one inside the URL is
// checked for form but not used.
int32_t NetFSSeedMount::runChild(const std::vector<std::string>& arguments,
                                 const std::string& stdinBytes, const SeedMountContext& context) {
    const auto argv = ChildArgv::read(arguments);
    if (!argv) return kMalformed;
    const auto parsed = parseURL(argv->url);
    if (!parsed) return kMalformed;
    if (argv->mountPoint.empty() || argv->user.empty()) return kMalformed;
    if (stdinBytes.empty() || !brantel_engine::wire::valid_utf8(stdinBytes)) return kMalformed;
    return sessionMount(argv->user, parsed->host, parsed->port, parsed->share, stdinBytes,
                        argv->mountPoint, ::getuid(), ::getgid(), context);
}

}  // namespace BrantelActivation
