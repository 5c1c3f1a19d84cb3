/*
 * Settles which launch is the instance with a file lock and carries one line from a later launch
 * to it over a Unix stream socket. On the instance's side the listening notifier drives acceptOne
 * from the event loop; that checks the peer's user id and passes the connection to serve, which
 * gathers bytes up to a line break, acknowledges them and emits received. The sending side blocks
 * instead, and reports each failure, a missing reply included, as no instance.
 */
#include "platform/desktop/instance_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace brantel_platform {
namespace {

bool socketAddress(const std::filesystem::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    // The terminating NUL must fit too: with Linux's 108-byte sun_path, a path of 107 bytes passes
    // and one of 108 is refused.
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

}  // namespace

std::optional<InstanceLock> InstanceLock::tryAcquire(const std::filesystem::path& folder) {
    const auto path = folder / kInstanceLock;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;
    // The kernel drops this lock when the last descriptor of the open file closes, so a crashed
    // instance leaves none behind; the file itself stays and means nothing. Close-on-exec keeps a
    // started program from holding the lock on.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
    // A moved-from lock holds -1, so only the final owner closes the descriptor, which releases
    // the lock.
    if (fd_ >= 0) ::close(fd_);
}

SendOutcome sendToInstance(const std::filesystem::path& folder, std::string_view line) {
    sockaddr_un addr{};
    if (!socketAddress(folder / kInstanceSocket, addr)) return SendOutcome::noInstance;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SendOutcome::noInstance;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return SendOutcome::noInstance;
    }
    std::string message(line);
    message += '\n';
    size_t sent = 0;
    while (sent < message.size()) {
        // A send may take only part of the message, hence the loop. MSG_NOSIGNAL turns a hang-up
        // by the instance into an error instead of a fatal SIGPIPE.
        const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return SendOutcome::noInstance;
        }
        sent += static_cast<size_t>(n);
    }
    // The instance answers "ok" once it has taken the line.
    pollfd p{fd, POLLIN, 0};
    char reply[8] = {0};
    ssize_t got = 0;
    // The poll also wakes on a hang-up; recv then returns 0 and the two-byte test below fails.
    if (::poll(&p, 1, static_cast<int>(kInstanceReadBound.count())) == 1)
        got = ::recv(fd, reply, sizeof reply - 1, 0);
    ::close(fd);
    return got >= 2 && std::string_view(reply, 2) == "ok" ? SendOutcome::delivered
                                                          : SendOutcome::noInstance;
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent), admitted_(::geteuid()) {}

InstanceServer::~InstanceServer() {
    close();
}

std::optional<InstanceServer::ListenError> InstanceServer::listen(
    const std::filesystem::path& folder) {
    close();
    struct stat st {};
    // lstat refuses a symbolic link even when it leads to a private folder. Any group or other bit
    // fails the mask: 0750 & 077 leaves 050.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return ListenError::folderNotPrivate;
    const auto path = folder / kInstanceSocket;
    if (::lstat(path.c_str(), &st) == 0) {
        // We hold the instance lock, so a socket here was left by an instance that has gone.
        if (!S_ISSOCK(st.st_mode)) return ListenError::notASocket;
        ::unlink(path.c_str());
    }
    sockaddr_un addr{};
    if (!socketAddress(path, addr)) return ListenError::bindFailed;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return ListenError::bindFailed;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return ListenError::bindFailed;
    }
    ::chmod(path.c_str(), 0600);
    // Members are set only after every step has succeeded, so a failed listen leaves the server
    // closed.
    listen_fd_ = fd;
    path_ = path;
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { acceptOne(); });
    return std::nullopt;
}

void InstanceServer::close() {
    if (notifier_ != nullptr) {
        // Disabled before the descriptor closes, as the kernel may hand the same number to another
        // file.
        notifier_->setEnabled(false);
        notifier_->deleteLater();
        notifier_ = nullptr;
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
    }
}

void InstanceServer::acceptOne() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != admitted_) {
        ::close(fd);
        return;
    }
    serve(fd);
}

void InstanceServer::serve(int fd) {
    // Each connection: its own notifier and a timer for the read bound; whichever ends it closes.
    struct Conn {
        int fd;
        std::string buffer;
        bool done = false;
    };
    // Both callbacks hold this state, so it outlives serve and lasts until the notifier and the
    // timer are gone.
    auto conn = std::make_shared<Conn>(Conn{fd, {}});
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    auto finish = [conn, notifier, timer] {
        // Makes a second call harmless: closing twice could hit a descriptor that has since been
        // reused.
        if (conn->done) return;
        conn->done = true;
        notifier->setEnabled(false);
        notifier->deleteLater();
        timer->stop();
        timer->deleteLater();
        ::close(conn->fd);
    };
    connect(timer, &QTimer::timeout, this, finish);
    connect(notifier, &QSocketNotifier::activated, this, [this, conn, finish] {
        char buf[512];
        for (;;) {
            const ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) return finish();  // closed before a whole line: dropped
            conn->buffer.append(buf, static_cast<size_t>(n));
            const size_t nl = conn->buffer.find('\n');
            if (nl == std::string::npos) {
                if (conn->buffer.size() > kInstanceLineLimit) return finish();  // over the bound
                continue;
            }
            // The size test above runs only while no break has been found. With 2000 bytes held
            // and 512 more bringing a break at offset 2100, this test refuses the line.
            if (nl > kInstanceLineLimit) return finish();
            const std::string line = conn->buffer.substr(0, nl);
            ::send(conn->fd, "ok\n", 3, MSG_NOSIGNAL);
            // The connection is finished before the signal, so a slot that runs its own event loop
            // cannot re-enter it. Bytes after the first break are dropped.
            finish();
            emit received(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
            return;
        }
    });
    // Started once and not renewed by arriving bytes, so a peer that trickles its line is still
    // cut off.
    timer->start(kInstanceReadBound);
}

}  // namespace brantel_platform
