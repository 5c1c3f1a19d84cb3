// Secret rows in the desktop's Secret Service (the login keyring), reached over D-Bus through
// libsecret's synchronous calls. Items are matched by their "service" and "account" attributes
// alone, so a row made by another client with the same attributes (secret-tool) is found. When the
// Secret Service cannot be reached every call fails; nothing is ever kept anywhere else.
#pragma once

#include <mutex>

#include "platform/secret_service/secret_store.hpp"

namespace brantel_platform {

class SecretServiceStore final : public SecretStore {
  public:
    brantel_engine::Result<std::string, SecretError> read(std::string_view service,
                                                          std::string_view account) override;
    brantel_engine::Result<void, SecretError> write(std::string_view service,
                                                    std::string_view account,
                                                    std::string_view secret) override;
    brantel_engine::Result<void, SecretError> remove(std::string_view service,
                                                     std::string_view account) override;

  private:
    std::mutex lock_;
};

}  // namespace brantel_platform
