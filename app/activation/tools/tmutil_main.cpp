// brantel-tmutil: Time Machine's destination listing on this system. "destinationinfo" prints
// one block per destination entry of the preferences ("ID : ", "Kind : Network", "URL : ") and
// exits 0; a file that cannot be read exits 1 with a message. It only reads. As root it takes the
// file's place from the helper settings; as anyone else from BRANTEL_TM_PREFERENCES or the
// default place.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "app/activation/helper_settings.hpp"
#include "platform/destination_registry.hpp"

namespace registry = brantel_platform::destination_registry;

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) != "destinationinfo") {
        std::cerr << "usage: brantel-tmutil destinationinfo\n";
        return 2;
    }
    std::string path(registry::kDefaultPath);
    if (::geteuid() == 0) {
        auto settings = BrantelActivation::HelperSettings::load();
        if (!settings.ok()) {
            std::cerr << "brantel-tmutil: " << settings.error().text << "\n";
            return 1;
        }
        path = settings->timeMachinePreferencesPath.string();
    } else if (const char* named = std::getenv(registry::kPathVariable); named && *named) {
        path = named;
    }
    auto entries = registry::list(path);
    if (!entries.ok()) {
        std::cerr << "brantel-tmutil: the Time Machine preferences cannot be read: "
                  << entries.error().text << "\n";
        return 1;
    }
    std::cout << registry::listing(*entries);
    return 0;
}
