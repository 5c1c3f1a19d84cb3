/*
 * Guards one replaceable slot with a mutex and hands out shared references, so a swap never waits
 * for a question that is still using the old store.
 */
#include "daemon/control/tool_surface.hpp"

namespace brantel_daemon::control {

std::shared_ptr<SharedIndexStore> ToolSurface::opened(
    index::walker::IndexResult<index::store::IndexStore> result) {
    if (!result.ok()) return nullptr;
    return std::make_shared<SharedIndexStore>(std::move(result).value());
}

std::shared_ptr<SharedIndexStore> ToolSurface::store() const {
    std::lock_guard lock(mu_);
    return slot_;
}

bool ToolSurface::attach(index::store::IndexStore store) {
    auto fresh = std::make_shared<SharedIndexStore>(std::move(store));
    std::shared_ptr<SharedIndexStore> old;
    {
        std::lock_guard lock(mu_);
        old = std::move(slot_);
        slot_ = std::move(fresh);
    }
    // The old store closes here, outside the lock, unless a question still holds it.
    return old != nullptr;
}

bool ToolSurface::attach_if_empty(index::store::IndexStore store) {
    // The check and the fill happen under one lock, so of two callers racing for an empty slot
    // exactly one succeeds.
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_ = std::make_shared<SharedIndexStore>(std::move(store));
    return true;
}

}  // namespace brantel_daemon::control
