/*
 * Installs the engine daemon and its keychain tool as a systemd service, and takes them off the
 * host again. An install is one pass through an ordered list of steps that share a short-lived
 * object: it stages copies of the executables, checks their signatures, compares them with what is
 * installed, and then either hands back the stored password or places the files, makes a new
 * password, writes the configuration and starts the job. The first failing step ends the pass with
 * its reason. Removal first builds a plan as plain data and then carries it out, ignoring single
 * failures so that the rest still goes.
 */
#include "app/activation/daemon_installer.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/digest.hpp"
#include "base/durable_file.hpp"
#include "platform/keychain_client.hpp"
#include "platform/service_manager.hpp"

namespace BrantelActivation {
namespace {

using brantel_engine::Err;
namespace fs = std::filesystem;
namespace keychain = brantel_platform::keychain_client;
namespace service = brantel_platform::service_manager;
namespace states = InstallState::states;
namespace events = InstallState::events;
namespace timeouts = HostToolTimeouts;

constexpr std::string_view kInternetProtocol = "smb ";

ActivationFailure installFailure(std::string detail) {
    return ActivationFailure(ActivationFailure::Kind::daemonInstall, std::move(detail));
}

// A path without a slash comes back whole, and one that ends in a slash gives an empty string.
std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The last 300 characters of a tool's output (a failure's detail).
std::string tail300(const std::string& text, std::string_view secret = {}) {
    return outputTail(text, 300, secret);
}

std::string osText(int error) {
    return std::strerror(error);
}

// Gives the item at `path` its mode and, when running as root, the owner root:root; never
// follows a link there.
std::optional<std::string> setPlace(const std::string& path, mode_t mode) {
    // Mode and owner are set through this one descriptor, so both reach the same item even if the
    // name is pointed elsewhere in between. O_NOFOLLOW guards the last component only; links in
    // the folders above it are still followed. O_NONBLOCK keeps the open from waiting on a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return path + ": " + osText(errno);
    std::optional<std::string> why;
    if (::fchmod(fd, mode) != 0)
        why = path + ": " + osText(errno);
    else if (::geteuid() == 0 && ::fchown(fd, 0, 0) != 0)
        why = path + ": " + osText(errno);
    ::close(fd);
    return why;
}

// A folder that already exists counts as success and keeps its mode. New ones get the mode the
// process umask leaves, so a caller that needs a certain mode calls setPlace afterwards.
std::optional<std::string> makeFolders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return folder.string() + ": " + ec.message();
    return std::nullopt;
}

// Uses lstat, so a link to a regular file answers false, as does a missing path. For a payload
// this is only an early answer: copyNew judges the file again on the descriptor it reads from.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The largest payload the installer copies (the daemon is a few MiB).
constexpr off_t kMaxPayload = off_t{512} << 20;

// Copies the regular file `from` (at most kMaxPayload bytes) to a new file `to` (mode 0600) that
// must not exist yet. `from` is named by the caller and may be swapped at any moment, so it is
// opened once, never through a link, without waiting (a FIFO or a device answers at once), and
// judged and read through that one descriptor only.
std::optional<std::string> copyNew(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) return from + ": " + osText(errno);
    struct stat st {};
    std::optional<std::string> refused;
    // All reasons to refuse the source are settled before the target is created, so a refused
    // source leaves nothing at `to`.
    if (::fstat(in, &st) != 0)
        refused = from + ": " + osText(errno);
    else if (!S_ISREG(st.st_mode))
        refused = from + " is not a regular file";
    else if (st.st_size > kMaxPayload)
        refused = from + " is larger than " + std::to_string(kMaxPayload >> 20) + " MiB";
    if (refused) {
        ::close(in);
        return refused;
    }
    // O_EXCL makes an existing target an error instead of overwriting it, which is why verifyTeam
    // removes an older staged copy first. A copy that fails later leaves its partial target
    // behind; the stage folder's removal clears it.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        // The error number is saved first because close may overwrite errno.
        int e = errno;
        ::close(in);
        return to + ": " + osText(e);
    }
    std::optional<std::string> why;
    char buf[65536];
    off_t copied = 0;
    for (;;) {
        ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            why = from + ": " + osText(errno);
            break;
        }
        if (r == 0) break;
        // A file that grows while it is copied is held to the same bound.
        copied += r;
        // The check comes before the write, so no more than the bound ever reaches the target. The
        // size seen by fstat alone would not ensure that.
        if (copied > kMaxPayload) {
            why = from + " is larger than " + std::to_string(kMaxPayload >> 20) + " MiB";
            break;
        }
        // A write may take fewer bytes than asked. With 65536 bytes read and 40000 written, the
        // next turn writes the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < r;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(r - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                why = to + ": " + osText(errno);
                break;
            }
            done += w;
        }
        if (why) break;
    }
    ::close(in);
    // Some file systems report a failed write only at close, so this result counts too, but an
    // earlier reason is kept since it is closer to the cause.
    if (::close(out) != 0 && !why) why = to + ": " + osText(errno);
    return why;
}

// Gives an empty string both when the uid has no account and when the lookup fails, so callers
// can't tell the two apart. The name is copied into the result because pw_name points into the
// local buffer.
std::string accountName(uint32_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found)
        return found->pw_name;
    return {};
}

// Only truly empty lines are dropped: one that holds just blanks stays, and no line is trimmed.
std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Takes the digest out of a sha256sum line, which also carries the file's path. The staged and the
// installed file have different paths, so whole lines would never match.
std::string firstField(const std::string& text) {
    std::istringstream in(text);
    std::string field;
    in >> field;
    return field;
}

// Strips spaces and tabs only. A text of nothing but blanks is emptied by the loop, and the search
// below then finds nothing and gives an empty string.
std::string trimBlanks(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

// The value of NAME="..." in an environment file written by the service unit generator.
std::optional<std::string> environmentValue(const std::string& text, std::string_view name) {
    for (const auto& line : nonEmptyLines(text)) {
        const std::string prefix = std::string(name) + "=\"";
        // The prefix already ends in the opening quote, so the size test demands a further
        // character. Without it, a line that is just NAME=" would pass its opening quote off as
        // the closing one.
        if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"')
            continue;
        std::string value;
        for (size_t i = prefix.size(); i + 1 < line.size(); ++i) {
            // A backslash is dropped and the character after it taken as it is: in N="a\"b" the
            // value is a"b. The bound keeps the step from reaching the closing quote, so a
            // backslash right before that quote is kept as a plain character.
            if (line[i] == '\\' && i + 2 < line.size()) ++i;
            value += line[i];
        }
        return value;
    }
    return std::nullopt;
}

// The state of a single install: where the pass stands, and whether a stage folder has to be
// cleared. It holds references to the installer, its configuration and the runner, so all of them
// must outlive it. Steps return early through TRY, and the destructor does the clean-up for every
// way out.
class Install {
  public:
    Install(const DaemonInstaller& installer, CommandRunner& runner)
        : installer_(installer), c_(installer.config()), runner_(runner) {}

    // Clears the staged copies after success and failure alike. Until verifyTeam has set the flag
    // nothing is deleted, so a pass that ends earlier doesn't touch the stage folder. What the
    // finished steps installed is not undone.
    ~Install() {
        if (staging_) {
            std::error_code ignored;
            fs::remove_all(installer_.stageFolder(), ignored);
        }
    }

    brantel_engine::Result<std::optional<std::string>, ActivationFailure> run(
        const ActivationRequest& request, uint32_t sessionUid);

  private:
    using Ran = brantel_engine::Result<CommandResult, ActivationFailure>;

    void trace(const std::string& line) const {
        if (c_.trace) c_.trace(line);
    }

    Err<ActivationFailure> fail(std::string detail) {
        // The event takes a copy of the text, and only the next line moves it away; in the other
        // order the recorded reason could be empty.
        state_ = InstallState::next(state_, events::stepFailed{detail});
        return Err{installFailure(std::move(detail))};
    }

    void advance(const InstallState::Event& event) { state_ = InstallState::next(state_, event); }

    // One tool run: a time-out or a start failure fails the install; any status is returned.
    Ran tool(const CommandSpec& spec, double timeout,
             const std::optional<std::string>& input = std::nullopt) {
        // With input the runner feeds it to the command's standard input; without it the command
        // sees end of file at once. The time-out is tested separately from the start error,
        // because a stopped command still arrives as an ordinary result.
        auto r = runner_.run(spec, input, timeout);
        if (!r.ok())
            return fail("could not run " + lastComponent(spec.executable) + ": " + r.error().text);
        if (r->timedOut) return fail("timed out: " + lastComponent(spec.executable));
        return std::move(r).value();
    }

    CommandSpec systemctl(std::vector<std::string> args) const {
        return {c_.tools.path(HostTool::systemctl), std::move(args)};
    }

    brantel_engine::Result<void, ActivationFailure> verifyTeam(const std::string& payload,
                                                               const std::string& identifier);
    brantel_engine::Result<bool, ActivationFailure> alreadyCurrent(
        const std::vector<std::pair<std::string, std::string>>& pairs);
    brantel_engine::Result<bool, ActivationFailure> jobRunsInstalledDaemon();
    brantel_engine::Result<std::string, ActivationFailure> newSecret();
    brantel_engine::Result<void, ActivationFailure> loadJob();

    const DaemonInstaller& installer_;
    const DaemonInstaller::Config& c_;
    CommandRunner& runner_;
    InstallState::State state_ = states::installing{InstallState::Step::payload};
    bool staging_ = false;
};

// Copies one payload into the stage folder and checks that copy, so what was checked is what gets
// installed later, whatever happens to the source meanwhile. It runs once for each executable and
// both share the folder, so it must not empty the folder between calls.
brantel_engine::Result<void, ActivationFailure> Install::verifyTeam(const std::string& payload,
                                                                    const std::string& identifier) {
    const std::string stage = installer_.stageFolder();
    const std::string staged = stage + "/" + lastComponent(payload);
    // Set before the folder is made, so that a failure halfway through making it is cleaned up as
    // well.
    staging_ = true;
    if (auto why = makeFolders(stage)) return fail("staging: " + *why);
    // The folder is closed to other users before a copy goes in. makeFolders accepts a folder left
    // by an earlier pass, so its mode and owner can't be taken for granted.
    if (auto why = setPlace(stage, 0700)) return fail("staging: " + *why);
    std::error_code ec;
    // Clears a copy left by an interrupted pass, on which the exclusive create in copyNew would
    // fail. A missing file is no error here.
    fs::remove(staged, ec);
    if (ec) return fail("staging: " + staged + ": " + ec.message());
    if (auto why = copyNew(payload, staged)) return fail("staging: " + *why);
    if (auto why = setPlace(staged, 0600)) return fail("staging: " + *why);

    // All three parts must hold: a certificate chain that ends at Apple, the given identifier, and
    // the expected team in the signing certificate. A validly signed program of another team, or
    // another program of the same team, is therefore refused.
    const std::string requirement = "anchor apple generic and identifier \"" + identifier +
                                    "\" and certificate leaf[subject.OU] = \"" + c_.expectedTeam +
                                    "\"";
    const std::string codesign = c_.tools.path(HostTool::codesign);
    auto verified = TRY(tool({codesign, {"--verify", "--strict", "-R=" + requirement, staged}},
                             timeouts::codesign));
    if (verified.status != 0)
        return fail("engine payload failed signature verification (" + tail300(verified.output) +
                    ")");
    // codesign prints this description on standard error, so the search depends on the runner
    // merging both streams. The exit status isn't judged: without a TeamIdentifier line the team
    // stays unset, which never equals the expected one, and the payload is refused as signed by
    // 'nobody'.
    auto described = TRY(tool({codesign, {"-dv", "--verbose=4", staged}}, timeouts::codesign));
    std::optional<std::string> team;
    for (const auto& line : nonEmptyLines(described.output)) {
        if (line.rfind("TeamIdentifier=", 0) == 0) {
            team = trimBlanks(line.substr(15));
            break;
        }
    }
    if (team != c_.expectedTeam)
        return fail("engine payload signed by '" + team.value_or("nobody") + "', expected team " +
                    c_.expectedTeam + " \u2014 refusing to install it");
    return {};
}

// Whether the service runs, and runs the installed daemon: a process whose executable was
// replaced since it started is still the old engine.
brantel_engine::Result<bool, ActivationFailure> Install::jobRunsInstalledDaemon() {
    auto show = TRY(tool(systemctl(service::show(DaemonInstaller::kUnitName)),
                         timeouts::serviceStatus));
    if (show.status != 0) return false;
    const auto status = service::parse_show(show.output);
    if (!status.running || status.main_pid == 0) return false;
    std::error_code ec;
    // On Linux this link gets " (deleted)" appended once the file a process was started from is
    // unlinked. A daemon whose file was replaced that way no longer compares equal to the
    // installed path, even though a file exists there.
    auto exe = fs::read_symlink("/proc/" + std::to_string(status.main_pid) + "/exe", ec);
    return !ec && exe == installer_.installedDaemon();
}

// Answers true only if both installed files are regular files, the service runs the installed
// daemon, and each digest equals that of its staged copy. The tests that need no hashing come
// first. A plain mismatch or a failed status answers false and leads to a full install, whereas a
// tool that can't start or times out fails the install.
brantel_engine::Result<bool, ActivationFailure> Install::alreadyCurrent(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [staged, installed] : pairs)
        if (!isRegularFile(installed)) return false;
    if (!TRY(jobRunsInstalledDaemon())) return false;
    const std::string sha = c_.tools.path(HostTool::sha256sum);
    for (const auto& [staged, installed] : pairs) {
        auto ofStaged = TRY(tool({sha, {staged}}, timeouts::digest));
        auto ofInstalled = TRY(tool({sha, {installed}}, timeouts::digest));
        if (ofStaged.status != 0 || ofInstalled.status != 0) return false;
        if (firstField(ofStaged.output) != firstField(ofInstalled.output)) return false;
    }
    return true;
}

// The password is 32 random bytes written as 64 hexadecimal digits, so it needs no quoting on the
// keychain tool's input lines. Bytes come from the configured source if there is one, else from
// the crypto library; a draw of any other length fails the install instead of giving a shorter
// password.
brantel_engine::Result<std::string, ActivationFailure> Install::newSecret() {
    std::string bytes;
    if (c_.random) {
        auto drawn = c_.random(32);
        if (!drawn || drawn->size() != 32) return fail("no random bytes");
        bytes = std::move(*drawn);
    } else {
        std::array<uint8_t, 32> raw{};
        if (!brantel_engine::crypto::try_random_bytes(raw).ok()) return fail("no random bytes");
        bytes.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    }
    return DaemonInstaller::hex(bytes);
}

// Takes down what runs and starts the job from the unit file just written, so run() calls it last.
// On a first install there is nothing to stop, which is why those two results are dropped.
brantel_engine::Result<void, ActivationFailure> Install::loadJob() {
    const auto unit = DaemonInstaller::kUnitName;
    trace("load: bootout+bootstrap " + c_.label);
    // Stopping what runs now: its outcome is not judged.
    (void)runner_.run(systemctl(service::stop(unit)), timeouts::serviceStop);
    (void)runner_.run(systemctl(service::disable(unit)), timeouts::serviceStop);
    // The reload has to come first: until then systemd may work from the unit as it was before
    // this install.
    for (auto args : {service::reload(), service::enable(unit)}) {
        auto loaded = TRY(tool(systemctl(args), timeouts::serviceLoad));
        if (loaded.status != 0) return fail(tail300(loaded.output));
    }
    (void)TRY(tool(systemctl(service::restart(unit)), timeouts::serviceRestart));
    // The restart's exit status isn't looked at. The job gets a second to come up or fall over,
    // and the state shown after that decides.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto show = TRY(tool(systemctl(service::show(unit)), timeouts::serviceStatus));
    if (show.status != 0 || !service::parse_show(show.output).running)
        return fail("the engine job did not reach running state");
    return {};
}

// Walks the steps in a fixed order, and each one reports its end to the state machine, so a step
// that is added or moved here needs the same change there. The result holds the password the
// daemon is to use, or nothing if there was none to give. A failed step leaves the earlier ones in
// place, and a new pass starts again from the top.
brantel_engine::Result<std::optional<std::string>, ActivationFailure> Install::run(
    const ActivationRequest& request, uint32_t sessionUid) {
    trace("install: begin");
    // A request without an app bundle is no failure: it succeeds without a password and changes
    // nothing.
    if (!request.appBundlePath) return std::optional<std::string>{};

    // Payload: the daemon and the keychain tool it reads its password with.
    const std::string resources = *request.appBundlePath + "/Contents/Resources/";
    const std::string payload = resources + "brantel-daemon";
    const std::string keychainPayload = resources + "brantel-security";
    if (!isRegularFile(payload) || !isRegularFile(keychainPayload)) {
        // This path reports its own event, so it builds the error directly; fail() would add a
        // second event for the same end.
        advance(events::refusedNoPayload{});
        return Err{installFailure("no engine payload inside " + *request.appBundlePath)};
    }
    trace("install: payload at " + payload);
    advance(events::stepSucceeded{});

    // Prefix.
    auto prefixFailure = makeFolders(c_.prefix);
    if (!prefixFailure) prefixFailure = setPlace(c_.prefix, 0755);
    if (prefixFailure) {
        trace("install FAIL prefix: " + *prefixFailure);
        return fail("install prefix: " + *prefixFailure);
    }
    trace("install: prefix ready");
    advance(events::stepSucceeded{});

    // Team check of both executables on staged copies, which are what gets installed.
    TRY(verifyTeam(payload, "brantel-daemon"));
    TRY(verifyTeam(keychainPayload, "brantel-security"));
    trace("install: team verified (strict verify on the staged copy)");
    advance(events::stepSucceeded{});

    const std::string stagedDaemon = installer_.stageFolder() + "/brantel-daemon";
    const std::string stagedTool = installer_.stageFolder() + "/brantel-security";
    const std::string keychainTool = installer_.installedKeychainTool();
    // The staged copies are what was verified and what gets installed; the caller's paths are
    // not read again.
    const bool current = TRY(
        alreadyCurrent({{stagedDaemon, installer_.installedDaemon()}, {stagedTool, keychainTool}}));
    advance(events::currency{current ? InstallState::Currency::current
                                     : InstallState::Currency::differs});
    if (current) {
        trace("install: already current");
        // No new password is made here, since the running daemon goes on using the stored one. The
        // unit, log and rotation entry are left as they are too. If the stored password can't be
        // read, the result is empty but still a success.
        return installer_.storedSecret(request.user, runner_);
    }

    // Binary.
    for (const auto& [staged, installed] : {std::pair{stagedDaemon, installer_.installedDaemon()},
                                            std::pair{stagedTool, keychainTool}}) {
        auto placed = TRY(tool({c_.tools.path(HostTool::install),
                                {"-m", "0755", "-o", "root", "-g", "root", staged, installed}},
                               timeouts::install));
        if (placed.status != 0) {
            trace("install FAIL binary: " + tail300(placed.output));
            return fail(tail300(placed.output));
        }
    }
    trace("install: binary placed");
    advance(events::stepSucceeded{});

    // Data root: the daemon keeps it 0750; made so here too, so no local user can list the
    // share tree before its first start.
    auto rootFailure = makeFolders(fs::path(c_.dataRoot) / "volumes");
    if (!rootFailure) rootFailure = makeFolders(fs::path(c_.dataRoot) / "r2");
    if (!rootFailure) rootFailure = setPlace(c_.dataRoot, 0750);
    if (rootFailure) {
        trace("install FAIL data root: " + *rootFailure);
        return fail("data root: " + *rootFailure);
    }
    trace("install: data root ready");
    advance(events::stepSucceeded{});

    // Secret, on the keychain tool's standard input only; the generic row first.
    const std::string secret = TRY(newSecret());
    auto generic =
        TRY(tool({keychainTool, {"-i"}}, timeouts::keychain,
                 keychain::add_generic_line(request.user, c_.label, secret, c_.systemKeychain)));
    if (generic.status != 0) {
        trace("install FAIL keychain generic: " + tail300(generic.output, secret));
        return fail("keychain: " + tail300(generic.output, secret));
    }
    trace("install: generic row stored");
    auto internet = TRY(tool({keychainTool, {"-i"}}, timeouts::keychain,
                             keychain::add_internet_line(request.user, c_.host, kInternetProtocol,
                                                         secret, c_.systemKeychain)));
    if (internet.status != 0) {
        trace("install FAIL keychain internet: " + tail300(internet.output, secret));
        return fail("keychain: " + tail300(internet.output, secret));
    }
    trace("install: internet row stored");
    trace("install: secret stored for " + request.user);
    advance(events::stepSucceeded{});

    // Service unit and its environment file.
    auto unit = DaemonInstaller::plist(c_, request.user, accountName(sessionUid));
    auto written = brantel_platform::service_unit::write(unit, c_.unitDir);
    if (!written.ok()) {
        trace("install FAIL launchd job: " + written.error().text);
        return fail("launchd job: " + written.error().text);
    }
    trace("install: job plist written");
    advance(events::stepSucceeded{});

    // Log.
    auto logFailure = makeFolders(fs::path(c_.logPath).parent_path());
    if (!logFailure) {
        // Opened to append and without truncation, so a log from an earlier install keeps its
        // lines. The mode given here applies only to a new file and is narrowed by the umask,
        // hence the setPlace call after it.
        int fd = ::open(c_.logPath.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
        if (fd < 0)
            logFailure = c_.logPath + ": " + osText(errno);
        else
            ::close(fd);
    }
    if (!logFailure) logFailure = setPlace(c_.logPath, 0640);
    if (logFailure) return fail("log: " + *logFailure);
    trace("install: log ready");
    advance(events::stepSucceeded{});

    // Rotation entry.
    auto rotationFailure = makeFolders(fs::path(c_.rotationPath).parent_path());
    if (!rotationFailure) {
        brantel_platform::durable_file::WriteOptions options;
        options.mode = 0644;
        // Only root may give a file to root, so in a run without root rights the owner is left
        // alone.
        if (::geteuid() == 0) options.owner = brantel_platform::durable_file::Owner{0, 0};
        auto entry = brantel_platform::durable_file::write(
            c_.rotationPath, DaemonInstaller::rotationEntry(c_), options);
        if (!entry.ok()) rotationFailure = c_.rotationPath + ": " + entry.error().text();
    }
    if (rotationFailure) return fail("rotation: " + *rotationFailure);
    trace("install: newsyslog written");
    advance(events::stepSucceeded{});

    TRY(loadJob());
    trace("install: job loaded");
    advance(events::stepSucceeded{});

    trace("install: done");
    return std::optional<std::string>{secret};
}

}  // namespace

// Reads the port after the last colon, so a bracketed IPv6 address works too: "[::1]:8445" gives
// 8445. There is no port if the colon is missing, nothing follows it, other characters follow the
// digits ("80a"), or the number is 0 or above 65535.
std::optional<uint16_t> DaemonInstaller::servedPort() const {
    const std::string& address = config_.listenAddress;
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string_view digits = std::string_view(address).substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(port);
}

// Asks the installed keychain tool for the generic row and takes the last non-empty line, as the
// merged output may carry messages ahead of the password. Every kind of failure gives the same
// empty answer.
std::optional<std::string> DaemonInstaller::storedSecret(const std::string& user,
                                                         CommandRunner& runner) const {
    auto found =
        runner.run({installedKeychainTool(),
                    keychain::find_generic_args(user, config_.label, config_.systemKeychain)},
                   timeouts::keychain);
    if (!found.ok() || found->timedOut || found->status != 0) return std::nullopt;
    auto lines = nonEmptyLines(found->output);
    if (lines.empty()) return std::nullopt;
    return lines.back();
}

std::string DaemonInstaller::unitPath() const {
    return config_.unitDir + "/" + std::string(kUnitName);
}

std::string DaemonInstaller::hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes are read as unsigned: a plain char may be negative from 0x80 on, and its shifted
    // value would index before the table. The byte 0xa7 becomes "a7".
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

brantel_platform::service_unit::UnitSettings DaemonInstaller::plist(
    const Config& config, const std::string& user, const std::string& desktopUser) {
    brantel_platform::service_unit::UnitSettings unit;
    // Has to be the same path as installedDaemon(), which the running process is compared with;
    // otherwise no later install would find itself current.
    unit.executable = config.prefix + "/brantel-daemon";
    unit.environment_file = config.environmentFile;
    unit.log_path = config.logPath;
    unit.daemon.listen = config.listenAddress;
    unit.daemon.control_addr = config.controlAddress;
    unit.daemon.data_root = config.dataRoot;
    unit.daemon.smb_user = user;
    unit.daemon.desktop_user = desktopUser;
    return unit;
}

// Only builds the text; run() writes it. The three settings for the compressor belong together:
// another compressor needs its matching unpacker and suffix.
std::string DaemonInstaller::rotationEntry(const Config& config) {
    return "# Brantel daemon log: rotated by logrotate once it reaches 1024 KB, three old copies\n"
           "# kept, compressed with bzip2. The daemon keeps the log open, so the copy is taken "
           "and\n"
           "# the log truncated in place. Written by the setup helper when it installs the "
           "engine.\n" +
           config.logPath +
           " {\n"
           "    su root root\n"
           "    rotate 3\n"
           "    size 1024k\n"
           "    compress\n"
           "    compresscmd /usr/bin/bzip2\n"
           "    uncompresscmd /usr/bin/bunzip2\n"
           "    compressext .bz2\n"
           "    copytruncate\n"
           "    missingok\n"
           "    notifempty\n"
           "}\n";
}

brantel_engine::Result<std::optional<std::string>, ActivationFailure> DaemonInstaller::install(
    const ActivationRequest& request, CommandRunner& runner, uint32_t sessionUid) const {
    Install flow(*this, runner);
    return flow.run(request, sessionUid);
}

// Builds the list without touching the host, and the order of its entries matters. The service is
// stopped and disabled while its unit file still exists, and the reload follows once the unit
// files are gone. The data root and the log are not named, so they stay unless they lie inside a
// folder that is removed.
DaemonInstaller::RemovalPlan DaemonInstaller::removalPlan(const std::optional<std::string>& account,
                                                          bool helperIsOurs) const {
    const std::string systemctl = config_.tools.path(HostTool::systemctl);
    const std::string unit(kUnitName);
    RemovalPlan plan;
    auto command = [&](std::string exe, std::vector<std::string> args) {
        plan.actions.push_back(RemovalPlan::Command{{std::move(exe), std::move(args)}});
    };
    auto remove = [&](std::string path) { plan.actions.push_back(RemovalPlan::Remove{path}); };

    command(systemctl, service::stop(unit));
    command(systemctl, service::disable(unit));
    remove(unitPath());
    remove(config_.environmentFile);
    // The keychain tool lives in the prefix: the rows go before it does.
    if (account && !account->empty()) {
        command(installedKeychainTool(),
                keychain::delete_generic_args(*account, config_.label, config_.systemKeychain));
        command(installedKeychainTool(),
                keychain::delete_internet_args(*account, config_.host, config_.systemKeychain));
    }
    remove(config_.prefix);
    remove(config_.rotationPath);
    // The helper's job is its socket unit beside its service unit; its folder holds the helper
    // with its tools.
    const std::string helperService = lastComponent(config_.helperUnitPath);
    // The socket unit shares the service's base name: "/a/b/h.service" gives "h.service" and from
    // it "h.socket". The folder taken below keeps its trailing slash, "/a/b/", so the names can be
    // appended directly.
    const std::string socket = helperService.substr(0, helperService.rfind('.')) + ".socket";
    if (helperIsOurs) {
        const std::string unitFolder =
            config_.helperUnitPath.substr(0, config_.helperUnitPath.size() - helperService.size());
        remove(unitFolder + socket);
        remove(config_.helperUnitPath);
        remove(config_.polkitActionPath);
        remove(config_.helperBinaryPath.substr(0, config_.helperBinaryPath.rfind('/')));
    } else {
        remove(config_.helperBinaryPath);
    }
    command(systemctl, service::reload());
    if (helperIsOurs) {
        // Last, and without waiting: stopping the helper ends the process that runs this
        // removal, which still has its reply to send.
        command(systemctl, service::stop_no_block(socket));
        // The socket is stopped before its service, as a connection arriving in between could make
        // systemd start the helper again.
        command(systemctl, service::stop_no_block(helperService));
    }
    return plan;
}

void DaemonInstaller::removeComponents(CommandRunner& runner) const {
    // The account has to be read before the plan runs, because the plan deletes this file. Without
    // the file or the entry, the keychain rows are not part of the plan.
    auto environment = brantel_platform::durable_file::read_no_follow(config_.environmentFile);
    std::optional<std::string> account;
    if (environment) account = environmentValue(*environment, "BRANTEL_USER");

    bool helperIsOurs = false;
    if (auto unit = brantel_platform::durable_file::read_no_follow(config_.helperUnitPath)) {
        // The whole trimmed line must match, so a label that merely begins with ours doesn't
        // count. If the unit file can't be read, the helper is taken as not ours.
        const std::string wanted = std::string(kHelperLabelKey) + config_.helperLabel;
        for (const auto& line : nonEmptyLines(*unit))
            if (trimBlanks(line) == wanted) helperIsOurs = true;
    }

    // Results are dropped on purpose of the loop's form: an entry that fails, such as a file
    // already gone, doesn't keep the later ones from running.
    for (const auto& action : removalPlan(account, helperIsOurs).actions) {
        if (auto* c = std::get_if<RemovalPlan::Command>(&action)) {
            (void)runner.run(c->spec, timeouts::keychain);
        } else if (auto* r = std::get_if<RemovalPlan::Remove>(&action)) {
            std::error_code ignored;
            fs::remove_all(r->path, ignored);  // removes a link itself, never what it names
        }
    }
}

}  // namespace BrantelActivation
