#include "app/activation/helper_listener.hpp"

#include <chrono>
#include <iostream>
#include <thread>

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

void HelperListener::serve() {
    while (!stopping_) {
        auto accepted = ipc::accept_for(socket_.get(), std::chrono::milliseconds(200));
        if (!accepted.ok()) {
            config_.log("brantel-helper: listening stopped: " + accepted.error().text);
            return;
        }
        if (!*accepted) continue;
        {
            std::lock_guard lock(callsMutex_);
            // A flood of local connections is closed at once beyond the bound; each admitted
            // caller needs one connection for one call.
            if (calls_ >= kMaxConnections) continue;
            ++calls_;
        }
        std::thread([this, c = std::move(**accepted)]() mutable {
            handle(std::move(c));
            std::lock_guard lock(callsMutex_);
            --calls_;
            callsDone_.notify_all();
        }).detach();
    }
}

void HelperListener::stop() { stopping_ = true; }

bool HelperListener::waitForCalls(std::chrono::milliseconds bound) {
    std::unique_lock lock(callsMutex_);
    return callsDone_.wait_for(lock, bound, [this] { return calls_ == 0; });
}

PeerCheck HelperListener::check(int fd) {
    if (config_.checkPeer) return config_.checkPeer(fd);
    return checkPeer(fd, config_.callerRequirement, config_.trustDir);
}

void HelperListener::handle(ipc::Fd connection) {
    const int fd = connection.get();
    auto refused = [&](const PeerCheck& c) {
        config_.log("brantel-helper: refused a peer: uid " + std::to_string(c.uid) + ", pid " +
                    std::to_string(c.pid) + ", executable " +
                    (c.executable.empty() ? std::string("unknown") : c.executable) + ": " +
                    *c.refusal);
    };
    auto first = check(fd);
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
    // From here the kernel names the sender of each frame: the call is judged by the process
    // that sends it, which may not be the one that connected.
    (void)ipc::name_senders(fd);
    if (!ipc::send_frame(fd, ipc::FrameKind::hello, "").ok()) return;

    std::optional<ipc::Credentials> sender;
    auto frame =
        ipc::receive_frame(fd, std::chrono::steady_clock::now() + config_.requestBound, &sender);
    // No call in time, a frame over the frame limit or a malformed one: closed, no reply.
    if (!frame.ok()) return;
    const ipc::FrameKind kind = frame->kind;
    const std::string body = std::move(frame->body);
    // Checked again for the call itself: its sender must run the signed executable now.
    auto again = config_.checkPeer || !sender
                     ? check(fd)
                     : checkSender(sender->uid, sender->pid, config_.callerRequirement, config_.trustDir);
    if (!again.admitted()) {
        refused(again);
        return;
    }
    auto reply = [fd](const std::string& data) {
        (void)ipc::send_frame(fd, ipc::FrameKind::reply, data);
    };
    switch (kind) {
        case ipc::FrameKind::probe:
            service_.probe(body, reply);
            break;
        case ipc::FrameKind::activate: {
            BrantelHelperService::Caller caller;
            caller.sessionUID = again.uid;
            caller.progress = [fd](ActivationStep step) {
                (void)ipc::send_frame(fd, ipc::FrameKind::stepStarted, rawValue(step));
            };
            service_.activate(body, caller, reply);
            break;
        }
        case ipc::FrameKind::release:
            service_.release(body, reply);
            break;
        case ipc::FrameKind::removeComponents:
            service_.removeComponents(body, reply);
            break;
        default:
            break;  // not a call: closed without a reply
    }
}

}  // namespace BrantelActivation
