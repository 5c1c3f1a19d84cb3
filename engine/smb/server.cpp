#include "engine/smb/server.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>

#include <atomic>
#include <chrono>
#include <map>

#include "engine/env.hpp"
#include "engine/log.hpp"
#include "engine/memory.hpp"
#include "engine/share/platform_fs.hpp"
#include "engine/smb/connection.hpp"
#include "engine/smb/frame_budget.hpp"
#include "engine/smb/nbss.hpp"
#include "engine/smb/takers.hpp"
#include "engine/smb2/ioctl.hpp"

namespace brantel_engine::server {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "brantel_engine::server";

std::atomic<SpillSeam> g_spill_seam{nullptr};

std::string endpoint_text(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

// What a logged-on connection is doing, and since when its peer has kept it waiting. Touched only
// on the connection's strand.
struct Clock {
    enum class Phase {
        idle,       // between frames: no clock runs
        receiving,  // a frame is arriving
        held_up,    // waiting for room, or for its frame to be handled: nothing the peer does
        sending,    // its answers are going out
    };
    Phase phase = Phase::idle;
    std::chrono::steady_clock::time_point quiet_since;    // the peer was last seen moving
    std::chrono::steady_clock::time_point sending_since;  // the answers began to go out
    std::uint64_t moved = 0;       // bytes received and sent, all along
    std::uint64_t moved_seen = 0;  // `moved` when the clock last looked
    int unread = -1;               // sent bytes the peer had not taken when it last looked (-1: none yet)
    bool armed = false;            // the timer waits
    bool unfilled = false;         // the frame's room is not all filled yet
    bool spillable = false;        // the answers wait in memory that counts against the budget
    FrameBudget::Use answers = FrameBudget::Use::Answer;  // the share that memory comes from
    bool give_back = false;        // asked to give back the room its frame has not filled
    bool spill = false;            // asked to move its answers to a file
    // What of its answers could not go to a file, the files' bound being met (0: none such).
    std::uint64_t unspilled = 0;
    // How its peer takes the answers going out, for the others' clocks (see Takers): set while
    // they count among the takers.
    bool taking = false;
    std::uint64_t sent = 0;  // answer bytes written to the socket, all along
    // Where the peer's pace counts from (see note_pace): what the system held unsent or
    // unacknowledged of these answers (-1: not yet), `sent`, and when.
    int paced_unread = -1;
    std::uint64_t paced_sent = 0;
    std::chrono::steady_clock::time_point paced_since;
    Takers::Standing standing;
};

// One accepted connection: its socket, its strand and its state flags. The socket, the timer
// and the plain flags are touched only on the connection's strand.
struct Peer {
    Peer(tcp::socket s, std::uint64_t serial, std::string name, std::shared_ptr<BlockingPool::Lane> lane)
        : socket(std::move(s)),
          logon_deadline(socket.get_executor()),
          memory_wait(socket.get_executor()),
          stall(socket.get_executor()),
          serial(serial),
          name(std::move(name)),
          lane(std::move(lane)) {}
    tcp::socket socket;
    asio::steady_timer logon_deadline;
    // Cancelled when the frame budget gives this connection the room it waits for, and when the
    // connection is closed while it waits.
    asio::steady_timer memory_wait;
    // Looks at `clock` while a logged-on connection's frame is arriving or its answers are being
    // sent (see look_at_clock).
    asio::steady_timer stall;
    Clock clock;
    const std::uint64_t serial;  // accept order
    const std::string name;      // the peer's address, for log lines
    // Where its blocking work (its frames, the files its end closes, its answers moved to a file)
    // takes turns on the pool with every other connection's, one job at a time.
    const std::shared_ptr<BlockingPool::Lane> lane;
    bool shutdown = false;       // the server is stopping: finish gracefully
    bool dropped = false;        // closed by the server (logon bound or connection limit)
    // Written on the connection's strand, read on the server's.
    std::atomic<bool> logged_on{false};
    // Bytes this connection holds before logon (its partly received frame and its protocol
    // state), as counted in Traffic::prelogon. Swapped, never read and then written, by both
    // strands, so the two always agree.
    std::atomic<std::size_t> held{0};
};

// The live connections of one serve call in accept order. Touched only on the server's strand.
struct Registry {
    std::map<std::uint64_t, std::shared_ptr<Peer>> live;
    std::size_t evicting = 0;  // connections asked to close for the limit, not yet gone
    std::uint64_t next_serial = 0;
};

// What every connection of one serve call moves and holds, and the timer of the task that
// returns the allocator's free memory once a large transfer is over or memory was freed.
struct Traffic {
    Traffic(const asio::any_io_executor& strand, std::size_t logged_on_frame_bytes,
            std::size_t largest_frame, std::size_t bucket_commands, std::uint64_t spill_bound)
        : frames(logged_on_frame_bytes, largest_frame, FrameBudget::kSmall, FrameBudget::kHeadroom,
                 {logged_on_frame_bytes / 8, bucket_commands}),
          spill_bound(spill_bound),
          timer(strand) {}
    std::atomic<std::uint64_t> bytes{0};
    // Bytes that connections that have not logged on hold in all (the sum of every Peer::held).
    std::atomic<std::size_t> prelogon{0};
    // What the frames of connections that have logged on hold, and the places of the commands that
    // may wait for the bucket.
    FrameBudget frames;
    // A rough count of the bytes given back to the allocator by connections that ended.
    std::atomic<std::uint64_t> freed{0};
    // A check of the pre-logon bound is waiting on the server's strand.
    std::atomic<bool> bound_check_posted{false};
    // Bytes of answers moved to files and not sent yet, in all; whether the bound on them was met.
    std::atomic<std::uint64_t> spilled{0};
    const std::uint64_t spill_bound;
    std::atomic<bool> spill_bound_met{false};
    // The logged-on connections whose answers wait on their peers: whom to close when the files'
    // bound leaves answers in memory while others wait for room.
    Takers takers;
    asio::steady_timer timer;  // on the server's strand
};

constexpr auto kReleaseInterval = 1s;
// Activity (bytes moved, or memory freed by connections that ended) worth a release once quiet.
constexpr std::uint64_t kReleaseAfterActivity = 1u << 20;
// Memory freed by connections that ended worth a release at once, quiet or not.
constexpr std::uint64_t kReleaseAfterFreed = 4u << 20;
// What one connection's task, socket, strand and protocol state take beside its frame buffer.
constexpr std::uint64_t kConnectionFootprint = 16u << 10;

// Hands free memory back on the blocking pool, checked every release interval: once an interval
// passed without traffic after some activity (a transfer, a session, connections that ended), and
// at once when connections that ended freed a lot (a flood of them closing while others keep
// moving data). Ends when the timer is cancelled.
awaitable<void> release_memory(std::shared_ptr<Traffic> traffic, BlockingPool& blocking) {
    std::uint64_t moved_at = 0;
    std::uint64_t freed_at = 0;
    std::uint64_t last = 0;
    for (;;) {
        traffic->timer.expires_after(kReleaseInterval);
        auto [ec] = co_await traffic->timer.async_wait(as_tuple(use_awaitable));
        if (ec) co_return;
        const auto moved = traffic->bytes.load(std::memory_order_relaxed);
        const auto freed = traffic->freed.load(std::memory_order_relaxed);
        const bool quiet = moved == last;
        const std::uint64_t activity = (moved - moved_at) + (freed - freed_at);
        if ((quiet && activity >= kReleaseAfterActivity) ||
            freed - freed_at >= kReleaseAfterFreed) {
            moved_at = moved;
            freed_at = freed;
            asio::post(blocking.get_executor(), [] { memory::release_free(); });
        }
        last = moved;
    }
}

// Closes a connection the server gives up on. On the connection's strand.
void drop(Peer& peer) {
    if (peer.dropped || peer.shutdown) return;
    peer.dropped = true;
    std::error_code ignored;
    peer.logon_deadline.cancel();
    peer.memory_wait.cancel();
    peer.stall.cancel();
    peer.socket.close(ignored);
}

constexpr std::string_view kFrameStopped = "closing a logged-on connection whose frame stopped arriving";
constexpr std::string_view kAnswersUnread = "closing a logged-on connection that leaves its answers unread";
constexpr std::string_view kAnswersInOthersRoom =
    "closing a logged-on connection whose unread answers keep others waiting, the files for them being full";

// How long a peer may keep a connection waiting before the room it holds counts as idle: a frame
// that stops arriving that long gives back the room it has not filled, and answers that a peer
// has not taken within it go to a file when others wait for room. Also how often the clock looks.
constexpr auto kQuietGrace = std::chrono::milliseconds(500);

void look_at_clock(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Traffic>& traffic,
                   std::chrono::milliseconds deadline);

// Closes a logged-on connection to make room for others. On the connection's strand.
void close_for_others(Peer& peer, std::uint64_t bound) {
    log::emit(log::Level::warn, kTarget, kAnswersInOthersRoom,
              {{"peer", peer.name}, {"bound_bytes", std::to_string(bound)}}, log::Source::peer);
    drop(peer);
}

// `peer`'s answers find no place on disk while others wait for their room: closes the connection
// that holds room and whose peer takes its answers the slowest (see Takers::pick), this one or
// another, never one whose peer takes faster than this one's. A reader that is merely slow keeps
// its connection beside peers that take less, and the connections that hold the files' room, or
// leave their answers untaken, go first, whoever fills the files. True when this connection was
// the one closed. On the connection's strand.
bool make_room(Peer& peer, Traffic& traffic) {
    auto picked = traffic.takers.pick(peer.serial);
    if (!picked) return false;
    if (picked->id != peer.serial) {
        picked->close();
        return false;
    }
    close_for_others(peer, traffic.spill_bound);
    return true;
}

// Counts `peer` among the takers while its answers go out (a logged-on connection's, whose room
// the budget counts), until they have all gone or it ends; one closed to make room stays counted
// until its room is back (see end_connection). On the connection's strand.
struct Taking {
    Peer& peer;
    Traffic& traffic;
    Taking(const std::shared_ptr<Peer>& p, const std::shared_ptr<Traffic>& t) : peer(*p), traffic(*t) {
        auto& c = peer.clock;
        if (!c.spillable) return;
        c.taking = true;
        c.paced_unread = -1;
        c.standing = {};
        c.standing.share = c.answers;
        traffic.takers.hold(peer.serial, [weak = std::weak_ptr<Peer>(p), bound = traffic.spill_bound] {
            if (auto closed = weak.lock())
                asio::post(closed->socket.get_executor(), [closed, bound] { close_for_others(*closed, bound); });
        });
    }
    ~Taking() {
        if (!peer.clock.taking) return;
        peer.clock.taking = false;
        traffic.takers.let_go(peer.serial);
    }
    // What the answers hold now, in memory and in a file.
    void holds(std::uint64_t in_memory, std::uint64_t on_disk) {
        if (!peer.clock.taking) return;
        peer.clock.standing.in_memory = in_memory;
        peer.clock.standing.on_disk = on_disk;
        traffic.takers.update(peer.serial, peer.clock.standing);
    }
};

// How fast the peer takes the answers going out, `unread` bytes of them being in the system's
// hands now. The pace counts from half a grace period into their sending, when what the system
// takes at once for a peer that takes nothing is behind them, and is judged half a grace period
// later, at the look that may first ask them to move to a file. On the connection's strand.
void note_pace(Peer& peer, Traffic& traffic, std::chrono::steady_clock::time_point now, int unread) {
    auto& c = peer.clock;
    if (!c.taking) return;
    if (c.paced_unread < 0) {
        if (now - c.sending_since < kQuietGrace / 2) return;
        c.paced_unread = unread;
        c.paced_sent = c.sent;
        c.paced_since = now;
        return;
    }
    const std::uint64_t before = std::uint64_t(c.paced_unread) + (c.sent - c.paced_sent);
    const std::uint64_t taken = before > std::uint64_t(unread) ? before - std::uint64_t(unread) : 0;
    const auto watched = std::chrono::duration_cast<std::chrono::microseconds>(now - c.paced_since);
    c.standing.judged = watched >= kQuietGrace / 2;
    if (watched.count() > 0) c.standing.pace = taken * 1'000'000 / std::uint64_t(watched.count());
    traffic.takers.update(peer.serial, c.standing);
}

// When the clock looks next at a connection whose answers' pace is not judged yet (see
// note_pace); the time point far away otherwise. On the connection's strand.
std::chrono::steady_clock::time_point pace_look(const Clock& c) {
    if (!c.taking || c.phase != Clock::Phase::sending || c.standing.judged)
        return std::chrono::steady_clock::time_point::max();
    return (c.paced_unread < 0 ? c.sending_since : c.paced_since) + kQuietGrace / 2;
}

void arm_clock(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Traffic>& traffic,
               std::chrono::milliseconds deadline, std::chrono::steady_clock::duration after) {
    peer->clock.armed = true;
    peer->stall.expires_after(after);
    peer->stall.async_wait([weak = std::weak_ptr<Peer>(peer), traffic, deadline](std::error_code ec) {
        auto peer = weak.lock();
        if (!peer) return;
        peer->clock.armed = false;
        if (!ec && !peer->dropped && !peer->shutdown) look_at_clock(peer, traffic, deadline);
    });
}

// The clock of a logged-on connection: while a frame arrives or answers go out, it looks every
// grace period (never more often, but for one look half a grace period into the answers' sending:
// moving bytes only counts them, so a busy connection costs no timer work per read or write)
// whether the peer moved. A connection whose peer has not moved for `deadline` is closed; one
// whose frame has stopped for the grace period is asked to give back the room the frame has not
// filled, and one whose answers have waited on the peer that long, while other connections wait
// for room for theirs, is asked to move them to a file. When the files' bound leaves no place for
// them while others still wait, the connection that holds room and whose peer takes its answers
// the slowest is closed (see make_room): the others would otherwise wait for the deadline, or for
// as long as a peer that takes a little now and then pleases. Time spent waiting for room or for
// a frame to be handled does not count. On the connection's strand.
void look_at_clock(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Traffic>& traffic,
                   std::chrono::milliseconds deadline) {
    auto& c = peer->clock;
    using Phase = Clock::Phase;
    // No clock runs: entering a phase that has one arms it again.
    if (c.phase != Phase::receiving && c.phase != Phase::sending) return;
    const auto now = std::chrono::steady_clock::now();
    bool moved = c.moved != c.moved_seen;
    if (c.phase == Phase::sending) {
        // The peer taking what the system holds for it moves too, while nothing more is sent.
        int unread = 0;
        if (::ioctl(peer->socket.native_handle(), TIOCOUTQ, &unread) == 0) {
            if (c.unread >= 0 && unread < c.unread) moved = true;
            c.unread = unread;
            note_pace(*peer, *traffic, now, unread);
        }
    }
    if (moved) {
        c.moved_seen = c.moved;
        c.quiet_since = now;
    }
    const auto quiet = now - c.quiet_since;
    if (quiet >= deadline) {
        log::emit(log::Level::warn, kTarget, c.phase == Phase::receiving ? kFrameStopped : kAnswersUnread,
                  {{"peer", peer->name}, {"deadline_ms", std::to_string(deadline.count())}}, log::Source::peer);
        drop(*peer);
        return;
    }
    bool wake = false;
    if (c.phase == Phase::receiving && c.unfilled && !c.give_back && quiet >= kQuietGrace)
        c.give_back = wake = true;
    if (c.phase == Phase::sending && c.spillable && !c.spill && now - c.sending_since >= kQuietGrace &&
        traffic->frames.waiting(c.answers) > 0) {
        if (c.unspilled == 0 ||
            traffic->spilled.load() + c.unspilled <= traffic->spill_bound) {
            c.spill = wake = true;
        } else if (make_room(*peer, *traffic)) {
            return;
        }
    }
    // The task waits on the socket: this ends its wait.
    std::error_code ignored;
    if (wake) peer->socket.cancel(ignored);
    const auto paced = pace_look(c);
    arm_clock(peer, traffic, deadline,
              std::min<std::chrono::steady_clock::duration>(
                  {kQuietGrace, deadline - quiet,
                   paced > now ? paced - now : std::chrono::steady_clock::duration(kQuietGrace / 2)}));
}

// Enters `phase`; with a clock, the peer's silence counts from now. On the connection's strand.
void enter(const std::shared_ptr<Peer>& peer, Clock::Phase phase, const std::shared_ptr<Traffic>& traffic,
           std::chrono::milliseconds deadline) {
    auto& c = peer->clock;
    c.phase = phase;
    if (phase != Clock::Phase::receiving && phase != Clock::Phase::sending) return;
    const auto now = std::chrono::steady_clock::now();
    c.quiet_since = now;
    c.moved_seen = c.moved;
    if (phase == Clock::Phase::sending) {
        c.sending_since = now;
        c.unread = -1;
    }
    // Answers are looked at half a grace period into their sending too, where their peer's pace
    // begins to count (see note_pace).
    if (!c.armed)
        arm_clock(peer, traffic, deadline,
                  std::min<std::chrono::steady_clock::duration>(
                      phase == Clock::Phase::sending ? kQuietGrace / 2 : kQuietGrace, deadline));
}

// Arms the logon bound of a new connection. On the connection's strand.
void arm_logon_deadline(const std::shared_ptr<Peer>& peer, std::chrono::milliseconds bound) {
    peer->logon_deadline.expires_after(bound);
    peer->logon_deadline.async_wait([weak = std::weak_ptr<Peer>(peer), bound](std::error_code ec) {
        auto peer = weak.lock();
        if (ec || !peer || peer->logged_on.load(std::memory_order_relaxed) || peer->dropped || peer->shutdown) return;
        log::emit(log::Level::info, kTarget, "closing a connection that did not log on in time",
                  {{"peer", peer->name}, {"bound_ms", std::to_string(bound.count())}}, log::Source::peer);
        drop(*peer);
    });
}

// Shuts down the write half; "not connected" is not a failure.
std::error_code shutdown_write(tcp::socket& socket) {
    std::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec == asio::error::not_connected) ec.clear();
    return ec;
}

awaitable<void> finish_gracefully(Peer& peer) {
    if (auto ec = shutdown_write(peer.socket))
        log::emit(log::Level::warn, kTarget, "graceful close could not flush the write half", {{"error", ec.message()}},
                  log::Source::peer);
    // Drain what the peer still sends until it closes, a read fails, or one second passes.
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(1s);
    std::array<std::uint8_t, 4096> sink;
    for (;;) {
        auto result = co_await (peer.socket.async_read_some(asio::buffer(sink), as_tuple(use_awaitable)) ||
                                deadline.async_wait(as_tuple(use_awaitable)));
        if (result.index() == 1) break;
        auto [ec, n] = std::get<0>(result);
        if (ec || n == 0) break;
    }
}

constexpr std::size_t kReadBytes = 64 * 1024;

// Reads what the socket holds, `room` bytes at most, and appends it to the connection's frame
// decoder, through a buffer of the calling thread: a connection waiting for bytes holds no read
// buffer of its own. Never suspends, so the buffer is never held across a wait, after which the
// connection may go on on another thread.
std::size_t read_into(tcp::socket& socket, nbss::FrameDecoder& decoder, std::size_t room, std::error_code& ec) {
    thread_local wire::Bytes chunk(kReadBytes);
    const std::size_t n = socket.read_some(asio::buffer(chunk.data(), std::min(room, chunk.size())), ec);
    if (!ec && n > 0) decoder.append(wire::ByteView(chunk.data(), n));
    return n;
}

// True when the peer has closed its side or the connection failed. Never blocks.
bool peer_gone(tcp::socket& socket) {
    pollfd p{socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// How often a connection waiting for room looks whether its peer has gone.
constexpr auto kGoneCheckInterval = 1s;

// What a logged-on connection has taken of the frame budget: for the frame it receives or
// handles, and for the answers it builds or sends (from `answers`' share). Given back however the
// task ends.
struct BudgetHeld {
    FrameBudget& budget;
    FrameBudget::Holder holder;
    std::size_t request = 0;
    std::size_t answer = 0;
    FrameBudget::Use answers = FrameBudget::Use::Answer;
    ~BudgetHeld() { budget.leave(holder); }
};

// Waits until `bytes` for `use` are taken from the frame budget for this connection; false when
// the connection is closed, its peer goes or the server stops first (its place is then given up
// and nothing is taken), or with `whatever_the_peer` only when the server stops. `before_waiting`,
// when given, is called once the bytes did not fit at once, before the wait begins. On the
// connection's strand: the budget's wake-up is posted there, so it cannot come before the wait
// has begun.
awaitable<bool> wait_for_room(const std::shared_ptr<Peer>& peer, BudgetHeld& held,
                              FrameBudget::Use use, std::size_t bytes,
                              const std::function<void()>& before_waiting = {},
                              bool whatever_the_peer = false) {
    auto wait = std::make_shared<FrameBudget::Wait>([weak = std::weak_ptr<Peer>(peer)] {
        if (auto p = weak.lock())
            asio::post(p->socket.get_executor(), [p] { p->memory_wait.cancel(); });
    });
    auto& budget = held.budget;
    if (budget.take(use, held.holder, bytes, wait)) co_return true;
    if (before_waiting) before_waiting();
    // A wake-up meant for an earlier wait only makes this loop look again.
    while (!wait->granted.load(std::memory_order_acquire) && !peer->shutdown &&
           (whatever_the_peer ||
            (!peer->dropped && peer->socket.is_open() && !peer_gone(peer->socket)))) {
        peer->memory_wait.expires_after(kGoneCheckInterval);
        co_await peer->memory_wait.async_wait(as_tuple(use_awaitable));
    }
    if (wait->granted.load(std::memory_order_acquire)) co_return true;
    if (budget.withdraw(use, held.holder, wait)) budget.give_back(use, held.holder, bytes);
    co_return false;
}

// An unlinked file in `folder` holding `parts` one after another, read from its start; nothing
// when it could not be made or written (the line says why). On the blocking pool.
std::unique_ptr<platform_fs::Fd> answers_file(const std::filesystem::path& folder,
                                              const std::vector<wire::ByteView>& parts) {
    auto fd = std::make_unique<platform_fs::Fd>(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd->ok() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files on this file system: a named one, unlinked at once.
        std::string name = (folder / ".answers-XXXXXX").string();
        fd = std::make_unique<platform_fs::Fd>(::mkostemp(name.data(), O_CLOEXEC));
        if (fd->ok()) ::unlink(name.c_str());
    }
    std::error_code error(errno, std::generic_category());
    std::uint64_t at = 0;
    for (const auto& part : parts) {
        if (!fd->ok()) break;
        if (auto written = platform_fs::pwrite_all(fd->get(), part, at); !written.ok()) {
            error = written.error();
            fd.reset();
            break;
        }
        at += part.size();
    }
    if (fd && fd->ok()) return fd;
    log::emit(log::Level::warn, kTarget, "could not move unread answers to a file; they wait in memory",
              {{"folder", folder.string()}, {"error", error.message()}});
    return nullptr;
}

// What of a connection's answers has gone to its socket and is worth letting go of while others
// wait for room: their memory and their room go back at once rather than once all is sent.
constexpr std::size_t kLetGoOfSent = FrameBudget::kSmall;

// While others wait for room for their answers, lets go of what of `frames` has gone out (the
// frames before `f`, and the first `at` bytes of frame `f` with its 4-byte header first) once
// that is worth it: those bytes are freed, what is left of frame `f` is kept alone, `at` counts
// only its header from then on, and the budget gets their room back. A peer slow to take its
// answers then holds only what it has not been sent. On the connection's strand.
void let_go_of_sent(std::vector<wire::Bytes>& frames, std::size_t f, std::size_t& at, BudgetHeld& held) {
    std::size_t sent = at > 4 ? at - 4 : 0;
    for (std::size_t i = 0; i < f; ++i) sent += frames[i].empty() ? 0 : 4 + frames[i].size();
    if (sent < kLetGoOfSent || held.answer < sent || held.budget.waiting(held.answers) == 0) return;
    for (std::size_t i = 0; i < f; ++i) wire::Bytes().swap(frames[i]);
    if (at > 4) {
        wire::Bytes rest(frames[f].begin() + std::ptrdiff_t(at - 4), frames[f].end());
        frames[f].swap(rest);
        at = 4;
    }
    held.answer -= sent;
    held.budget.give_back(held.answers, held.holder, sent);
}

// Sends `frames` in order, each as one NetBIOS session message with its own header, as fast as
// the peer takes them. When the clock asks (the peer has been slow to take them while other
// connections wait for room for theirs), what is left of them moves to an unlinked file in
// `folder` on the blocking pool, the answers' room goes back to the budget, and the rest is sent
// from the file: answers left to one slow or stalled peer never keep another's from being sent.
// Such files hold the traffic's `spill_bound` bytes at most in all; past it the answers stay in
// memory, and while others wait for their room the connection that holds room and takes its
// answers the slowest is closed (this one or another; see make_room), then or once the clock sees
// them wait.
// Nothing when all went out; otherwise how the connection ends (with the error, if it failed).
awaitable<std::optional<std::optional<IoError>>> send_answers(const std::shared_ptr<Peer>& peer,
                                                             const std::shared_ptr<Traffic>& traffic,
                                                             std::chrono::milliseconds deadline,
                                                             std::vector<wire::Bytes>& frames, BudgetHeld& held,
                                                             const std::filesystem::path& folder,
                                                             BlockingPool& blocking) {
    std::vector<std::array<std::uint8_t, 4>> heads;
    for (const auto& frame : frames) {
        auto header = nbss::session_header(frame.size());
        if (!header.ok()) co_return IoError{std::make_error_code(std::errc::message_size), header.error().text()};
        heads.push_back(*header);
    }
    std::unique_ptr<platform_fs::Fd> file;  // once moved to a file: what is left of the answers
    std::uint64_t file_at = 0, file_end = 0;
    // What this connection counts of the files' bytes in all, however it ends.
    struct Counted {
        std::atomic<std::uint64_t>& spilled;
        std::uint64_t bytes = 0;
        ~Counted() { spilled.fetch_sub(bytes); }
    } counted{traffic->spilled};
    std::size_t f = 0, at = 0;  // the frame being sent, and how much of it (its header first) is
    const auto moved = [&](std::size_t n) {
        peer->clock.moved += n;
        peer->clock.sent += n;
        traffic->bytes.fetch_add(n, std::memory_order_relaxed);
    };
    Taking taking(peer, traffic);
    taking.holds(held.answer, 0);
    const auto let_go = [&] {
        let_go_of_sent(frames, f, at, held);
        taking.holds(held.answer, 0);
    };
    while (file ? file_at < file_end : f < frames.size()) {
        std::error_code ec;
        if (file) {
            off_t offset = off_t(file_at);
            const auto n = ::sendfile(peer->socket.native_handle(), file->get(), &offset, file_end - file_at);
            if (n > 0) {
                file_at += std::uint64_t(n);
                moved(std::size_t(n));
                continue;
            }
            if (n < 0) ec = std::error_code(errno, asio::error::get_system_category());
        } else {
            const std::array<asio::const_buffer, 2> bufs{asio::buffer(heads[f]) + std::min<std::size_t>(at, 4),
                                                         asio::buffer(frames[f]) + (at > 4 ? at - 4 : 0)};
            const std::size_t n = peer->socket.write_some(bufs, ec);
            if (n > 0) {
                moved(n);
                at += n;
                if (at == 4 + frames[f].size()) {
                    ++f;
                    at = 0;
                }
                continue;
            }
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again)
            co_return IoError{ec ? ec : std::make_error_code(std::errc::broken_pipe), {}};
        if (!file) let_go();
        auto [wec] = co_await peer->socket.async_wait(tcp::socket::wait_write, as_tuple(use_awaitable));
        if (peer->dropped || peer->shutdown) co_return std::optional<IoError>{};
        const bool spill = std::exchange(peer->clock.spill, false);
        if (wec && !(spill && wec == asio::error::operation_aborted)) co_return IoError{wec, {}};
        if (!spill || file) continue;
        // Asked because others wait: what went out is let go of first, whatever becomes of the rest.
        let_go();
        // What is left, as it would have gone out.
        std::vector<wire::ByteView> parts;
        std::uint64_t left = 0;
        for (std::size_t i = f; i < frames.size(); ++i) {
            const std::size_t skip = i == f ? at : 0;
            if (skip < 4) parts.emplace_back(heads[i].data() + skip, 4 - skip);
            parts.emplace_back(frames[i].data() + (skip > 4 ? skip - 4 : 0), frames[i].size() - (skip > 4 ? skip - 4 : 0));
        }
        for (const auto& part : parts) left += part.size();
        // The files' bound met: the answers wait in memory, as when no file can be written, for
        // as long as nobody waits for their room (see look_at_clock).
        if (traffic->spilled.fetch_add(left) + left > traffic->spill_bound) {
            traffic->spilled.fetch_sub(left);
            peer->clock.unspilled = left;
            if (!traffic->spill_bound_met.exchange(true))
                log::emit(log::Level::warn, kTarget, "unread answers on disk reached their bound; the rest wait in memory",
                          {{"bound_bytes", std::to_string(traffic->spill_bound)}});
            // Others still wait for room: a connection goes now, not a grace period later, and
            // with it its place in every queue of the budget.
            if (traffic->frames.waiting(peer->clock.answers) > 0 && make_room(*peer, *traffic))
                co_return std::optional<IoError>{};
            continue;
        }
        peer->clock.unspilled = 0;
        counted.bytes = left;
        // On their way from memory to the file its answers make room by themselves: closing the
        // connection meanwhile would only waste the file.
        taking.holds(0, 0);
        // Writing the file is the server's time, not the peer's.
        peer->clock.phase = Clock::Phase::held_up;
        const auto move_to_file = [&folder, &parts, &takers = traffic->takers, serial = peer->serial] {
            if (auto seam = g_spill_seam.load()) seam(takers, serial);
            return answers_file(folder, parts);
        };
        file = co_await in_turn(blocking, peer->lane, move_to_file);
        peer->clock.spillable = false;
        enter(peer, Clock::Phase::sending, traffic, deadline);
        if (peer->dropped || peer->shutdown) co_return std::optional<IoError>{};
        if (!file) {
            traffic->spilled.fetch_sub(std::exchange(counted.bytes, 0));
            taking.holds(held.answer, 0);
            continue;
        }
        taking.holds(0, left);
        file_end = left;
        std::vector<wire::Bytes>().swap(frames);
        if (held.answer) {
            held.budget.give_back(held.answers, held.holder, held.answer);
            held.answer = 0;
        }
    }
    co_return std::nullopt;
}

// Handles `payload` on the blocking pool, in the connection's turns (see BlockingPool::post): a
// chain whose members take long is handled a part at a time, letting others go between its
// members, so that one connection's work never holds a thread for long while others wait. Before
// its first part the connection tells whether the frame may wait for the bucket (a commit, a
// restage, or a file or name that another command keeps across the bucket's calls); such a frame
// comes back to take a place among the commands that may, and the room for its answers (the
// `held.answer` bytes of the answers' share it holds, when `counted`) from theirs, and is handled
// once it has both. However many of them wait, the pool then has threads, and the budget room,
// for the work that needs only the local disk: the places are fewer than the threads that may
// stand in for waiting ones. Nothing when the connection ends or the server stops while it waits.
awaitable<std::optional<connection::Output>> dispatch(const std::shared_ptr<Peer>& peer,
                                                      connection::Connection& conn,
                                                      const wire::Bytes& payload, BudgetHeld& held,
                                                      bool counted, BlockingPool& blocking,
                                                      const std::function<void()>& before_waiting) {
    using Use = FrameBudget::Use;
    // What one turn did: handled the frame (its output), part of it, or nothing, the frame first
    // needing its place among the commands that may wait for the bucket.
    struct Turn {
        std::optional<connection::Output> out;
        bool to_place = false;
    };
    for (bool placed = false;;) {
        const auto turn = [&conn, &payload, &blocking, placed] {
            Turn t;
            if (!placed && !conn.frame_begun() && conn.may_wait_for_bucket(payload)) {
                t.to_place = true;
                return t;
            }
            t.out = conn.handle_frame(payload, [&blocking] { return blocking.turn_is_up(); });
            return t;
        };
        Turn done = co_await in_turn(blocking, peer->lane, turn);
        if (done.out) {
            if (placed) held.budget.give_back(Use::BucketCommand, held.holder, 1);
            co_return std::move(done.out);
        }
        if (!done.to_place) continue;  // handled in part: its next turn
        if (counted) {
            const std::size_t bound = std::exchange(held.answer, 0);
            held.budget.give_back(held.answers, held.holder, bound);
            held.answers = Use::BucketAnswer;
            if (!co_await wait_for_room(peer, held, Use::BucketAnswer, bound, before_waiting))
                co_return std::nullopt;
            held.answer = bound;
        }
        if (!co_await wait_for_room(peer, held, Use::BucketCommand, 1, before_waiting))
            co_return std::nullopt;
        placed = true;
    }
}

// Ends the connection's protocol state. The files its sessions left open are closed as their
// CLOSEs would close them, which may commit them and wait for the bucket: on the blocking pool in
// a place among the commands that may, never on the connection's strand, whose thread serves
// other connections too. What the connection held of the budget goes back first.
awaitable<void> end_connection(const std::shared_ptr<Peer>& peer, Traffic& traffic,
                               std::unique_ptr<connection::Connection> conn, BudgetHeld& held,
                               BlockingPool& blocking) {
    held.budget.leave(held.holder);
    held.request = held.answer = 0;
    // Its room is back: whoever waits for it may close another if need be.
    traffic.takers.gone(peer->serial);
    if (!conn->holds_open_files()) co_return;
    // Whatever its peer does now; when the server stops first, the files are closed at once.
    const bool placed = co_await wait_for_room(peer, held, FrameBudget::Use::BucketCommand, 1, {}, true);
    const auto close_files = [&conn] {
        conn.reset();
        return true;
    };
    co_await in_turn(blocking, peer->lane, close_files);
    if (placed) held.budget.give_back(FrameBudget::Use::BucketCommand, held.holder, 1);
}

// Reads and handles the frames of a connection that has bytes waiting; see serve_connection.
awaitable<std::optional<IoError>> receive_frames(const std::shared_ptr<Peer>& peer,
                                                 connection::Connection& conn,
                                                 const config::SharedConfig& config,
                                                 const std::shared_ptr<Traffic>& traffic,
                                                 BudgetHeld& held, BlockingPool& blocking,
                                                 const std::function<void()>& over_bound,
                                                 std::size_t& largest_held) {
    conn.set_peer(peer->name);
    std::error_code lec;
    const auto local = peer->socket.local_endpoint(lec);
    if (!lec) {
        if (local.address().is_v4()) {
            conn.set_local_address(smb2::ioctl::Ipv4{local.address().to_v4().to_bytes()});
        } else {
            const auto v6 = local.address().to_v6();
            conn.set_local_address(smb2::ioctl::Ipv6{v6.to_bytes(), v6.scope_id()});
        }
    }
    // Until the connection logs on, only frames of the size that can come before logon are read.
    const std::size_t full_limit =
        nbss::frame_limit(config->max_transact_size, config->max_read_size, config->max_write_size);
    nbss::FrameDecoder decoder(std::min(full_limit, nbss::prelogon_limit));
    const std::size_t max_read = connection::largest_read(*config);
    using Use = FrameBudget::Use;
    auto& budget = traffic->frames;
    const auto deadline = config->stall_deadline;
    const auto folder = config->spill_folder.empty() ? std::filesystem::temp_directory_path() : config->spill_folder;
    const auto now_in = [&](Clock::Phase phase) { enter(peer, phase, traffic, deadline); };
    // Before logon: what the protocol state held after the last frame.
    std::size_t state_bytes = 0;
    // Counts what the connection holds before logon (the partly received frame and the protocol
    // state), in this peer and in all. Once logged on the frame budget counts its frames instead.
    auto note_held = [&] {
        if (peer->logged_on.load(std::memory_order_relaxed)) return;
        const std::size_t now = decoder.buffered() + state_bytes;
        const std::size_t before = peer->held.exchange(now);
        if (now == before) return;
        const std::size_t total = traffic->prelogon.fetch_add(now - before) + (now - before);
        if (now > before && total > config->max_prelogon_bytes &&
            !traffic->bound_check_posted.exchange(true))
            over_bound();
    };
    std::error_code nbec;
    peer->socket.non_blocking(true, nbec);
    if (nbec) co_return IoError{nbec, {}};

    bool wait = false;  // wait until the socket is readable before the next read
    for (;;) {
        if (peer->dropped) co_return std::nullopt;
        if (peer->shutdown) {
            co_await finish_gracefully(*peer);
            co_return std::nullopt;
        }
        if (wait) {
            auto [wec] =
                co_await peer->socket.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
            if (peer->dropped) co_return std::nullopt;
            if (peer->shutdown) {
                co_await finish_gracefully(*peer);
                co_return std::nullopt;
            }
            if (std::exchange(peer->clock.give_back, false) && wec == asio::error::operation_aborted) {
                // The frame stopped arriving for a while: the room it has not filled goes back to
                // the others until its bytes come again.
                if (held.request > decoder.buffered()) {
                    budget.give_back(Use::Request, held.holder, held.request - decoder.buffered());
                    held.request = decoder.buffered();
                    decoder.fit_received();
                }
                peer->clock.unfilled = false;
                continue;
            }
            if (wec) co_return IoError{wec, {}};
        }
        std::size_t room = kReadBytes;
        const bool logged_on = peer->logged_on.load(std::memory_order_relaxed);
        if (logged_on) {
            // Once logged on, a connection reads no further than the end of the frame it receives,
            // and the budget holds the frame: once its first bytes after the header are there, room
            // for all of it is taken, in turn with the other connections, so the frames let in
            // arrive whole rather than all of them a piece at a time. A peer that sent a header and
            // stops holds none.
            if (const auto size = decoder.pending_frame_size()) {
                room = std::min(room, *size - decoder.buffered());
                if (held.request < *size) {
                    std::error_code aec;
                    if (!wait && peer->socket.available(aec) == 0 && !aec) {
                        wait = true;
                        continue;
                    }
                    if (!co_await wait_for_room(peer, held, Use::Request, *size - held.request,
                                                [&] { now_in(Clock::Phase::held_up); })) {
                        if (peer->shutdown) continue;
                        co_return std::nullopt;
                    }
                    held.request = *size;
                    decoder.hold_whole_frame();
                    // The silence of the frame counts again from now.
                    if (peer->clock.phase != Clock::Phase::receiving) now_in(Clock::Phase::receiving);
                }
            } else {
                room = 4 - decoder.buffered();
            }
        }
        std::error_code ec;
        const std::size_t n = read_into(peer->socket, decoder, room, ec);
        wait = ec == asio::error::would_block || ec == asio::error::try_again;
        if (wait) continue;
        if (ec == asio::error::eof || (!ec && n == 0)) co_return std::nullopt;
        if (ec) co_return IoError{ec, {}};
        traffic->bytes.fetch_add(n, std::memory_order_relaxed);
        peer->clock.moved += n;
        largest_held = std::max(largest_held, decoder.held());
        if (logged_on) {
            if (peer->clock.phase == Clock::Phase::idle && decoder.buffered() > 0) now_in(Clock::Phase::receiving);
            peer->clock.unfilled = held.request > decoder.buffered();
        }

        for (;;) {
            auto next = decoder.next_frame();
            if (!next.ok()) {
                log::emit(log::Level::warn, kTarget, "closing connection after a framing error",
                          {{"error", next.error().text()}}, log::Source::peer);
                co_return std::nullopt;
            }
            if (!next->has_value()) break;
            wire::Bytes payload = std::move(**next);
            note_held();

            const bool counted = peer->logged_on.load(std::memory_order_relaxed);
            if (counted) {
                now_in(Clock::Phase::held_up);
                // A frame that came in with the logon frame was read before the budget held it.
                const std::size_t size = 4 + payload.size();
                if (held.request < size) {
                    budget.take_anyway(Use::Request, held.holder, size - held.request);
                    held.request = size;
                }
                // The room for the answers, before any of them is built.
                const std::size_t bound = connection::frame_answer_bound(payload, max_read);
                if (!co_await wait_for_room(peer, held, Use::Answer, bound)) {
                    if (peer->shutdown) break;
                    co_return std::nullopt;
                }
                held.answer = bound;
                held.answers = Use::Answer;
            }

            // Frame handling blocks on the disk and the bucket: run it on the blocking pool so
            // other connections and the control interface keep going. The task resumes on the
            // connection's strand.
            auto handled = co_await dispatch(peer, conn, payload, held, counted, blocking,
                                             [&] { now_in(Clock::Phase::held_up); });
            if (!handled) {
                if (peer->shutdown) break;
                co_return std::nullopt;
            }
            connection::Output out = std::move(*handled);
            wire::Bytes().swap(payload);
            if (counted) {
                budget.give_back(Use::Request, held.holder, held.request);
                held.request = 0;
                // The answers as built: what the budget holds until they are sent.
                std::size_t built = 0;
                for (const auto& frame : out.frames) built += 4 + frame.size();
                if (built < held.answer)
                    budget.give_back(held.answers, held.holder, held.answer - built);
                else if (built > held.answer)
                    budget.take_anyway(held.answers, held.holder, built - held.answer);
                held.answer = built;
            }
            if (!peer->logged_on.load(std::memory_order_relaxed)) {
                if (conn.logged_on()) {
                    peer->logged_on.store(true, std::memory_order_relaxed);
                    peer->logon_deadline.cancel();
                    decoder.set_limit(full_limit);
                    // From now on the frame budget counts this connection's frames.
                    traffic->prelogon.fetch_sub(peer->held.exchange(0));
                } else {
                    state_bytes = conn.held_bytes();
                    note_held();
                }
            }
            if (peer->dropped) co_return std::nullopt;

            // A logged-on peer that stops taking its answers is closed once the deadline passes.
            if (counted && !out.frames.empty()) {
                now_in(Clock::Phase::sending);
                peer->clock.spillable = true;
                peer->clock.unspilled = 0;
                peer->clock.answers = held.answers;
            }
            auto ended = co_await send_answers(peer, traffic, deadline, out.frames, held, folder, blocking);
            peer->clock.spillable = false;
            if (ended) {
                if (peer->shutdown && !peer->dropped && !*ended) {
                    co_await finish_gracefully(*peer);
                    co_return std::nullopt;
                }
                co_return std::move(*ended);
            }
            if (counted) now_in(Clock::Phase::idle);
            out.frames.clear();
            if (held.answer) {
                budget.give_back(held.answers, held.holder, held.answer);
                held.answer = 0;
            }
            if (out.close) {
                if (auto sec = shutdown_write(peer->socket)) co_return IoError{sec, {}};
                co_return std::nullopt;
            }
        }
        // Nothing left of a frame (a keep-alive was all it was): no clock runs while idle.
        if (decoder.buffered() == 0 && peer->clock.phase == Clock::Phase::receiving) now_in(Clock::Phase::idle);
        note_held();
    }
}

// The connection's protocol state, its frames, and its end; see serve_connection.
awaitable<std::optional<IoError>> serve_frames(std::shared_ptr<Peer> peer,
                                               config::SharedConfig config,
                                               std::shared_ptr<Traffic> traffic,
                                               BlockingPool& blocking,
                                               const std::function<void()>& over_bound,
                                               std::size_t& largest_held) {
    auto conn = std::make_unique<connection::Connection>(config, std::make_unique<env::SystemEnvironment>());
    // However the task ends, it counts among the takers no more once its room is back.
    struct NoLongerTaking {
        Traffic& traffic;
        std::uint64_t serial;
        ~NoLongerTaking() { traffic.takers.gone(serial); }
    } no_longer_taking{*traffic, peer->serial};
    BudgetHeld held{traffic->frames, {}};
    auto ended = co_await receive_frames(peer, *conn, config, traffic, held, blocking, over_bound, largest_held);
    co_await end_connection(peer, *traffic, std::move(conn), held, blocking);
    co_return ended;
}

// Ends normally (nothing) or with an I/O error. Runs on the connection's strand. `over_bound` is
// called when what this connection holds before logon takes every such connection's past the
// bound.
awaitable<std::optional<IoError>> serve_connection(std::shared_ptr<Peer> peer,
                                                   config::SharedConfig config,
                                                   std::shared_ptr<Traffic> traffic,
                                                   BlockingPool& blocking,
                                                   std::function<void()> over_bound) {
    std::size_t largest_held = 0;
    // The logon bound ends with the task, whichever way it ends; so does what it holds.
    struct Guard {
        Peer& peer;
        Traffic& traffic;
        const std::size_t& largest_held;
        ~Guard() {
            peer.logon_deadline.cancel();
            peer.stall.cancel();
            const std::size_t held = peer.held.exchange(0);
            traffic.prelogon.fetch_sub(held);
            traffic.freed.fetch_add(largest_held + held + kConnectionFootprint,
                                    std::memory_order_relaxed);
        }
    } guard{*peer, *traffic, largest_held};
    arm_logon_deadline(peer, config->logon_deadline);

    // A connection that has sent nothing holds only this task: the protocol state and the frame
    // buffer come with its first bytes.
    auto [ec] = co_await peer->socket.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
    if (peer->dropped) co_return std::nullopt;
    if (peer->shutdown) {
        co_await finish_gracefully(*peer);
        co_return std::nullopt;
    }
    if (ec) co_return IoError{ec, {}};
    co_return co_await serve_frames(peer, config, traffic, blocking, over_bound, largest_held);
}

// True when a connection waits in the listen queue.
bool connection_waiting(tcp::acceptor& acceptor) {
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Asks the oldest connection that has not logged on to close, to make room ("connection",
// "descriptor" or "pre-logon memory" limit); with `holding`, only one that holds part of a frame
// or protocol state. On the server's strand; the closed peer, or none when every candidate has
// logged on.
std::shared_ptr<Peer> evict_oldest_pending(Registry& registry, std::string_view why,
                                           std::size_t limit, bool holding = false) {
    for (auto& [serial, peer] : registry.live) {
        if (peer->logged_on.load(std::memory_order_relaxed)) continue;
        if (holding && peer->held.load() == 0) continue;
        log::emit(log::Level::warn, kTarget,
                  std::string(why) + " limit reached; closing the oldest connection that has not logged on",
                  {{"limit", std::to_string(limit)}, {"peer", peer->name}}, log::Source::peer);
        ++registry.evicting;
        auto evicted = peer;
        registry.live.erase(serial);
        asio::post(evicted->socket.get_executor(), [evicted] { drop(*evicted); });
        return evicted;
    }
    return nullptr;
}

// Past the bound on what connections that have not logged on hold, closes the oldest of them that
// hold anything until the rest fit (their bytes count as gone from then on). Connections that
// have logged on are never closed for it. On the server's strand.
void enforce_prelogon_bound(Registry& registry, Traffic& traffic, std::size_t bound) {
    traffic.bound_check_posted.store(false);
    while (traffic.prelogon.load() > bound) {
        auto evicted = evict_oldest_pending(registry, "pre-logon memory", bound, true);
        if (!evicted) break;
        traffic.prelogon.fetch_sub(evicted->held.exchange(0));
    }
}

// The accept loop and the registry, all on the server's strand: the coroutine is spawned on it,
// so every await resumes there.
awaitable<std::optional<IoError>> serve_on_strand(std::unique_ptr<tcp::acceptor> acceptor_owner,
                                                  config::SharedConfig config,
                                                  std::shared_ptr<ShutdownSignal> shutdown,
                                                  BlockingPool& blocking) {
    auto server_strand = co_await asio::this_coro::executor;
    // Shared with the shutdown callback, which may run after this task has ended.
    std::shared_ptr<tcp::acceptor> acceptor_shared(std::move(acceptor_owner));
    tcp::acceptor& acceptor = *acceptor_shared;
    auto& io = static_cast<asio::io_context&>(acceptor.get_executor().context());

    std::error_code ec;
    const auto local = acceptor.local_endpoint(ec);
    if (ec) co_return IoError{ec, {}};
    log::emit(log::Level::info, kTarget, "brantel engine listening", {{"addr", endpoint_text(local)}});

    auto registry = std::make_shared<Registry>();
    const std::size_t largest_frame =
        4 + nbss::frame_limit(config->max_transact_size, config->max_read_size, config->max_write_size);
    // Commands told apart as ones that may wait for the bucket take at most three quarters of the
    // threads that may stand in for waiting ones. The rest stand in for other work that finds a
    // file or name kept anyway: one whose keeper began after the work was told apart.
    const std::size_t bucket_commands = std::max<std::size_t>(1, blocking.stand_ins() - blocking.stand_ins() / 4);
    auto traffic = std::make_shared<Traffic>(server_strand, config->max_logged_on_frame_bytes, largest_frame,
                                             bucket_commands, config->max_spilled_bytes);
    asio::co_spawn(server_strand, release_memory(traffic, blocking), asio::detached);
    const auto over_bound = [registry, traffic, server_strand, bound = config->max_prelogon_bytes] {
        asio::post(server_strand, [registry, traffic, bound] {
            enforce_prelogon_bound(*registry, *traffic, bound);
        });
    };
    struct TrafficGuard {
        Traffic& traffic;
        ~TrafficGuard() { traffic.timer.cancel(); }
    } traffic_guard{*traffic};
    shutdown->on_trigger([weak = std::weak_ptr<tcp::acceptor>(acceptor_shared), server_strand] {
        asio::post(server_strand, [weak] {
            std::error_code ignored;
            if (auto acceptor = weak.lock()) acceptor->close(ignored);
        });
    });

    auto close_all = [&](bool graceful) {
        for (const auto& [serial, peer] : registry->live) {
            asio::post(peer->socket.get_executor(), [peer, graceful] {
                std::error_code ignored;
                peer->memory_wait.cancel();
                peer->stall.cancel();
                if (graceful) {
                    peer->shutdown = true;
                    peer->socket.cancel(ignored);
                } else {
                    peer->socket.close(ignored);
                }
            });
        }
    };

    std::uint32_t consecutive = 0;
    for (;;) {
        tcp::socket socket(asio::make_strand(io));
        auto [aec] = co_await acceptor.async_accept(socket, as_tuple(use_awaitable));
        if (!aec) {
            consecutive = 0;
            std::error_code pec;
            const auto peer_ep = socket.remote_endpoint(pec);
            auto peer = std::make_shared<Peer>(std::move(socket), registry->next_serial++,
                                               pec ? std::string("unknown") : endpoint_text(peer_ep), blocking.lane());
            registry->live.emplace(peer->serial, peer);
            if (registry->live.size() > config->max_connections)
                evict_oldest_pending(*registry, "connection", config->max_connections);
            asio::co_spawn(peer->socket.get_executor(),
                           serve_connection(peer, config, traffic, blocking, over_bound),
                           [peer, registry, server_strand](std::exception_ptr e,
                                                           std::optional<IoError> err) {
                               if (e) {
                                   log::emit(log::Level::warn, kTarget, "connection failed",
                                             {{"peer", peer->name}, {"error", "internal error"}}, log::Source::peer);
                               } else if (err) {
                                   log::emit(log::Level::warn, kTarget, "connection failed",
                                             {{"peer", peer->name}, {"error", err->text()}}, log::Source::peer);
                               } else {
                                   log::emit(log::Level::debug, kTarget, "connection closed", {{"peer", peer->name}},
                                             log::Source::peer);
                               }
                               asio::post(server_strand, [peer, registry] {
                                   if (registry->live.erase(peer->serial) == 0 && registry->evicting > 0)
                                       --registry->evicting;
                               });
                           });
            continue;
        }
        if (shutdown->triggered()) break;
        if (is_transient_accept_error(aec)) {
            // Out of descriptors: a connection that has not logged on makes room for one that
            // is waiting, as at the connection limit. (Accepting fails this way with nobody
            // waiting too: only a waiting connection evicts.)
            if (is_descriptor_exhaustion(aec) && registry->evicting == 0 && connection_waiting(acceptor))
                evict_oldest_pending(*registry, "descriptor", registry->live.size());
            if (consecutive < 0xFFFFFFFF) ++consecutive;
            if (consecutive >= 10) {
                asio::steady_timer pause(server_strand, 100ms);
                co_await pause.async_wait(as_tuple(use_awaitable));
            }
            log::emit(log::Level::warn, kTarget, "transient accept error, continuing", {{"error", aec.message()}},
                      log::Source::peer);
            continue;
        }
        // A fatal accept error: every connection is aborted at once.
        close_all(false);
        co_return IoError{aec, {}};
    }

    // Teardown: ask every connection to close, then give them three seconds.
    std::error_code ignored;
    acceptor.close(ignored);
    close_all(true);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    asio::steady_timer tick(server_strand);
    while ((!registry->live.empty() || registry->evicting > 0) && std::chrono::steady_clock::now() < deadline) {
        tick.expires_after(20ms);
        co_await tick.async_wait(as_tuple(use_awaitable));
    }
    if (!registry->live.empty()) {
        log::emit(log::Level::warn, kTarget, "shutdown teardown budget exceeded; dropping connection task(s)",
                  {{"stuck", std::to_string(registry->live.size())}});
        close_all(false);
    }
    co_return std::nullopt;
}

}  // namespace

void ShutdownSignal::trigger() {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard lock(mu_);
        if (fired_.exchange(true, std::memory_order_acq_rel)) return;
        run.swap(callbacks_);
    }
    for (auto& cb : run) cb();
}

void ShutdownSignal::on_trigger(std::function<void()> callback) {
    {
        std::lock_guard lock(mu_);
        if (!fired_.load(std::memory_order_acquire)) {
            callbacks_.push_back(std::move(callback));
            return;
        }
    }
    callback();
}

bool is_descriptor_exhaustion(const std::error_code& ec) {
    if (ec.category() != asio::error::get_system_category() && ec.category() != std::system_category()) return false;
    return ec.value() == EMFILE || ec.value() == ENFILE;
}

bool is_transient_accept_error(const std::error_code& ec) {
    if (ec == asio::error::connection_aborted || ec == asio::error::would_block ||
        ec == asio::error::try_again || ec == asio::error::interrupted)
        return true;
    // Compared symbolically: the numbers differ between systems.
    if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category()) {
        const int v = ec.value();
        return v == ENFILE || v == EMFILE || v == ECONNABORTED || v == EINTR || v == EAGAIN;
    }
    return false;
}

Result<Server, IoError> Server::bind(asio::io_context& io, std::string_view address, config::Config config) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return Err{IoError{std::make_error_code(std::errc::invalid_argument), "could not resolve to any address"}};
    std::string host(address.substr(0, colon));
    const std::string port(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    tcp::resolver resolver(io);
    std::error_code ec;
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
        return Err{IoError{ec ? ec : std::make_error_code(std::errc::invalid_argument), "could not resolve to any address"}};

    std::error_code last;
    for (const auto& entry : results) {
        auto acceptor = std::make_unique<tcp::acceptor>(io);
        const auto ep = entry.endpoint();
        acceptor->open(ep.protocol(), last);
        if (last) continue;
        acceptor->set_option(tcp::acceptor::reuse_address(true), last);
        if (last) continue;
        acceptor->bind(ep, last);
        if (last) continue;
        acceptor->listen(asio::socket_base::max_listen_connections, last);
        if (last) continue;
        return Server(std::move(acceptor),
                      std::make_shared<const config::Config>(std::move(config)));
    }
    return Err{IoError{last, {}}};
}

tcp::endpoint Server::local_endpoint() const {
    std::error_code ec;
    return acceptor_->local_endpoint(ec);
}

awaitable<Result<void, IoError>> Server::serve(Server self, std::shared_ptr<ShutdownSignal> shutdown,
                                               BlockingPool& blocking) {
    auto& io = static_cast<asio::io_context&>(self.acceptor_->get_executor().context());
    auto failed = co_await asio::co_spawn(
        asio::make_strand(io), serve_on_strand(std::move(self.acceptor_), std::move(self.config_), std::move(shutdown), blocking),
        use_awaitable);
    if (failed) co_return Err{std::move(*failed)};
    co_return Result<void, IoError>{};
}

void set_spill_seam_for_test(SpillSeam seam) { g_spill_seam.store(seam); }

std::thread spawn_thread(std::function<void()> body) { return std::thread(std::move(body)); }

Runtime::Runtime(unsigned threads, unsigned blocking_threads, const ThreadSpawner& spawn,
                 std::size_t stand_ins, unsigned apart_threads, std::size_t apart_stand_ins)
    : guard_(asio::make_work_guard(io_)) {
    blocking_ = std::make_unique<BlockingPool>(blocking_threads, spawn, stand_ins);
    try {
        apart_ = std::make_unique<BlockingPool>(apart_threads, spawn, apart_stand_ins);
        for (unsigned i = 0; i < threads; ++i) io_threads_.push_back(spawn([this] { io_.run(); }));
    } catch (const std::system_error&) {
        stop();
        throw;
    }
}

Result<std::unique_ptr<Runtime>, RuntimeError> Runtime::start(unsigned threads, unsigned blocking_threads,
                                                              const ThreadSpawner& spawn, unsigned apart_threads,
                                                              std::size_t apart_stand_ins) {
    try {
        return std::make_unique<Runtime>(threads, blocking_threads, spawn, BlockingPool::kStandIns,
                                         apart_threads, apart_stand_ins);
    } catch (const std::system_error& e) {
        return Err{RuntimeError{e.what()}};
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : io_threads_)
        if (t.joinable()) t.join();
    io_threads_.clear();
    if (apart_) apart_->stop();
    if (blocking_) blocking_->stop();
}

}  // namespace brantel_engine::server
