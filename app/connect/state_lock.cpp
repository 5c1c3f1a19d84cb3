// The state lock: flock(2) on "connect.lock". A flock belongs to the open file, so two opens of
// the lock file exclude each other also inside one process; that is why an exclusive section
// inside a running batch, or inside a section of the same thread, must not open the file again
// (it would wait for its own lock forever).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "app/connect/connect_state.hpp"
#include "platform/app/app_folders.hpp"

namespace ConnectKit {
namespace {

constexpr const char* kLockName = "connect.lock";

// The batches of this process that hold the lock (0 or 1), read by every exclusive section.
struct BatchDepth {
    std::mutex lock;
    int current = 0;
};

BatchDepth& batchDepth() {
    static BatchDepth depth;
    return depth;
}

// Batches of one process run one after another; a batch begun inside a running batch of the same
// thread joins it instead of waiting for itself.
std::mutex& batchMutex() {
    static std::mutex m;
    return m;
}
thread_local bool threadRunsBatch = false;

// The folders whose lock the calling thread holds through a section, innermost last.
thread_local std::vector<std::filesystem::path> sectionFolders;

bool sectionHeldHere(const std::filesystem::path& folder) {
    return std::find(sectionFolders.begin(), sectionFolders.end(), folder) != sectionFolders.end();
}

void addDepth(int delta) {
    std::lock_guard guard(batchDepth().lock);
    batchDepth().current += delta;
}

// Opens the lock file (close-on-exec, so no started program inherits the lock) and waits for the
// exclusive lock, asking again after a signal. Gives the descriptor, or the failure.
brantel_engine::Result<int, StateError> openAndLock(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / kLockName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return brantel_engine::Err{StateError{StateError::Kind::openLock, errno}};
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        return brantel_engine::Err{StateError{StateError::Kind::lock, e}};
    }
    return fd;
}

}  // namespace

bool ConnectState::batchRunning() {
    std::lock_guard guard(batchDepth().lock);
    return batchDepth().current >= 1;
}

brantel_engine::Result<ConnectState::LockHold, StateError> ConnectState::LockHold::acquire(
    const std::optional<std::filesystem::path>& folder) {
    const std::filesystem::path dir = folder.value_or(stateDir()).lexically_normal();
    LockHold hold;
    if (sectionHeldHere(dir)) return hold;  // nested in a section of this thread
    if (batchRunning()) {
        // The batch holds the lock for the process: nothing is made or opened. Sections nested in
        // this one join it too, even when the batch ends meanwhile, so none of them waits for the
        // lock while an outer section of its thread holds what a new batch may wait for.
        hold.section_ = true;
        hold.folder_ = dir;
        sectionFolders.push_back(dir);
        return hold;
    }
    if (auto made = brantel_platform::app_folders::ensure_private_folder(dir); !made.ok())
        return brantel_engine::Err{StateError{StateError::Kind::folder, made.error()}};
    hold.fd_ = TRY(openAndLock(dir));
    hold.section_ = true;
    hold.folder_ = dir;
    sectionFolders.push_back(dir);
    return hold;
}

ConnectState::LockHold ConnectState::LockHold::beginBatch(
    const std::optional<std::filesystem::path>& folder) {
    LockHold hold;
    if (threadRunsBatch) return hold;  // joins the batch this thread already runs
    batchMutex().lock();
    threadRunsBatch = true;
    hold.batch_ = true;
    const std::filesystem::path dir = folder.value_or(stateDir());
    (void)brantel_platform::app_folders::ensure_private_folder(dir);  // a failure shows at open
    if (auto fd = openAndLock(dir); fd.ok()) {
        hold.fd_ = fd.value();
        addDepth(1);
        hold.counted_ = true;
    }
    return hold;
}

ConnectState::LockHold::LockHold(LockHold&& other) noexcept
    : fd_(other.fd_),
      batch_(other.batch_),
      counted_(other.counted_),
      section_(other.section_),
      folder_(std::move(other.folder_)) {
    other.fd_ = -1;
    other.batch_ = false;
    other.counted_ = false;
    other.section_ = false;
}

ConnectState::LockHold::~LockHold() {
    if (section_) {
        const auto it = std::find(sectionFolders.rbegin(), sectionFolders.rend(), folder_);
        if (it != sectionFolders.rend()) sectionFolders.erase(std::next(it).base());
    }
    if (counted_) addDepth(-1);
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    if (batch_) {
        threadRunsBatch = false;
        batchMutex().unlock();
    }
}

}  // namespace ConnectKit
