// The local socket between the desktop application and the privileged setup helper: an AF_UNIX
// SOCK_SEQPACKET socket, one call per connection, one frame per message. A frame is one kind byte
// followed by exactly the message's bytes, at most kMaxFrame bytes in all. The peer of a
// connection is known by the kernel's credentials (SO_PEERCRED) and held by a pidfd, so that a
// check of its executable can be confirmed to concern a process that still lives.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace brantel_platform::helper_ipc {

inline constexpr std::string_view kDefaultSocketPath = "/run/brantel-helper/helper.sock";
inline constexpr size_t kMaxFrame = 64 * 1024;

enum class FrameKind : uint8_t {
    probe = 1,
    activate = 2,
    release = 3,
    removeComponents = 4,
    stepStarted = 5,
    reply = 6,
    // The helper's first frame on an admitted connection, before it reads the call: the caller
    // learns from the kernel which process sent it, and checks that process before it sends
    // anything. Its body is a fresh nonce of kNonceBytes bytes, which the call frame's body
    // starts with: a call written before the hello (while the connecting process was still
    // something else) cannot carry it.
    hello = 7,
    // The helper's answer to a process it does not serve, in place of the hello or the reply,
    // just before it closes the connection: why it refused (its body is the setup module's
    // failure document), so the caller can say so instead of finding no answer.
    refused = 8,
};

inline constexpr size_t kNonceBytes = 16;

// A fresh nonce for a hello.
std::string new_nonce();

// The call frame's body for `document`: the hello's nonce, then the document.
std::string call_body(std::string_view nonce, std::string_view document);

// The document of a call frame's body when it starts with `nonce` (kNonceBytes long), else none.
std::optional<std::string_view> call_document(std::string_view body, std::string_view nonce);

struct Frame {
    FrameKind kind = FrameKind::reply;
    std::string body;
};

struct Error {
    enum class Kind : uint8_t { io, closed, timedOut, tooLong, malformed };
    Kind kind = Kind::io;
    std::string text;
};

// An owned descriptor, closed on destruction.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Binds a listening socket at `path` (its folder is made root-owned 0755 when missing), mode
// 0666: admission is by the peer check, not by the file mode. An existing socket at the path is
// replaced only when nobody listens on it and root owns it; anything else there is refused.
brantel_engine::Result<Fd, Error> listen_at(const std::string& path);

// The listening socket systemd handed over (LISTEN_FDS=1 and LISTEN_PID naming this process),
// none when the process was not started that way. The variables are cleared.
std::optional<Fd> listen_from_service_manager();

// Waits up to `timeout` for a connection; none on time-out. An error only when the socket broke.
brantel_engine::Result<std::optional<Fd>, Error> accept_for(int listener,
                                                           std::chrono::milliseconds timeout);

brantel_engine::Result<Fd, Error> connect_to(const std::string& path);

brantel_engine::Result<void, Error> send_frame(int fd, FrameKind kind, std::string_view body);

// The process that sent a message, as the kernel names it.
struct Credentials {
    uint32_t uid = 0;
    uint32_t gid = 0;
    int32_t pid = 0;
};

// Asks the kernel to name the sending process of every message that arrives on `fd` from now
// on (SO_PASSCRED). Under socket activation the peer of a connection is whoever listens (the
// service manager); the sender of a reply is the helper itself.
brantel_engine::Result<void, Error> name_senders(int fd);

// Reads one frame, waiting until `deadline`. End of file is `closed`; a frame over kMaxFrame is
// `tooLong`; an unknown kind byte or an empty frame is `malformed`. With `sender`, the frame's
// sending process when the kernel named it (after name_senders), else none.
brantel_engine::Result<Frame, Error> receive_frame(int fd,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::optional<Credentials>* sender = nullptr);

// The connected peer as the kernel names it.
struct Peer {
    uint32_t uid = 0;
    uint32_t gid = 0;
    int32_t pid = 0;
    Fd pidfd;  // holds the peer's process; invalid when none could be had
};

brantel_engine::Result<Peer, Error> peer_of(int fd);

// A pidfd for `pid`, or -1.
int open_pidfd(int32_t pid);

// When the process `pid` started, in clock ticks after boot (/proc/PID/stat), as polkit names a
// process together with its id; none when it cannot be read.
std::optional<uint64_t> process_start_time(int32_t pid);

// True while the process that `pidfd` refers to has not ended.
bool process_alive(int pidfd);

// An executable mapped read-only (its pages come from the file, so checking a large one costs
// no memory of ours), with the path it is known by.
class Executable {
  public:
    Executable() = default;
    Executable(Executable&& o) noexcept;
    Executable& operator=(Executable&& o) noexcept;
    Executable(const Executable&) = delete;
    Executable& operator=(const Executable&) = delete;
    ~Executable();

    std::string path;
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

    // Maps the regular file `open_path` (at most `max_bytes`), known as `shown_path`.
    static brantel_engine::Result<Executable, Error> map(const std::string& open_path,
                                                         std::string shown_path,
                                                         size_t max_bytes = 1u << 30);

  private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

// The executable of a live process, through /proc (the file the process runs, even when its
// path has since been replaced), with the path /proc names for it.
brantel_engine::Result<Executable, Error> executable_of(int32_t pid);

// What may steer a live process besides its executable's own code:
// - code mapped into it that its user could have written: an executable mapping of a file that
//   is not the process's own executable and that root does not own alone (owner root, no write
//   bit for group or others), executable memory that no file holds, a mapping that is writable
//   and executable at once, or a mapping whose pages were changed in memory. This is what the
//   kernel shows of the process now (/proc/PID/maps and smaps), whatever its environment said:
//   a library that LD_PRELOAD, LD_AUDIT or LD_LIBRARY_PATH brought in, or a plugin a variable
//   pointed at, stays mapped from the user's file;
// - the dynamic loader's variables that bring in other code, set (not empty) in its environment
//   block. The process may rewrite that block, so a variable found refuses it while none found
//   proves nothing; the mappings above are what hold;
// - a tracer attached to it now, to any of its threads (a tracer attaches to one thread, and a
//   process may call from any of them); and whether processes of its own user may attach to it
//   later (a process that is not dumpable has its /proc files given to root; a root process can
//   be reached by root alone). A process in a user namespace other than ours can be attached to by
//   that namespace's owner whatever its files show: a namespace that leaves uid 0 unmapped shows
//   them as root's too.
struct Exposure {
    std::vector<std::string> foreignCode;      // each mapping that fails, described
    std::vector<std::string> loaderVariables;  // of kLoaderVariables, in that order
    int32_t tracer = 0;                        // a tracer's process id; 0 when no thread has one
    bool attachable = false;
};

// One line of /proc/PID/maps, as far as the code rule needs it.
struct Mapping {
    std::string range;  // "start-end", hexadecimal, as the kernel writes it
    bool writable = false;
    bool executable = false;
    uint64_t inode = 0;
    std::string path;           // empty for anonymous memory
    uint64_t changedBytes = 0;  // its pages changed in memory (smaps' "Anonymous:")
};
// The mappings of a maps or smaps text; a line that does not read is skipped.
std::vector<Mapping> parse_maps(std::string_view text);

// The file facts the code rule judges a mapping by.
struct MappedFile {
    bool ownExecutable = false;  // the same file as the process's executable
    uint32_t owner = 0;
    uint32_t mode = 0;
};
// Why `mapping` may carry code the process's user wrote, or none; `file` is the mapped file's
// facts, none when they cannot be read. Pure.
std::optional<std::string> foreign_code(const Mapping& mapping, const std::optional<MappedFile>& file);
inline constexpr std::array<std::string_view, 3> kLoaderVariables = {"LD_PRELOAD",
                                                                     "LD_LIBRARY_PATH", "LD_AUDIT"};

// The exposure of the process `pid` that runs as `uid`; reading another user's environment
// needs root.
brantel_engine::Result<Exposure, Error> exposure_of(int32_t pid, uint32_t uid);

// Why the process `pid` does not live in this process's own user and pid namespaces, or none when
// it does. Inside a user namespace of its own an unprivileged program holds every capability
// there: it may attach to what runs in it and, with a pid namespace of its own as well, name any
// of that namespace's processes as the sender of a message. Only a process of our namespaces is
// what the kernel says it is. Unreadable namespaces count as other ones.
std::optional<std::string> foreign_namespace(int32_t pid);

// While one lives, this process is not dumpable: no process of its user can attach to it or read
// its memory, as the helper demands of its callers. Guards on several threads may overlap; the
// flag is given back when the last one ends.
class NotDumpable {
  public:
    NotDumpable();
    ~NotDumpable();
    NotDumpable(const NotDumpable&) = delete;
    NotDumpable& operator=(const NotDumpable&) = delete;
};

}  // namespace brantel_platform::helper_ipc
