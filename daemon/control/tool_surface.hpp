// The tool surface: the control interface's slot for the read-only index store that POST
// "/tools" answers from. The daemon fills it at start-up when the index exists, POST
// "/index/refresh" fills it when it is empty, and every successful refresh pass replaces it. A
// question holds its own reference to the store, so a store replaced meanwhile lives until the
// question is answered.
#pragma once

#include <memory>
#include <mutex>

#include "daemon/index/store.hpp"

namespace brantel_daemon::control {

// A read-only store and the mutex that serialises the questions asked of it.
struct SharedIndexStore {
    explicit SharedIndexStore(index::store::IndexStore s) : store(std::move(s)) {}
    std::mutex mu;
    index::store::IndexStore store;
};

class ToolSurface {
  public:
    // The store of a successful open, shared; none when the open failed (the error is dropped).
    static std::shared_ptr<SharedIndexStore> opened(
        index::walker::IndexResult<index::store::IndexStore> result);

    // A new reference to the store in the slot, or none.
    std::shared_ptr<SharedIndexStore> store() const;
    // Puts the store into the slot, releasing the one held; answers whether one was held.
    bool attach(index::store::IndexStore store);
    // Puts the store into the slot only when the slot is empty; answers whether it did.
    bool attach_if_empty(index::store::IndexStore store);

  private:
    mutable std::mutex mu_;  // guards slot_ only; never held while a question is answered
    std::shared_ptr<SharedIndexStore> slot_;
};

}  // namespace brantel_daemon::control
