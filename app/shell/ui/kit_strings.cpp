#include "app/shell/ui/kit_strings.hpp"

#include <array>

#include "app/runtime/strings.hpp"

namespace Brantel {
namespace {

constexpr std::array<BrantelKit::Strings::Entry, 15> kKitTable{{
    // Pill titles, keyed by their own English.
    {"Up to date", "Up to date"},
    {"Backing up", "Backing up"},
    {"Backup failed", "Backup failed"},
    {"Not connected", "Not connected"},
    // Reading labels, keyed by their own English.
    {"Last backup", "Last backup"},
    {"Size", "Size"},
    {"Storage", "Storage"},
    {"Space used", "Space used"},
    {"components.backup-progress", "Backup progress"},
    {"dest.cancel", "Cancel"},
    {"dest.stop-using-it", "Stop using it"},
    {"dest.used-no-budget", "{0} used"},
    {"dest.used-of-budget", "{0} used of {1} budget"},
    // The daemon has not learned the usage yet (it sends no figure).
    {"dest.usage-unknown", "Usage not known yet"},
    {"dest.usage-unknown-of-budget", "Usage not known yet · {0} budget"},
}};

}  // namespace

BrantelKit::Strings::Table kitStringTable() {
    return kKitTable;
}

QString kitText(std::string_view key) {
    return BrantelRuntime::localized(kKitTable, key);
}

QString kitText(std::string_view key, std::initializer_list<std::string_view> values) {
    return BrantelRuntime::formatted(kKitTable, key, values);
}

}  // namespace Brantel
