// The manager's lock scope, shared by the files of `ConnectionManager` (not a public header).
#pragma once

#include "app/connect/connection_manager.hpp"

namespace ConnectKit {

// Holds the manager's mutex; the observers and announcements queued meanwhile run once the
// outermost scope has let go of it.
class ConnectionManager::Scope {
  public:
    explicit Scope(const ConnectionManager& m)
        : m_(const_cast<ConnectionManager&>(m)), lock_(m_.m_) {
        ++m_.depth_;
    }
    ~Scope() {
        std::vector<std::function<void()>> run;
        if (--m_.depth_ == 0) run.swap(m_.deferred_);
        lock_.unlock();
        for (auto& f : run) f();
    }
    void notify(Change change) {
        if (auto observer = m_.observer_)
            m_.deferred_.push_back([observer, change] { observer(change); });
    }
    void later(std::function<void()> f) {
        if (f) m_.deferred_.push_back(std::move(f));
    }

  private:
    ConnectionManager& m_;
    std::unique_lock<std::recursive_mutex> lock_;
};

}  // namespace ConnectKit
