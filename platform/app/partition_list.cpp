#include "platform/app/partition_list.hpp"

#include <deque>
#include <mutex>

namespace brantel_platform::PartitionList {
namespace {

// The newest requests only: every sign-in row write asks again, for as long as the process runs.
struct Recorder {
    std::mutex lock;
    std::deque<Record> records;
};

Recorder& recorder() {
    static Recorder r;
    return r;
}

}  // namespace

void apply(std::string_view account, std::string_view service, std::string_view partition) {
    std::lock_guard guard(recorder().lock);
    auto& records = recorder().records;
    records.push_back({std::string(account), std::string(service), std::string(partition)});
    while (records.size() > kRecordsKept) records.pop_front();
}

std::vector<Record> recordsForTest() {
    std::lock_guard guard(recorder().lock);
    return {recorder().records.begin(), recorder().records.end()};
}

void clearForTest() {
    std::lock_guard guard(recorder().lock);
    recorder().records.clear();
}

}  // namespace brantel_platform::PartitionList
