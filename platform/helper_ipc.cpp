/*
 * Carries framed messages over a Unix seqpacket socket and inspects the process at the other end.
 * A server gets its listener from listen_at or listen_from_service_manager, takes connections with
 * accept_for and exchanges frames through send_frame and receive_frame; a client starts with
 * connect_to. peer_of names the connected process, and the functions below it read /proc to report
 * its executable, mapped code, loader variables, tracer and namespaces. Descriptors are owned by
 * Fd and mappings by Executable, so early returns release them. NotDumpable changes a process-wide
 * setting and therefore counts its instances.
 */
#include "platform/helper_ipc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "base/digest.hpp"

#ifndef SO_PEERPIDFD
// Lets the code build with headers that lack the name. A kernel without the option fails the
// getsockopt in peer_of, which then opens a pidfd from the pid.
#define SO_PEERPIDFD 77
#endif

namespace brantel_platform::helper_ipc {
namespace {

using brantel_engine::Err;
namespace fs = std::filesystem;

Err<Error> fail(Error::Kind kind, std::string text) { return Err{Error{kind, std::move(text)}}; }
// Reads errno, so it has to be called before anything else can change it.
Err<Error> osFail(const std::string& what) {
    return fail(Error::Kind::io, what + ": " + std::strerror(errno));
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that a zero byte from the memset still ends it.
    // An empty path would not name a file.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// receive_frame casts a byte to FrameKind only after this test, so the range has to cover the
// kinds in use.
bool validKind(uint8_t k) { return k >= 1 && k <= 8; }

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return 0;
    // Capped at one minute to fit poll's int. With a deadline five minutes away poll may return 0
    // early, so receive_frame looks at the clock again before it reports a time-out.
    return left > 60000 ? 60000 : static_cast<int>(left);
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
    int f = fd_;
    // With -1 in place the destructor closes nothing; the caller now has to close the descriptor.
    fd_ = -1;
    return f;
}

brantel_engine::Result<Fd, Error> listen_at(const std::string& path) {
    sockaddr_un addr{};
    if (!fillAddress(path, addr)) return fail(Error::Kind::io, path + ": not a usable socket path");
    const fs::path folder = fs::path(path).parent_path();
    std::error_code ec;
    // create_directories obeys the umask, so the folder's mode is set explicitly afterwards. A
    // folder that already exists keeps its mode.
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) return fail(Error::Kind::io, folder.string() + ": " + ec.message());
        ::chmod(folder.c_str(), 0755);
    }

    struct stat st {};
    // A socket file left by an earlier run would make bind fail, so it is removed, but only after
    // the checks below. lstat sees a symbolic link as itself, so a link is refused as no socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(Error::Kind::io, path + ": exists and is no socket");
        if (st.st_uid != 0 && ::geteuid() == 0)
            return fail(Error::Kind::io, path + ": a socket that root does not own");
        if (st.st_uid != ::geteuid())
            return fail(Error::Kind::io, path + ": a socket of another user");
        // A connection that succeeds proves a live listener, whose socket must stay. If the
        // connection fails, the file is treated as a leftover and unlinked.
        Fd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return fail(Error::Kind::io, path + ": another helper listens there");
        if (::unlink(path.c_str()) != 0) return osFail(path);
    }

    Fd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!sock) return osFail("socket");
    // A socket file is created with 0777 less the umask, here 0666, so it has its final mode from
    // the moment it appears. The umask belongs to the whole process and is put back at once.
    const mode_t old = ::umask(0111);
    const int bound = ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0) return osFail(path);
    ::chmod(path.c_str(), 0666);
    // Before listen a client's connect is refused, so nobody gets in while the mode is being set.
    if (::listen(sock.get(), 16) != 0) return osFail("listen");
    return sock;
}

std::optional<Fd> listen_from_service_manager() {
    const char* fds = std::getenv("LISTEN_FDS");
    const char* pid = std::getenv("LISTEN_PID");
    std::optional<Fd> out;
    // Exactly one descriptor is accepted, and only when LISTEN_PID names this process; variables
    // meant for a parent process do not match.
    if (fds && pid && std::strcmp(fds, "1") == 0 &&
        std::strtol(pid, nullptr, 10) == static_cast<long>(::getpid())) {
        int fd = 3;  // SD_LISTEN_FDS_START
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // The descriptor is taken over only if it is a seqpacket socket, since the framing depends
        // on message boundaries.
        int type = 0;
        socklen_t len = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET)
            out.emplace(fd);
    }
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDNAMES");
    // The variables are gone by now whether or not a socket was taken, so child processes do not
    // inherit them and a second call returns nothing.
    return out;
}

brantel_engine::Result<std::optional<Fd>, Error> accept_for(int listener,
                                                           std::chrono::milliseconds timeout) {
    // An empty optional means "no connection this time" and is not an error. A signal during the
    // wait also ends it that way, which gives the caller control again.
    pollfd p{listener, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0) {
        if (errno == EINTR) return std::optional<Fd>{};
        return osFail("poll");
    }
    if (r == 0) return std::optional<Fd>{};
    if (p.revents & (POLLERR | POLLNVAL)) return fail(Error::Kind::io, "listening socket broke");
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        // The client may have gone between poll and accept; the listener itself is still usable.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return std::optional<Fd>{};
        return osFail("accept");
    }
    return std::optional<Fd>{Fd(c)};
}

brantel_engine::Result<Fd, Error> connect_to(const std::string& path) {
    sockaddr_un addr{};
    if (!fillAddress(path, addr)) return fail(Error::Kind::io, path + ": not a usable socket path");
    Fd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!sock) return osFail("socket");
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return osFail(path);
    return sock;
}

brantel_engine::Result<void, Error> send_frame(int fd, FrameKind kind, std::string_view body) {
    // The kind byte counts towards the limit, so a body may have at most kMaxFrame - 1 bytes.
    if (body.size() + 1 > kMaxFrame) return fail(Error::Kind::tooLong, "message too long");
    // Kind and body must leave in a single send, because each send on a seqpacket socket is one
    // message for the receiver.
    std::string frame;
    frame.reserve(body.size() + 1);
    frame += static_cast<char>(kind);
    frame.append(body);
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE; otherwise SIGPIPE would by default end
        // the process.
        ssize_t w = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            if (errno == EPIPE || errno == ECONNRESET) return fail(Error::Kind::closed, "peer gone");
            return osFail("send");
        }
        // No loop over a remainder is needed: a seqpacket message is sent whole or not at all.
        return {};
    }
}

std::string new_nonce() {
    const auto bytes = brantel_engine::crypto::random_array<kNonceBytes>();
    // Random bytes may include zero, so the string is built with its length.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string call_body(std::string_view nonce, std::string_view document) {
    std::string body;
    body.reserve(nonce.size() + document.size());
    // No separator is needed, as call_document cuts at the fixed length kNonceBytes. The nonce
    // passed in must have exactly that length.
    body.append(nonce);
    body.append(document);
    return body;
}

std::optional<std::string_view> call_document(std::string_view body, std::string_view nonce) {
    // Both lengths are checked first because the comparison reads kNonceBytes from each side.
    if (nonce.size() != kNonceBytes || body.size() < kNonceBytes) return std::nullopt;
    // CRYPTO_memcmp takes the same time wherever the first difference is, so timing does not tell
    // how much of a nonce matched.
    if (CRYPTO_memcmp(body.data(), nonce.data(), kNonceBytes) != 0) return std::nullopt;
    // The view points into `body`, which must outlive it. A body of just the nonce gives an empty
    // document, not nullopt.
    return body.substr(kNonceBytes);
}

brantel_engine::Result<void, Error> name_senders(int fd) {
    // Set on the receiving socket, this makes the kernel attach the sender's credentials to
    // messages. Without it receive_frame leaves `sender` empty.
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return osFail("SO_PASSCRED");
    return {};
}

brantel_engine::Result<Frame, Error> receive_frame(int fd,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::optional<Credentials>* sender) {
    // Cleared first, so that credentials from an earlier frame cannot be taken for this one's.
    if (sender) sender->reset();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, remainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return osFail("poll");
        if (r == 0) {
            // poll may return 0 before the deadline, because remainingMs caps the wait and drops
            // fractions of a millisecond; then the wait goes on.
            if (std::chrono::steady_clock::now() >= deadline)
                return fail(Error::Kind::timedOut, "no message in time");
            continue;
        }
        break;
    }
    // One byte more than the limit shows a frame that is too long (MSG_TRUNC gives its size).
    std::vector<char> buf(kMaxFrame + 1);
    iovec iov{buf.data(), buf.size()};
    // Room for one set of credentials, aligned as cmsghdr requires.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // MSG_DONTWAIT keeps the call from blocking past the deadline should the message be gone
        // after poll. MSG_CMSG_CLOEXEC keeps descriptors that a sender attaches from leaking into
        // child processes.
        n = ::recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == ECONNRESET) return fail(Error::Kind::closed, "peer gone");
        return osFail("recv");
    }
    // A frame from send_frame has at least its kind byte, so a length of 0 means the end of the
    // connection.
    if (n == 0) return fail(Error::Kind::closed, "peer closed the connection");
    if (sender) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred cred{};
                // Copied out, since CMSG_DATA is not guaranteed to be aligned for a ucred.
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                *sender = Credentials{cred.uid, cred.gid, cred.pid};
            }
        }
    }
    // With MSG_TRUNC n is the message's real size and can exceed the buffer, so this test must
    // come before n is used as a length.
    if (static_cast<size_t>(n) > kMaxFrame) return fail(Error::Kind::tooLong, "message too long");
    const auto kind = static_cast<uint8_t>(buf[0]);
    if (!validKind(kind)) return fail(Error::Kind::malformed, "unknown message kind");
    // The first byte is the kind: a message of 1 byte has an empty body, one of 10 bytes a body of
    // 9.
    return Frame{static_cast<FrameKind>(kind), std::string(buf.data() + 1, static_cast<size_t>(n) - 1)};
}

brantel_engine::Result<Peer, Error> peer_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // These are the credentials recorded when the connection was made, not the peer's current
    // ones.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return osFail("SO_PEERCRED");
    Peer peer;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    peer.pid = cred.pid;
    int pidfd = -1;
    len = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
        peer.pidfd = Fd(pidfd);
    } else if (cred.pid > 0) {
        // Older kernels: the pid may have been reused between connect and now, which the check
        // of the executable after taking the pidfd cannot tell; the kernel's own pidfd can.
        int p = open_pidfd(cred.pid);
        // If this fails too, the peer is still returned, without a pidfd.
        if (p >= 0) peer.pidfd = Fd(p);
    }
    return peer;
}

int open_pidfd(int32_t pid) {
    // The caller owns the descriptor; on failure it is -1 with errno set.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Pid and start time together tell a process from a later one that was given the same pid. The
// value is in clock ticks since boot.
std::optional<uint64_t> process_start_time(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name (field 2) may hold blanks and parentheses: count from its last ")".
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    // For "7 (a) b) S 1 ..." the rest begins with "S", which is field 3. The loop leaves field 22,
    // the start time, in `field`.
    for (int i = 3; i <= 22; ++i)
        if (!(rest >> field)) return std::nullopt;
    uint64_t ticks = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    // The whole field must be a number; a partly read one is refused.
    if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
    return ticks;
}

bool process_alive(int pidfd) {
    // poll ignores a negative descriptor and would return 0, which would read as "alive" below.
    if (pidfd < 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    // An error from poll also counts as not alive.
    return r == 0;  // a pidfd becomes readable when its process ends
}

// The source is left without a mapping, so the memory is unmapped only once.
Executable::Executable(Executable&& o) noexcept
    : path(std::move(o.path)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

Executable& Executable::operator=(Executable&& o) noexcept {
    if (this != &o) {
        // The mapping held so far has to go before its address is overwritten.
        if (data_) ::munmap(data_, size_);
        path = std::move(o.path);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

Executable::~Executable() {
    if (data_) ::munmap(data_, size_);
}

brantel_engine::Result<Executable, Error> Executable::map(const std::string& open_path,
                                                         std::string shown_path, size_t max_bytes) {
    // O_NONBLOCK keeps the open from waiting if the path is a FIFO. The type is then checked on
    // the opened descriptor, so it holds for the very file that gets mapped.
    Fd f(::open(open_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!f) return osFail(open_path);
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return osFail(open_path);
    if (!S_ISREG(st.st_mode)) return fail(Error::Kind::io, open_path + ": not a regular file");
    // mmap refuses a length of 0, so an empty file gets its own message.
    if (st.st_size <= 0) return fail(Error::Kind::io, open_path + ": empty");
    if (static_cast<uint64_t>(st.st_size) > max_bytes)
        return fail(Error::Kind::tooLong, open_path + ": too large");
    // The mapping stays valid after f is closed at the end of this function.
    void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, f.get(), 0);
    if (data == MAP_FAILED) return osFail(open_path);
    Executable exe;
    exe.path = std::move(shown_path);
    exe.data_ = data;
    exe.size_ = static_cast<size_t>(st.st_size);
    return exe;
}

brantel_engine::Result<Executable, Error> executable_of(int32_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code ec;
    // The link's text serves only for display: once the file is deleted, the kernel adds a note to
    // it. Opening the link itself reaches the file that is running, whatever its path now holds.
    std::string shown = fs::read_symlink(link, ec).string();
    if (ec) return fail(Error::Kind::io, link + ": " + ec.message());
    return Executable::map(link, std::move(shown));
}

namespace {

// The whole of a /proc file of the process `proc` (its id, or "self"), at most `bound` bytes.
brantel_engine::Result<std::string, Error> procFile(const std::string& proc, const char* name,
                                                    size_t bound) {
    const std::string path = "/proc/" + proc + "/" + name;
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return osFail(path);
    std::string text;
    char buf[16384];
    // Files in /proc do not state their size, so the reading goes on until read returns 0.
    for (;;) {
        ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return osFail(path);
        if (n == 0) return text;
        text.append(buf, static_cast<size_t>(n));
        // Tested after each piece, so a file beyond the bound is an error rather than a shortened
        // text.
        if (text.size() > bound) return fail(Error::Kind::tooLong, path + ": too long");
    }
}

brantel_engine::Result<std::string, Error> procFile(int32_t pid, const char* name, size_t bound) {
    return procFile(std::to_string(pid), name, bound);
}

// The tracer of the thread or process whose /proc folder is `proc` (below /proc); 0 when none.
brantel_engine::Result<int32_t, Error> tracerOf(const std::string& proc) {
    auto status = procFile(proc, "status", size_t{1} << 20);
    if (!status.ok()) return Err{status.error()};
    // The leading newline ties the match to the start of a line.
    constexpr std::string_view kTracer = "\nTracerPid:";
    const size_t at = status->find(kTracer);
    if (at == std::string::npos)
        return fail(Error::Kind::malformed, "/proc/" + proc + "/status: no TracerPid");
    // atoi skips the blanks after the colon and stops at the end of the line.
    return static_cast<int32_t>(std::atoi(status->c_str() + at + kTracer.size()));
}

// The thread ids of the process `pid` (/proc/PID/task).
brantel_engine::Result<std::vector<std::string>, Error> threadsOf(int32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return osFail(path);
    std::vector<std::string> ids;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') ids.emplace_back(entry->d_name);
    ::closedir(dir);
    return ids;
}

// Whether the process `pid` lives in the same namespace of `kind` ("user", "pid") as this one.
bool sameNamespace(int32_t pid, const char* kind) {
    struct stat mine {}, theirs {};
    const std::string own = std::string("/proc/self/ns/") + kind;
    const std::string other = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    // A namespace that cannot be looked at counts as a different one, so callers take the stricter
    // branch.
    if (::stat(own.c_str(), &mine) != 0 || ::stat(other.c_str(), &theirs) != 0) return false;
    // Two processes share a namespace exactly when both entries have the same device and inode.
    return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

}  // namespace

// Reads the text of maps or smaps. In smaps, attribute lines follow each mapping's line, and the
// one used here is credited to the mapping read last.
std::vector<Mapping> parse_maps(std::string_view text) {
    std::vector<Mapping> out;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        constexpr std::string_view kChanged = "Anonymous:";
        if (line.substr(0, kChanged.size()) == kChanged) {
            if (out.empty()) continue;
            uint64_t kb = 0;
            std::string_view n = line.substr(kChanged.size());
            while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
            std::from_chars(n.data(), n.data() + n.size(), kb);
            // The figure is in kB: "Anonymous: 8 kB" gives 8192. A number that cannot be read
            // counts as 0.
            out.back().changedBytes = kb * 1024;
            continue;
        }
        // start-end perms offset dev inode [path]
        std::istringstream in{std::string(line)};
        std::string range, perms, offset, dev, inode;
        // An attribute line such as "Rss: 4 kB" has too few fields and is dropped here.
        if (!(in >> range >> perms >> offset >> dev >> inode)) continue;
        if (range.find('-') == std::string::npos || perms.size() != 4) continue;
        if (range.find(':') != std::string::npos) continue;  // a "Key: value" line of smaps
        Mapping m;
        m.range = range;
        m.writable = perms[1] == 'w';
        m.executable = perms[2] == 'x';
        std::from_chars(inode.data(), inode.data() + inode.size(), m.inode);
        std::string path;
        // The path is the rest of the line, as it may hold blanks; it stays empty for a mapping
        // without a name.
        std::getline(in >> std::ws, path);
        m.path = path;
        out.push_back(std::move(m));
    }
    return out;
}

// Returns the first reason found, or nullopt when there is none. The order matters: writable,
// fileless and changed code is reported for the process's own executable as well, which is exempt
// only from the ownership test.
std::optional<std::string> foreign_code(const Mapping& m, const std::optional<MappedFile>& file) {
    if (!m.executable) return std::nullopt;
    // The kernel's own pages, the same in every process.
    if (m.path == "[vdso]" || m.path == "[vsyscall]" || m.path == "[uprobes]") return std::nullopt;
    const std::string shown = m.path.empty() ? m.range : m.path;
    if (m.writable) return "it has memory that is writable and executable (" + shown + ")";
    if (m.inode == 0) return "it runs code that no file holds (" + shown + ")";
    if (!file) return "it runs code from a file that cannot be inspected (" + shown + ")";
    // Anonymous pages in a file's mapping are private copies made by writing, so the code no
    // longer equals the file.
    if (m.changedBytes != 0) return "its code from " + shown + " was changed in memory";
    if (file->ownExecutable) return std::nullopt;
    // Code owned by root with mode 0755 passes; mode 0775, or owner 1000, is reported.
    if (file->owner != 0 || (file->mode & (S_IWGRP | S_IWOTH)))
        return "it runs code from " + shown + ", which root does not own alone";
    return std::nullopt;
}

brantel_engine::Result<Exposure, Error> exposure_of(int32_t pid, uint32_t uid) {
    Exposure exposure;
    const std::string proc = "/proc/" + std::to_string(pid);
    // The code mapped into it now, each executable mapping's file judged through map_files,
    // which names the very file that is mapped (whatever its path has become since).
    {
        auto smaps = procFile(pid, "smaps", size_t{64} << 20);
        if (!smaps.ok()) return Err{smaps.error()};
        struct stat own {};
        // Device and inode of the running executable, with which each mapped file is compared to
        // set ownExecutable.
        if (::stat((proc + "/exe").c_str(), &own) != 0) return osFail(proc + "/exe");
        for (const auto& m : parse_maps(*smaps)) {
            if (!m.executable) continue;
            std::optional<MappedFile> file;
            struct stat st {};
            // If this stat fails, `file` stays empty and foreign_code reports the code as one it
            // cannot inspect.
            if (m.inode != 0 && ::stat((proc + "/map_files/" + m.range).c_str(), &st) == 0)
                file = MappedFile{st.st_dev == own.st_dev && st.st_ino == own.st_ino,
                                  static_cast<uint32_t>(st.st_uid),
                                  static_cast<uint32_t>(st.st_mode)};
            if (auto why = foreign_code(m, file)) exposure.foreignCode.push_back(std::move(*why));
        }
    }
    // The environment block as it reads now (see Exposure).
    auto environment = procFile(pid, "environ", size_t{8} << 20);
    if (!environment.ok()) return Err{environment.error()};
    std::string_view rest = *environment;
    std::vector<std::string_view> set;
    while (!rest.empty()) {
        const size_t end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        const size_t equals = entry.find('=');
        // Only a variable with a value counts: "A=1" adds A, while "A=" and an entry without "="
        // add nothing.
        if (equals != std::string_view::npos && equals + 1 < entry.size())
            set.push_back(entry.substr(0, equals));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    for (auto name : kLoaderVariables)
        if (std::find(set.begin(), set.end(), name) != set.end())
            exposure.loaderVariables.emplace_back(name);

    // A tracer attaches to one thread: every thread of the process is read, the main one first.
    auto tracer = tracerOf(std::to_string(pid));
    if (!tracer.ok()) return Err{tracer.error()};
    exposure.tracer = *tracer;
    // One tracer is enough for the result, so the other threads are read only when the main one
    // has none.
    if (exposure.tracer == 0) {
        auto threads = threadsOf(pid);
        if (!threads.ok()) return Err{threads.error()};
        for (const auto& tid : *threads) {
            if (tid == std::to_string(pid)) continue;
            auto seen = tracerOf(std::to_string(pid) + "/task/" + tid);
            if (!seen.ok()) {
                // A thread that ended meanwhile has no tracer; any other fault is the process's.
                if (seen.error().kind == Error::Kind::io &&
                    !fs::exists("/proc/" + std::to_string(pid) + "/task/" + tid))
                    continue;
                return Err{seen.error()};
            }
            if (*seen != 0) {
                exposure.tracer = *seen;
                break;
            }
        }
    }

    // For root the owner says nothing, since its files belong to uid 0 whether or not it is
    // dumpable.
    if (uid != 0) {
        // The files of a process that is not dumpable belong to root (its folder keeps its user).
        struct stat st {};
        const std::string file = "/proc/" + std::to_string(pid) + "/status";
        if (::stat(file.c_str(), &st) != 0) return osFail(file);
        // Files still owned by the user mean that the process is dumpable, so other processes of
        // that user may be able to attach.
        exposure.attachable = st.st_uid != 0;
    }
    // This applies to root's processes too, for which the owner test was skipped.
    if (!sameNamespace(pid, "user")) exposure.attachable = true;
    return exposure;
}

std::optional<std::string> foreign_namespace(int32_t pid) {
    for (const char* kind : {"user", "pid"})
        if (!sameNamespace(pid, kind))
            return std::string("it runs in a ") + kind + " namespace other than the helper's";
    // The process's id in each pid namespace from ours down to its own: a nested one shows more.
    auto depth = [](const std::string& proc) -> std::optional<size_t> {
        auto status = procFile(proc, "status", size_t{1} << 20);
        if (!status.ok()) return std::nullopt;
        constexpr std::string_view kNsPid = "\nNSpid:";
        const size_t at = status->find(kNsPid);
        if (at == std::string::npos) return size_t{0};
        // The search for the line's end starts at at + 1, because the match itself begins with a
        // newline.
        std::istringstream ids(status->substr(at + kNsPid.size(),
                                              status->find('\n', at + 1) - at - kNsPid.size()));
        size_t n = 0;
        for (std::string id; ids >> id;) ++n;
        return n;
    };
    const auto mine = depth("self");
    const auto theirs = depth(std::to_string(pid));
    // A depth that cannot be read is treated like a different one.
    if (!mine || !theirs || *mine != *theirs)
        return std::string("it runs in a pid namespace other than the helper's");
    return std::nullopt;
}

namespace {
// Shared by the NotDumpable objects of the process, as the dumpable flag is process-wide; the
// mutex guards both values.
std::mutex notDumpableMutex;
int notDumpableCount = 0;
int dumpableBefore = 1;
}  // namespace

NotDumpable::NotDumpable() {
    std::lock_guard lock(notDumpableMutex);
    // Only the first object saves and clears the flag. With two alive the count goes 1, 2, 1, 0,
    // and the flag comes back only at 0, whichever object ends first.
    if (notDumpableCount++ == 0) {
        dumpableBefore = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
}

NotDumpable::~NotDumpable() {
    std::lock_guard lock(notDumpableMutex);
    // A process that was not dumpable before stays that way.
    if (--notDumpableCount == 0 && dumpableBefore == 1) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

}  // namespace brantel_platform::helper_ipc
