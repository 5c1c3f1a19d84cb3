/*
 * Keeps a list of property-list dictionaries in memory as one encoded byte string and decodes it
 * afresh on each read. Storing builds an array from copies of the entries, encodes it and swaps
 * the result in under the lock; reading copies the bytes out under the lock and parses them
 * without it. The auto-backup flag is separate state and stays empty until it is set.
 */
#include "app/shell/selftest/destination_store.hpp"

#include <plist/plist.h>

namespace Brantel {

std::vector<SelfTestDestinationStore::Plist> SelfTestDestinationStore::rows() const {
    const std::optional<std::string> stored = bytes();
    std::vector<Plist> out;
    if (!stored || stored->empty()) return out;
    plist_t root = nullptr;
    // A failed parse leaves root null, which the test below turns into an empty result.
    plist_from_memory(stored->data(), static_cast<uint32_t>(stored->size()), &root);
    const Plist owned(root);
    if (!owned || plist_get_node_type(owned.get()) != PLIST_ARRAY) return out;
    const uint32_t n = plist_array_get_size(owned.get());
    for (uint32_t i = 0; i < n; ++i) {
        plist_t item = plist_array_get_item(owned.get(), i);
        // One element that is no dictionary discards the whole list, including rows already
        // copied.
        if (plist_get_node_type(item) != PLIST_DICT) return {};
        // The array still owns the item, so the row has to be a copy to outlive `owned`.
        out.emplace_back(plist_copy(item));
    }
    return out;
}

std::optional<std::string> SelfTestDestinationStore::bytes() const {
    std::lock_guard lock(plistLock_);
    return plist_;
}

void SelfTestDestinationStore::setBytesForTesting(std::optional<std::string> bytes) {
    std::lock_guard lock(plistLock_);
    plist_ = std::move(bytes);
}

std::optional<bool> SelfTestDestinationStore::autoBackup() const {
    std::lock_guard lock(autoBackupLock_);
    return autoBackupBox_;
}

brantel_engine::Result<std::vector<SelfTestDestinationStore::Plist>,
                       SelfTestDestinationStore::Error>
SelfTestDestinationStore::loadDestinations() {
    return rows();
}

brantel_engine::Result<void, SelfTestDestinationStore::Error>
SelfTestDestinationStore::storeDestinations(const std::vector<Plist>& entries) {
    Plist array(plist_new_array());
    // Appending hands the node to the array, hence the copy; null entries are left out.
    for (const Plist& entry : entries)
        if (entry) plist_array_append_item(array.get(), plist_copy(entry.get()));
    char* out = nullptr;
    uint32_t length = 0;
    plist_to_bin(array.get(), &out, &length);
    std::optional<std::string> encoded;
    if (out != nullptr) encoded.emplace(out, length);
    plist_to_bin_free(out);
    std::lock_guard lock(plistLock_);
    plist_ = std::move(encoded);
    return {};
}

bool SelfTestDestinationStore::autoBackupIsSet() {
    std::lock_guard lock(autoBackupLock_);
    return autoBackupBox_.has_value();
}

void SelfTestDestinationStore::setAutoBackup(bool value) {
    std::lock_guard lock(autoBackupLock_);
    autoBackupBox_ = value;
}

}  // namespace Brantel
