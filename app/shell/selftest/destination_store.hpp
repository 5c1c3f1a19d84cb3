// SelfTestDestinationStore: Time Machine's destination preferences in memory, so the self-test
// can run the registrar without touching the system's preferences. The rows are kept as one
// binary property list (an array of dictionaries); each of its two fields has a lock of its own,
// so the registrar may call it from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/activation/registration.hpp"

namespace Brantel {

class SelfTestDestinationStore final : public BrantelActivation::DestinationPreferencesStore {
  public:
    using Plist = BrantelActivation::Plist;

    // The stored rows; none when nothing is stored or the bytes are not such a property list.
    std::vector<Plist> rows() const;
    // The stored bytes (for tests).
    std::optional<std::string> bytes() const;
    void setBytesForTesting(std::optional<std::string> bytes);
    std::optional<bool> autoBackup() const;

    brantel_engine::Result<std::vector<Plist>, Error> loadDestinations() override;
    brantel_engine::Result<void, Error> storeDestinations(const std::vector<Plist>& entries) override;
    bool autoBackupIsSet() override;
    void setAutoBackup(bool value) override;

  private:
    mutable std::mutex plistLock_;
    std::optional<std::string> plist_;
    mutable std::mutex autoBackupLock_;
    std::optional<bool> autoBackupBox_;
};

}  // namespace Brantel
