// Local accounts and narrow access grants for files that root keeps for one desktop user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace brantel_platform::user_access {

struct Account {
    uid_t uid;
    gid_t gid;  // the account's primary group
};

// The local account of `name` (a user name, or a decimal uid with an optional "+"); nothing
// when the system knows no such account.
std::optional<Account> lookup(std::string_view name);

struct AccessError {
    int os_error;
    std::string text() const;
};

// Lets `uid` pass through the folder (search only: it can open entries whose names it knows but
// cannot list the folder), by a named-user entry in the folder's access control list; other
// entries are kept. The folder is opened without following a symbolic link.
brantel_engine::Result<void, AccessError> grant_search(const std::filesystem::path& folder,
                                                       uid_t uid);

// The permission bits (rwx as 0..7) of the named-user entry for `uid`, when there is one.
std::optional<unsigned> named_user_permissions(const std::filesystem::path& folder, uid_t uid);

}  // namespace brantel_platform::user_access
