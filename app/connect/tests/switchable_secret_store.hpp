// A file-backed secret store whose reads and writes can be made to fail, for the kit's tests.
#pragma once

#include <filesystem>

#include "platform/secret_service/file_secret_store.hpp"

namespace ConnectKit::test {

class SwitchableStore final : public brantel_platform::SecretStore {
  public:
    explicit SwitchableStore(std::filesystem::path folder) : inner_(std::move(folder)) {}
    brantel_engine::Result<std::string, brantel_platform::SecretError> read(
        std::string_view s, std::string_view a) override {
        if (failReads) return brantel_engine::Err{ioError()};
        return inner_.read(s, a);
    }
    brantel_engine::Result<void, brantel_platform::SecretError> write(std::string_view s,
                                                                      std::string_view a,
                                                                      std::string_view v) override {
        if (failWrites > 0) {
            --failWrites;
            return brantel_engine::Err{ioError()};
        }
        return inner_.write(s, a, v);
    }
    brantel_engine::Result<void, brantel_platform::SecretError> remove(
        std::string_view s, std::string_view a) override {
        if (ignoreRemoves) return {};
        return inner_.remove(s, a);
    }

    int failWrites = 0;  // how many of the next writes fail
    bool failReads = false;
    bool ignoreRemoves = false;  // a delete reports success and keeps the row

  private:
    static brantel_platform::SecretError ioError() {
        return {brantel_platform::secret_status::io, "io"};
    }
    brantel_platform::FileSecretStore inner_;
};

}  // namespace ConnectKit::test
