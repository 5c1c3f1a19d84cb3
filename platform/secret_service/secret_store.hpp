// Secret rows kept by service and account name (the keychain's generic passwords). A row holds
// bytes; "not found" has its own status, distinct from every failure, so a caller can tell "no
// row" from "the store could not be asked".
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace brantel_platform {

// Status numbers of the secret stores. Not found is the keychain's own number; every failure has
// a fixed negative number of its own.
namespace secret_status {
inline constexpr int not_found = -25300;
inline constexpr int not_available = -25291;  // no store on the bus, or it cannot be reached
inline constexpr int interaction_not_allowed = -25308;  // locked, and unlocking needs a person
inline constexpr int user_canceled = -128;              // the person dismissed the unlock prompt
inline constexpr int io = -36;                          // reading or writing the store failed
inline constexpr int internal = -2070;                  // any other failure of the store
}  // namespace secret_status

struct SecretError {
    int status = secret_status::internal;
    std::string text;  // never holds a secret
    bool not_found() const { return status == secret_status::not_found; }
};

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The row's bytes; `not_found` when there is no such row.
    virtual brantel_engine::Result<std::string, SecretError> read(std::string_view service,
                                                                  std::string_view account) = 0;
    // Writes the row, replacing an existing one in the same step.
    virtual brantel_engine::Result<void, SecretError> write(std::string_view service,
                                                            std::string_view account,
                                                            std::string_view secret) = 0;
    // Removes the row; `not_found` when there was none.
    virtual brantel_engine::Result<void, SecretError> remove(std::string_view service,
                                                             std::string_view account) = 0;
};

}  // namespace brantel_platform
