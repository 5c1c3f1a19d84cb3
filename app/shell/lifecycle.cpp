/*
 * Remembers the welcome window's dismissal as the mere presence of an empty marker file, looked up
 * afresh for each question. Every marker path is built through directory(), so even a query first
 * ensures the folder.
 */
#include "app/shell/lifecycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "app/runtime/state_folder.hpp"

namespace Brantel::Lifecycle {
namespace {

std::function<bool()>& showingProbe() {
    static std::function<bool()> probe;
    return probe;
}

std::filesystem::path marker() {
    return directory() / kWelcomeMarker;
}

}  // namespace

std::filesystem::path directory() {
    const char* store = std::getenv("APP_STORE");
    const std::filesystem::path folder = (store != nullptr && *store != '\0')
                                             ? std::filesystem::path(store)
                                             : BrantelRuntime::defaultStateFolder();
    BrantelRuntime::ensurePrivateFolder(folder);
    return folder;
}

bool welcomeDismissed() {
    std::error_code ec;
    // With the error_code overload a failed lookup reads as not dismissed instead of throwing.
    return std::filesystem::exists(marker(), ec);
}

void recordWelcomeDismissed() {
    const auto path = marker();
    // O_EXCL makes the open fail on an existing marker, leaving it untouched.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

WelcomeLatch welcomeLatch() {
    // An open window outranks the marker, so showing is answered even after a recorded dismissal.
    if (showingProbe() && showingProbe()()) return WelcomeLatch::showing;
    return welcomeDismissed() ? WelcomeLatch::dismissed : WelcomeLatch::unseen;
}

void resetForTesting() {
    std::error_code ec;
    std::filesystem::remove(marker(), ec);
}

void setWelcomeShowingProbe(std::function<bool()> probe) {
    showingProbe() = std::move(probe);
}

}  // namespace Brantel::Lifecycle
