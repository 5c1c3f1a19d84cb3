// brantel-install-probe: runs the daemon installer the way the setup helper does, for the peer
// tests: the helper settings from BRANTEL_HELPER_CONFIG (refused unless root owns the file and
// every folder above it), the process runner with the settings' tool environment.
//   brantel-install-probe install PORT SHARE USER BUNDLE SESSION_UID
//       trace lines on standard error ("trace: ..."), the secret on standard output; exit 0,
//       or "failure: KIND: DETAIL" on standard error and exit 1
//   brantel-install-probe remove
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/activation/daemon_installer.hpp"

using namespace BrantelActivation;

int main(int argc, char** argv) {
    auto settings = HelperSettings::load();
    if (!settings.ok()) {
        std::cerr << "brantel-install-probe: " << settings.error().text << "\n";
        return 78;
    }
    DaemonInstaller::Config config(*settings);
    config.trace = [](const std::string& line) { std::cerr << "trace: " << line << "\n"; };
    const DaemonInstaller installer(config);
    ProcessRunner runner(settings->toolEnvironment);

    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "install" && argc == 7) {
        ActivationRequest request;
        request.port = std::atoll(argv[2]);
        request.share = argv[3];
        request.user = argv[4];
        request.appBundlePath = argv[5];
        auto valid = request.validated();
        if (!valid.ok()) {
            std::cerr << "failure: invalidRequest: " << valid.error().detail << "\n";
            return 1;
        }
        auto secret = installer.install(request, runner,
                                        static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10)));
        if (!secret.ok()) {
            std::cerr << "failure: " << rawValue(secret.error().kind) << ": "
                      << secret.error().detail << "\n";
            return 1;
        }
        std::cout << secret->value_or("") << "\n";
        return 0;
    }
    if (verb == "remove" && argc == 2) {
        installer.removeComponents(runner);
        return 0;
    }
    std::cerr << "usage: brantel-install-probe install PORT SHARE USER BUNDLE SESSION_UID\n"
                 "       brantel-install-probe remove\n";
    return 2;
}
