#include "app/activation/helper_listener.hpp"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

#include "base/wire.hpp"

namespace BrantelActivation {

namespace ipc = brantel_platform::helper_ipc;
using Occ = ListenerOccupancy;

std::optional<Occ::Step> ListenerOccupancy::transition(const ListenerOccupancy& state, Event event) {
    switch (state.kind) {
        case Case::occupied:
            if (event == Event::opened) return Step{occupied(state.count + 1), TimerAction::cancel};
            if (event == Event::closed) {
                if (state.count >= 2) return Step{occupied(state.count - 1), TimerAction::leave};
                return Step{empty(), TimerAction::arm};
            }
            return std::nullopt;
        case Case::empty:
            if (event == Event::opened) return Step{occupied(1), TimerAction::cancel};
            if (event == Event::idleWindowElapsed) return Step{exiting(), TimerAction::exitProcess};
            return std::nullopt;
        case Case::exiting:
            return std::nullopt;
    }
    return std::nullopt;
}

void HelperIdleExit::onTimerThread(double delay, WorkItem work) {
    std::thread([delay, work = std::move(work)] {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        work();
    }).detach();
}

std::shared_ptr<HelperIdleExit> HelperIdleExit::make(double window, Schedule schedule,
                                                     std::function<void()> onExit) {
    return std::shared_ptr<HelperIdleExit>(
        new HelperIdleExit(window, std::move(schedule), std::move(onExit)));
}

void HelperIdleExit::connectionOpened() { feed(Occ::Event::opened); }
void HelperIdleExit::connectionClosed() { feed(Occ::Event::closed); }

void HelperIdleExit::armAtStart() {
    std::lock_guard lock(mutex_);
    if (occupancy_.kind != Occ::Case::empty) return;
    ++generation_;
    arm();
}

ListenerOccupancy HelperIdleExit::occupancy() const {
    std::lock_guard lock(mutex_);
    return occupancy_;
}

void HelperIdleExit::feed(Occ::Event event) {
    std::lock_guard lock(mutex_);
    auto step = Occ::transition(occupancy_, event);
    if (!step) return;
    occupancy_ = step->state;
    switch (step->timer) {
        case Occ::TimerAction::leave:
            break;
        case Occ::TimerAction::cancel:
            ++generation_;
            break;
        case Occ::TimerAction::arm:
            ++generation_;
            arm();
            break;
        case Occ::TimerAction::exitProcess:
            break;  // only the timer's own work item reaches exiting
    }
}

void HelperIdleExit::arm() {
    std::weak_ptr<HelperIdleExit> weak = weak_from_this();
    const int64_t generation = generation_;
    schedule_(window_, [weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            if (self->generation_ != generation) return;
            auto step = Occ::transition(self->occupancy_, Occ::Event::idleWindowElapsed);
            if (!step || step->timer != Occ::TimerAction::exitProcess) return;
            self->occupancy_ = step->state;
        }
        if (self->onExit_) self->onExit_();
    });
}

HelperListener::HelperListener(ipc::Fd socket, BrantelHelperService& service,
                               std::shared_ptr<HelperIdleExit> idle, Config config)
    : socket_(std::move(socket)), service_(service), idle_(std::move(idle)),
      config_(std::move(config)) {
    if (!config_.log)
        config_.log = [](const std::string& line) { std::cerr << line << "\n" << std::flush; };
}

HelperListener::~HelperListener() {
    stop();
    waitForCalls(std::chrono::seconds(30));
}

std::optional<uint64_t> RefusalTally::note(TimePoint now) {
    ++unlogged_;
    if (lastLine_ && now - *lastLine_ < kWindow) return std::nullopt;
    lastLine_ = now;
    return std::exchange(unlogged_, 0);
}

bool HelperListener::servedWithoutAsking(uint32_t uid) const {
    if (uid == 0 || !config_.ownerFile) return true;
    auto owner = OwnerRecord(*config_.ownerFile).read();
    return owner.ok() && *owner == uid;
}

void HelperListener::serve() {
    while (!stopping_) {
        auto accepted = ipc::accept_for(socket_.get(), std::chrono::milliseconds(200));
        if (!accepted.ok()) {
            config_.log("brantel-helper: listening stopped: " + accepted.error().text);
            return;
        }
        if (!*accepted) continue;
        ipc::Fd connection = std::move(**accepted);
        // The process that connected as the kernel fixed it at connect, held by a pidfd taken
        // now: whose slot it takes, and, before anything is read from it, what is checked.
        PeerOf peer = ipc::peer_of(connection.get());
        const bool reserved = peer.ok() && servedWithoutAsking(peer->uid);
        std::optional<std::string> full;
        {
            std::lock_guard lock(callsMutex_);
            // A flood of local connections is closed at once beyond the bounds; each admitted
            // caller needs one connection for one call, and other accounts cannot take the
            // slots that root and the owner need.
            if (calls_ >= kMaxConnections)
                full = "all the helper's connections are in use";
            else if (!reserved && otherAccountCalls_ >= kOtherAccountConnections)
                full = "the connections open to accounts other than root and the setup's owner are "
                       "all in use";
            if (!full) {
                ++calls_;
                if (!reserved) ++otherAccountCalls_;
            }
        }
        if (full) {
            if (auto count = slotRefusals_.note(std::chrono::steady_clock::now())) {
                std::string who = peer.ok() ? "uid " + std::to_string(peer->uid) + ", pid " +
                                                  std::to_string(peer->pid)
                                            : std::string("an unknown peer");
                config_.log("brantel-helper: refused a connection of " + who + ": " + *full +
                            (*count > 1 ? " (" + std::to_string(*count) +
                                              " connections refused since the last such line)"
                                        : std::string()));
            }
            continue;
        }
        std::thread([this, reserved, c = std::move(connection), p = std::move(peer)]() mutable {
            handle(std::move(c), std::move(p));
            std::lock_guard lock(callsMutex_);
            --calls_;
            if (!reserved) --otherAccountCalls_;
            callsDone_.notify_all();
        }).detach();
    }
}

void HelperListener::stop() { stopping_ = true; }

bool HelperListener::waitForCalls(std::chrono::milliseconds bound) {
    std::unique_lock lock(callsMutex_);
    return callsDone_.wait_for(lock, bound, [this] { return calls_ == 0; });
}

PeerCheck HelperListener::check(const ipc::Peer& peer) {
    if (config_.checkPeer) return config_.checkPeer(peer);
    return checkHeldPeer(peer, config_.callerRequirement, config_.trustDir);
}

namespace {

std::optional<HelperCall> callOf(ipc::FrameKind kind) {
    switch (kind) {
        case ipc::FrameKind::probe:
            return HelperCall::probe;
        case ipc::FrameKind::activate:
            return HelperCall::activate;
        case ipc::FrameKind::release:
            return HelperCall::release;
        case ipc::FrameKind::removeComponents:
            return HelperCall::removeComponents;
        default:
            return std::nullopt;
    }
}

// The refusal frame's document: the reason as one line of plain text (it names the caller's
// own files, which may hold any bytes).
std::string refusalDocument(const std::string& why) {
    try {
        return encode(ActivationFailure{ActivationFailure::Kind::callerRefused,
                                        brantel_engine::wire::escaped(why)});
    } catch (const std::exception&) {
        return encode(ActivationFailure{ActivationFailure::Kind::callerRefused, ""});
    }
}

std::string executablePath(int32_t pid) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : path.string();
}

}  // namespace

void HelperListener::handle(ipc::Fd connection, PeerOf peer) {
    const int fd = connection.get();
    auto logRefusal = [&](const PeerCheck& c) {
        config_.log("brantel-helper: refused a peer: uid " + std::to_string(c.uid) + ", pid " +
                    std::to_string(c.pid) + ", executable " +
                    (c.executable.empty() ? std::string("unknown") : c.executable) + ": " +
                    *c.refusal);
    };
    // A process the check refuses learns why (so its user can), and nothing of it is read or run.
    auto refused = [&](const PeerCheck& c) {
        logRefusal(c);
        (void)ipc::send_frame(fd, ipc::FrameKind::refused, refusalDocument(*c.refusal));
    };
    // From here the kernel names the sender of each frame, whenever it was sent.
    (void)ipc::name_senders(fd);
    // The process that connected, held since the accept: every check concerns this very
    // process. The credentials on its frames only have to agree with it.
    if (!peer.ok()) {
        PeerCheck c;
        c.refusal = "no peer credentials: " + peer.error().text;
        refused(c);
        return;
    }
    auto first = check(*peer);
    if (!first.admitted()) {
        refused(first);
        return;
    }
    if (idle_) idle_->connectionOpened();
    struct Closer {
        HelperIdleExit* idle;
        ~Closer() {
            if (idle) idle->connectionClosed();
        }
    } closer{idle_.get()};
    // The hello's nonce shows that a call was written after the check above: a frame queued
    // before it (by whatever the process ran then) cannot carry it.
    const std::string nonce = ipc::new_nonce();
    if (!ipc::send_frame(fd, ipc::FrameKind::hello, nonce).ok()) return;

    std::optional<ipc::Credentials> sender;
    auto frame =
        ipc::receive_frame(fd, std::chrono::steady_clock::now() + config_.requestBound, &sender);
    // No call in time, a frame over the frame limit or a malformed one: closed, no reply.
    if (!frame.ok()) return;
    const auto call = callOf(frame->kind);
    if (!call) return;  // not a call: closed without a reply

    // The call is served only when the process that connected sent it, after the hello, and is
    // still the signed application now. A call that fails here may not be that process's own:
    // the connection is closed without a word.
    auto refuseCall = [&](uint32_t uid, int32_t pid, std::string why) {
        PeerCheck c;
        c.uid = uid;
        c.pid = pid;
        c.executable = executablePath(pid);
        c.refusal = std::move(why);
        logRefusal(c);
    };
    if (!sender) {
        refuseCall(peer->uid, peer->pid, "the kernel did not name the sender of its call");
        return;
    }
    const auto document = ipc::call_document(frame->body, nonce);
    if (!document) {
        refuseCall(sender->uid, sender->pid,
                   "its call does not carry the nonce of this connection's hello");
        return;
    }
    if (sender->pid != peer->pid || !ipc::process_alive(peer->pidfd.get())) {
        refuseCall(sender->uid, sender->pid,
                   "it sent a call on the connection of process " + std::to_string(peer->pid));
        return;
    }
    if (sender->uid != peer->uid) {
        refuseCall(sender->uid, sender->pid,
                   "it connected as user " + std::to_string(peer->uid) + " and called as user " +
                       std::to_string(sender->uid));
        return;
    }
    auto again = check(*peer);
    if (!again.admitted()) {
        refused(again);
        return;
    }
    const std::string body(*document);
    auto reply = [fd](const std::string& data) {
        (void)ipc::send_frame(fd, ipc::FrameKind::reply, data);
    };

    // Whose setup this is.
    std::function<void()> afterRemoval;
    std::function<void()> afterActivation;
    if (config_.ownerFile) {
        const OwnerRecord record(*config_.ownerFile);
        const uint32_t uid = again.uid;
        std::optional<uint32_t> owner;
        bool known = false;  // the record was read: `owner` is all there is to know
        auto standing = HelperOwnership::Standing::asksAuthority;
        if (auto read = record.read(); read.ok()) {
            owner = *read;
            known = true;
            standing = HelperOwnership::judge(uid, owner);
        } else {
            config_.log("brantel-helper: the owner record cannot be read: " + read.error());
            if (uid == 0) standing = HelperOwnership::Standing::served;
        }
        if (standing == HelperOwnership::Standing::asksAuthority) {
            // With no owner recorded only root is served without asking.
            const std::string ownerName = owner  ? accountNameOrNumber(*owner)
                                          : known ? accountNameOrNumber(0)
                                                  : std::string("unknown");
            const std::string whose = owner || !known ? "the setup belongs to " + ownerName
                                                      : std::string("no owner of the setup is recorded");
            auto answer = Authority::Answer::unavailable;
            if (auto started = ipc::process_start_time(peer->pid); started && config_.authority)
                answer = config_.authority(Authority::Subject{peer->pid, *started, uid},
                                           HelperOwnership::mayPrompt(*call));
            if (answer != Authority::Answer::authorized) {
                config_.log("brantel-helper: refused a call of uid " + std::to_string(uid) + ", pid " +
                            std::to_string(peer->pid) + ": " + whose +
                            (answer == Authority::Answer::refused
                                 ? ", and polkit did not authorize this account"
                                 : ", and polkit could not be asked"));
                service_.refuse(*call, ActivationFailure{ActivationFailure::Kind::otherAccount, ownerName},
                                reply);
                return;
            }
            // The answer may have waited on a person for a while: the process is judged again.
            if (auto after = check(*peer); !after.admitted()) {
                refused(after);
                return;
            }
            config_.log("brantel-helper: polkit authorized uid " + std::to_string(uid) +
                        (owner || !known ? " to manage the setup of " + ownerName
                                         : std::string(" to manage the setup, which has no recorded owner")));
            // An administrator's removal leaves the computer to whoever sets it up next.
            afterRemoval = [this, record] {
                if (record.clear()) config_.log("brantel-helper: the setup's owner was cleared");
            };
        }
        // An unowned setup becomes the account's whose activation set it up; one that failed
        // claims nothing.
        if (HelperOwnership::claimsOnSuccess(uid, known, owner, *call)) {
            afterActivation = [this, record, uid] {
                auto claimed = record.claim(uid);
                if (!claimed.ok())
                    config_.log("brantel-helper: the owner cannot be recorded: " + claimed.error());
                else if (*claimed == uid)
                    config_.log("brantel-helper: this computer's setup now belongs to " +
                                accountNameOrNumber(uid) + " (uid " + std::to_string(uid) + ")");
            };
        }
    }

    switch (*call) {
        case HelperCall::probe:
            service_.probe(body, reply);
            break;
        case HelperCall::activate: {
            BrantelHelperService::Caller caller;
            caller.sessionUID = again.uid;
            caller.progress = [fd](ActivationStep step) {
                (void)ipc::send_frame(fd, ipc::FrameKind::stepStarted, rawValue(step));
            };
            service_.activate(body, caller, reply, afterActivation);
            break;
        }
        case HelperCall::release:
            service_.release(body, reply);
            break;
        case HelperCall::removeComponents:
            service_.removeComponents(body, reply, afterRemoval);
            break;
    }
}

}  // namespace BrantelActivation
