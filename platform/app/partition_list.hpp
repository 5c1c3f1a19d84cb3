// The keychain's partition list of a sign-in row (which signing teams may read it without asking).
// Linux secret stores have no such list: this stand-in records each request (the newest
// `kRecordsKept` of them) and starts no process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brantel_platform::PartitionList {

struct Record {
    std::string account;
    std::string service;
    std::string partition;  // "teamid:" and the signing team
    bool operator==(const Record&) const = default;
};

inline constexpr std::size_t kRecordsKept = 64;

// Asks for the row of `service` and `account` to be readable by `partition`.
void apply(std::string_view account, std::string_view service, std::string_view partition);

// The kept requests, oldest first.
std::vector<Record> recordsForTest();
void clearForTest();

}  // namespace brantel_platform::PartitionList
