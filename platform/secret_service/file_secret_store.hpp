// Secret rows as files, for tests only: one folder (0700) with one file (0600) per row, each
// written whole through the durable small files. Test code constructs it; the application never
// chooses it, and it is never a fallback for an unreachable Secret Service.
#pragma once

#include <filesystem>
#include <mutex>

#include "platform/secret_service/secret_store.hpp"

namespace brantel_platform {

class FileSecretStore final : public SecretStore {
  public:
    explicit FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

    brantel_engine::Result<std::string, SecretError> read(std::string_view service,
                                                          std::string_view account) override;
    brantel_engine::Result<void, SecretError> write(std::string_view service,
                                                    std::string_view account,
                                                    std::string_view secret) override;
    brantel_engine::Result<void, SecretError> remove(std::string_view service,
                                                     std::string_view account) override;

  private:
    std::filesystem::path rowPath(std::string_view service, std::string_view account) const;

    std::filesystem::path folder_;
    std::mutex lock_;
};

}  // namespace brantel_platform
