// com.brantel.helper: the privileged setup helper. Started by the service manager for the first
// connection to its socket (socket activation), it admits only the application signed by its own
// team, serves root and the account the installation belongs to (another account only when
// polkit authorizes it), one call per connection, and ends one idle window after the last
// connection closed. "--self-check" prints what it is signed as; "--netfs-seed" is the session
// seed mount's child.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/activation/activation_engine.hpp"
#include "app/activation/code_signing.hpp"
#include "app/activation/command_runner.hpp"
#include "app/activation/daemon_installer.hpp"
#include "app/activation/embedded_info.hpp"
#include "app/activation/helper_listener.hpp"
#include "app/activation/helper_owner.hpp"
#include "app/activation/helper_service.hpp"
#include "app/activation/helper_settings.hpp"
#include "app/activation/seed_mount.hpp"
#include "app/helper/helper_info.hpp"
#include "platform/helper_ipc.hpp"

namespace {

using namespace BrantelActivation;
namespace ipc = brantel_platform::helper_ipc;

static_assert(HelperInfo::kBundleVersion == ActivationConstants::helperBundleVersion,
              "the helper's information list and the shared constants name different versions");

void logLine(const std::string& text) {
    std::string line = text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The trace file: the daemon's log when it exists, else the helper's own fallback file when it
// is a regular file of root's on a road of folders that nobody else can write; else none.
int openTraceFile(const HelperSettings& settings) {
    auto rootOnly = [](const struct stat& st) {
        return st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
    };
    auto open = [&](const std::string& path) {
        if (notRootsAlone(std::filesystem::path(path).parent_path())) return -1;
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return -1;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !rootOnly(st)) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    int fd = open(settings.installer.logPath);
    if (fd < 0) fd = open(settings.helper.traceFallback);
    return fd;
}

std::string isoNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

int child(const std::vector<std::string>& args) {
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    ProcessRunner runner;
    SeedMountContext context;
    context.runner = &runner;
    // A test mounter only for a child that runs as an ordinary user (it can only mount as that
    // user); root never takes a tool path from its environment.
    if (::geteuid() != 0)
        if (const char* mounter = std::getenv("BRANTEL_TEST_MOUNTER"); mounter && *mounter == '/')
            context.tools.setPath(HostTool::mountCifs, mounter);
    return NetFSSeedMount::runChild(args, input, context);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    EmbeddedInfo::install(HelperInfo::kInformationList);

    // Settings are honoured only as root (they steer what root runs).
    const bool root = ::geteuid() == 0;
    HelperSettings settings;
    if (root) {
        auto loaded = HelperSettings::load();
        if (!loaded.ok()) {
            logLine("brantel-helper: refusing to start: " + loaded.error().text);
            return 78;
        }
        settings = std::move(loaded).value();
    }
    const std::string trustDir = root ? settings.helper.trustDir : CodeSigningRequirements::userTrustDir();

    // 1. Signed with a team, or nothing at all.
    auto team = CodeSigningRequirements::ownTeamIdentifier(trustDir);
    auto callerRequirement = team.ok() ? CodeSigningRequirements::caller(*team)
                                       : brantel_engine::Result<std::string, CodeSigningRequirements::RequirementError>(
                                             brantel_engine::Err{team.error()});
    if (!callerRequirement.ok()) {
        logLine("brantel-helper: refusing to start: this binary is not signed with a team identifier (" +
            std::string(callerRequirement.error().caseName()) + ")");
        return 78;
    }

    // 2. The session seed mount's child.
    if (NetFSSeedMount::isChildMode(args)) return child(args);

    // 3. What this binary is.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "--self-check") continue;
        std::cout << "team=" << *team << "\n"
                  << "caller-requirement=" << *callerRequirement << "\n"
                  << "protocol=" << ActivationConstants::protocolVersion << "\n"
                  << "build=" << embeddedBundleVersion() << "\n"
                  << std::flush;
        return 0;
    }

    // 4. Root only from here.
    if (!root) {
        logLine("brantel-helper: refusing to start: not running as root");
        return 77;
    }
    // Whose setup this is must be root's word alone: whoever may change the record's folder may
    // remove the record and claim the setup.
    if (auto why = notRootsAlone(std::filesystem::path(settings.helper.ownerFile).parent_path())) {
        logLine("brantel-helper: refusing to start: the owner record " + settings.helper.ownerFile +
                " lies where others than root can change it: " + *why);
        return 78;
    }

    // Termination signals are taken by the main thread alone, so a reply in flight is finished.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);  // the idle exit
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // 5. The engine.
    auto runner = std::make_shared<ProcessRunner>(settings.toolEnvironment);
    auto engine = std::make_shared<ActivationEngine>(runner, ActivationEngine::Config::helper(settings, runner));

    // 6. and 7. The installer with the trace writer and its file.
    const int traceFd = openTraceFile(settings);
    auto traceMutex = std::make_shared<std::mutex>();
    DaemonInstaller::Config installerConfig(settings);
    installerConfig.trace = [traceFd, traceMutex](const std::string& line) {
        if (traceFd < 0) return;
        const std::string text = isoNow() + " helper " + line + "\n";
        std::lock_guard lock(*traceMutex);
        (void)!::write(traceFd, text.data(), text.size());
    };
    auto installer = std::make_shared<DaemonInstaller>(installerConfig);

    // 8. The service.
    BrantelHelperService service(BrantelHelperService::fromParts(engine, installer, runner),
                                 std::nullopt, logLine);

    // 9. The idle exit, armed at start too.
    // The exit goes through the main thread, which stops accepting and lets a connection that
    // was accepted meanwhile finish its call; one still waiting in the socket's queue is the
    // next helper's (socket activation).
    auto idle = HelperIdleExit::make(settings.helper.idleWindow, HelperIdleExit::onTimerThread, [] {
        logLine("brantel-helper: idle, exiting");
        ::kill(::getpid(), SIGUSR1);
    });

    // 10. and 11. The listener: systemd's socket, or one bound here.
    std::optional<ipc::Fd> socket = ipc::listen_from_service_manager();
    if (!socket) {
        auto bound = ipc::listen_at(settings.helper.socketPath);
        if (!bound.ok()) {
            logLine("brantel-helper: cannot listen: " + bound.error().text);
            return 1;
        }
        socket = std::move(bound).value();
    }
    HelperListener::Config listenerConfig;
    listenerConfig.callerRequirement = *callerRequirement;
    listenerConfig.trustDir = trustDir;
    listenerConfig.log = logLine;
    listenerConfig.ownerFile = settings.helper.ownerFile;
    listenerConfig.authority = [runner, pkcheck = settings.tools.path(HostTool::pkcheck)](
                                   const Authority::Subject& subject, bool prompt) {
        return Authority::ask(*runner, pkcheck, subject, prompt);
    };
    auto listener = std::make_unique<HelperListener>(std::move(*socket), service, idle, listenerConfig);

    // 12.
    logLine("brantel-helper: listening as " + std::string(ActivationConstants::helperLabel) +
        ", accepting only " + *callerRequirement);

    // 13. Serve until idle or told to stop.
    idle->armAtStart();
    std::thread accepting([&] { listener->serve(); });
    int received = 0;
    sigwait(&signals, &received);
    listener->stop();
    accepting.join();
    listener->waitForCalls(std::chrono::seconds(25));
    std::_Exit(0);
}
