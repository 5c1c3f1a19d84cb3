// The state lock: flock(2) on "connect.lock". A flock belongs to the open file, so two opens of
// the lock file exclude each other also inside one process; that is why an exclusive section
// inside a running batch must not open the file again (it would wait for its own batch forever).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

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
    const std::filesystem::path dir = folder.value_or(stateDir());
    if (auto made = brantel_platform::app_folders::ensure_private_folder(dir); !made.ok())
        return brantel_engine::Err{StateError{StateError::Kind::folder, made.error()}};
    LockHold hold;
    hold.fd_ = TRY(openAndLock(dir));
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
    : fd_(other.fd_), batch_(other.batch_), counted_(other.counted_) {
    other.fd_ = -1;
    other.batch_ = false;
    other.counted_ = false;
}

ConnectState::LockHold::~LockHold() {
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
