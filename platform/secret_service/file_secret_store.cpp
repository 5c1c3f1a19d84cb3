/*
 * Keeps secrets on disk, one file per service and account pair, with a file name computed from
 * that pair, so no index is needed. Each public call takes the object's lock, derives the path
 * again and does its file work before letting go. The lock is not recursive, so these calls must
 * not call one another, and it does not cover a second object on the same folder.
 */
#include "platform/secret_service/file_secret_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/durable_file.hpp"
#include "base/wire.hpp"

namespace brantel_platform {
namespace {

using brantel_engine::Err;

SecretError ioFailure(const char* what, int os_error) {
    return SecretError{secret_status::io, std::string(what) + ": " + std::strerror(os_error)};
}

}  // namespace

// The dot never occurs in hexadecimal, so different pairs cannot share a file: "a" and "bc" give
// 61.6263, while "ab" and "c" give 6162.63.
std::filesystem::path FileSecretStore::rowPath(std::string_view service,
                                               std::string_view account) const {
    // Hexadecimal names: no service or account text can reach outside the folder.
    return folder_ / (brantel_engine::wire::to_hex(brantel_engine::wire::as_bytes(service)) + "." +
                      brantel_engine::wire::to_hex(brantel_engine::wire::as_bytes(account)));
}

brantel_engine::Result<std::string, SecretError> FileSecretStore::read(std::string_view service,
                                                                       std::string_view account) {
    std::lock_guard guard(lock_);
    const auto path = rowPath(service, account);
    if (auto bytes = durable_file::read_no_follow(path)) return std::move(*bytes);
    // Only ENOENT means no row, and a folder not yet made gives it too; any other failure of this
    // probe is reported as an io error.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
        return Err{SecretError{secret_status::not_found, "no such secret row"}};
    return Err{ioFailure("cannot read the secret row", errno ? errno : EIO)};
}

brantel_engine::Result<void, SecretError> FileSecretStore::write(std::string_view service,
                                                                 std::string_view account,
                                                                 std::string_view secret) {
    std::lock_guard guard(lock_);
    // Makes the last folder level only, so its parent must exist.
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
        return Err{ioFailure("cannot make the secret folder", errno)};
    auto written =
        durable_file::write(rowPath(service, account), secret, {.mode = 0600, .owner = {}});
    if (!written.ok())
        return Err{ioFailure("cannot write the secret row", written.error().os_error)};
    return {};
}

brantel_engine::Result<void, SecretError> FileSecretStore::remove(std::string_view service,
                                                                  std::string_view account) {
    std::lock_guard guard(lock_);
    if (::unlink(rowPath(service, account).c_str()) == 0) return {};
    if (errno == ENOENT) return Err{SecretError{secret_status::not_found, "no such secret row"}};
    return Err{ioFailure("cannot remove the secret row", errno)};
}

}  // namespace brantel_platform
