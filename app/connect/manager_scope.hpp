// The manager's lock holds, shared by the files of `ConnectionManager` (not a public header).
#pragma once

#include <utility>

#include "app/connect/connection_manager.hpp"
#include "base/fault.hpp"

namespace ConnectKit {

namespace manager_locks {

// What the calling thread holds of the manager's locks, and what waits for it to let go of all
// of them: the observers and announcements queued meanwhile.
struct ThreadHolds {
    int sections = 0;   // state lock and write mutex, for the whole of each section
    int scopes = 0;     // the state mutex
    int decisions = 0;  // a renewal's decision
    std::vector<std::function<void()>> pending;

    int all() const { return sections + scopes + decisions; }
};

inline ThreadHolds& here() {
    thread_local ThreadHolds holds;
    return holds;
}

// Runs what was queued once the thread holds nothing of the manager's.
inline void afterRelease() {
    auto& h = here();
    while (h.all() == 0 && !h.pending.empty()) {
        auto run = std::exchange(h.pending, {});
        for (auto& f : run) f();
    }
}

}  // namespace manager_locks

// Holds the state mutex; the observers and announcements queued meanwhile run once the thread
// holds none of the manager's locks.
class ConnectionManager::Scope {
  public:
    explicit Scope(const ConnectionManager& m)
        : m_(const_cast<ConnectionManager&>(m)), lock_(m_.m_) {
        ++manager_locks::here().scopes;
    }
    ~Scope() {
        lock_.unlock();
        --manager_locks::here().scopes;
        manager_locks::afterRelease();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    void notify(Change change) {
        if (auto observer = m_.observer_)
            manager_locks::here().pending.push_back([observer, change] { observer(change); });
    }
    void later(std::function<void()> f) {
        if (f) manager_locks::here().pending.push_back(std::move(f));
    }

  private:
    ConnectionManager& m_;
    std::unique_lock<std::recursive_mutex> lock_;
};

// Holds a renewal's decision; taken before the state mutex, never while holding it.
class ConnectionManager::DecisionHold {
  public:
    explicit DecisionHold(ConnectionManager& m) {
        BRANTEL_INVARIANT(manager_locks::here().scopes == 0,
                          "connection manager: a renewal decision under the state mutex");
        lock_ = std::unique_lock(m.decideLock_);
        ++manager_locks::here().decisions;
    }
    ~DecisionHold() {
        lock_.unlock();
        --manager_locks::here().decisions;
        manager_locks::afterRelease();
    }
    DecisionHold(const DecisionHold&) = delete;
    DecisionHold& operator=(const DecisionHold&) = delete;

  private:
    std::unique_lock<std::mutex> lock_;
};

template <class Body>
auto ConnectionManager::inSection(Body&& body) -> std::invoke_result_t<Body&> {
    using Out = std::invoke_result_t<Body&>;
    auto& holds = manager_locks::here();
    // Waiting for the state lock while holding a mutex of the manager could wait for ever on a
    // batch that waits for that mutex.
    BRANTEL_INVARIANT(holds.scopes == 0 && holds.decisions == 0,
                      "connection manager: the state lock requested under the manager's mutex");
    ++holds.sections;
    struct Leave {
        ~Leave() {
            --manager_locks::here().sections;
            manager_locks::afterRelease();
        }
    } leave;
    return ConnectState::withExclusiveLock(stateDirectory_, [&]() -> Out {
        std::lock_guard write(writeLock_);
        return body();
    });
}

}  // namespace ConnectKit
