#include "platform/app/partition_list.hpp"

#include <mutex>

namespace brantel_platform::PartitionList {
namespace {

struct Recorder {
    std::mutex lock;
    std::vector<Record> records;
};

Recorder& recorder() {
    static Recorder r;
    return r;
}

}  // namespace

void apply(std::string_view account, std::string_view service, std::string_view partition) {
    std::lock_guard guard(recorder().lock);
    recorder().records.push_back(
        {std::string(account), std::string(service), std::string(partition)});
}

std::vector<Record> recordsForTest() {
    std::lock_guard guard(recorder().lock);
    return recorder().records;
}

void clearForTest() {
    std::lock_guard guard(recorder().lock);
    recorder().records.clear();
}

}  // namespace brantel_platform::PartitionList
