// A test driver of the activation engine with this system's real parts: the command runner, the
// helper settings (BRANTEL_HELPER_CONFIG, root-checked) and everything they name. Peer tests run
// it as root against a running daemon.
//
//   brantel-activation-driver activate --port P --share S --user U --session-uid N [--secret-stdin]
//       prints "progress: STEP" before each step and "reply: JSON" at the end; exit 0 when the
//       activation succeeded, 1 when it failed, 2 for a usage error
//   brantel-activation-driver release | registered --port P --share S --user U
//   brantel-activation-driver --netfs-seed URL MOUNTPOINT USER   (the seed-mount child; the
//       secret on standard input; BRANTEL_TEST_MOUNTER names the mounter, STANDIN_* variables
//       are passed on to it)
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "app/activation/activation_engine.hpp"
#include "app/activation/seed_mount.hpp"

extern char** environ;

namespace {

using namespace BrantelActivation;

int usage() {
    std::cerr << "usage: brantel-activation-driver activate|release|registered --port P --share S "
                 "--user U [--session-uid N] [--secret-stdin]\n";
    return 2;
}

int child(const std::vector<std::string>& args) {
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    std::map<std::string, std::string> passed;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (entry.rfind("STANDIN_", 0) == 0 && eq != std::string::npos)
            passed[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ProcessRunner runner(passed);
    SeedMountContext context;
    context.runner = &runner;
    if (const char* mounter = std::getenv("BRANTEL_TEST_MOUNTER"); mounter && *mounter)
        context.tools.setPath(HostTool::mountCifs, mounter);
    return NetFSSeedMount::runChild(args, input, context);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (NetFSSeedMount::isChildMode(args)) return child(args);
    if (args.size() < 2) return usage();
    const std::string verb = args[1];

    ActivationRequest request;
    uint32_t sessionUID = 0;
    bool secretOnStdin = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const auto& a = args[i];
        auto value = [&]() -> std::string {
            return i + 1 < args.size() ? args[++i] : std::string();
        };
        if (a == "--port")
            request.port = std::atoll(value().c_str());
        else if (a == "--share")
            request.share = value();
        else if (a == "--user")
            request.user = value();
        else if (a == "--session-uid")
            sessionUID = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
        else if (a == "--secret-stdin")
            secretOnStdin = true;
        else
            return usage();
    }
    if (secretOnStdin) {
        std::string line;
        std::getline(std::cin, line);
        request.secret = line;
    }

    auto settings = HelperSettings::load();
    if (!settings.ok()) {
        std::cerr << "brantel-activation-driver: " << settings.error().text << "\n";
        return 1;
    }
    auto runner = std::make_shared<ProcessRunner>(settings->toolEnvironment);
    ActivationEngine engine(runner, ActivationEngine::Config::helper(*settings, runner));

    if (verb == "release") {
        engine.release();
        return 0;
    }
    if (verb == "registered") {
        std::cout << (engine.isRegistered(request) ? "registered" : "not registered") << "\n";
        return 0;
    }
    if (verb != "activate") return usage();
    auto result = engine.activate(request, sessionUID, [](ActivationStep step) {
        std::cout << "progress: " << rawValue(step) << std::endl;
    });
    const ActivationReply reply =
        result.ok() ? ActivationReply(*result) : ActivationReply(result.error());
    std::cout << "reply: " << encode(reply) << std::endl;
    return result.ok() ? 0 : 1;
}
