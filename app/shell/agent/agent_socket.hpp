// The agent socket: the running application's per-user Unix-domain stream socket, one JSON line
// in and one JSON line out per connection. The client half (path, address, exchange, send and
// the start of the application) is plain C++ and runs before any application object exists; the
// listener hands each request to a handler on the GUI thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/runtime/task.hpp"
#include "app/shell/agent/agent_wire.hpp"

namespace Brantel::AgentSocket {

// The longest path, in bytes, that the address's path field holds with its NUL.
inline constexpr std::size_t kMaxPathBytes = 103;
// The longest request line the listener reads (its line feed included).
inline constexpr std::size_t kRequestCap = 64 * 1024;
// The longest reply the client reads.
inline constexpr std::size_t kReplyCap = 16 * 1024 * 1024;
// Connections served at once; further ones wait in the backlog.
inline constexpr int kMaxConnections = 16;
inline constexpr std::chrono::seconds kReceiveTimeout{30};
inline constexpr std::chrono::seconds kSendTimeout{10};
inline constexpr int kRetries = 50;
inline constexpr std::chrono::milliseconds kRetryPause{200};

// APP_AGENT_SOCKET when set and not empty, else APP_STORE + ".sock", else "agent.sock" in the
// application's state folder (made 0700 when missing).
std::string path();

// The address for `path`; "invalid" when the path has more than 103 bytes.
AgentResult<sockaddr_un> address(const std::string& path);

// One request and its reply on the client side; the reply may be empty (no answer in time).
AgentResult<std::string> exchange(const std::string& path, const std::string& request);

// How the client starts the application; replaceable in tests.
struct Starter {
    // Starts the application; its error is the reason shown after "could not start Brantel: ".
    std::function<AgentResult<pid_t>()> start;
    // The wait status once the started process has ended; none while it runs.
    std::function<std::optional<int>(pid_t)> exited;
    // Takes care of the started process for the rest of this process's life.
    std::function<void(pid_t)> release;
    std::function<void(std::chrono::milliseconds)> sleep;
    static Starter production();
};

// Sends the request (one JSON object without the line end), starting the application when
// nobody answers and `launch` is set. Answers the reply bytes.
AgentResult<std::string> send(const std::string& request, bool launch);
AgentResult<std::string> send(const std::string& path, const std::string& request, bool launch,
                              const Starter& starter);

// Starts the running executable itself, detached, with no arguments and the current environment.
AgentResult<pid_t> startApp();

// ---- The listener (in the running application) ----

// The request bytes in, the reply bytes (without a line end) out; runs on the GUI thread.
using Handler = std::function<BrantelRuntime::Task<std::string>(std::string)>;

struct ListenOptions {
    std::chrono::milliseconds receiveTimeout = kReceiveTimeout;
    uid_t admittedUid = ::geteuid();
};

// A listening socket and its accept thread.
class Listener {
  public:
    ~Listener();
    // Ends the accept loop (connections being served finish on their own).
    void stop();
    const std::string& path() const { return path_; }

  private:
    friend std::shared_ptr<Listener> listen(const std::string&, Handler, ListenOptions);
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::string path_;
};

// Listens on `path`. A socket left there by an instance that has gone is replaced; a live socket,
// a file that is not a socket, a link or a socket of another user is left alone and nothing
// listens (one "AGENT could not listen on" line on standard output says why). The socket file is
// 0600; the file-creation mask is restored before returning. None when not listening.
std::shared_ptr<Listener> listen(const std::string& path, Handler handler,
                                 ListenOptions options = {});

}  // namespace Brantel::AgentSocket
