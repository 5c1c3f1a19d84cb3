// libFuzzer entry over the APFS reader; built and run by scripts/fuzz-apfs.
#include "daemon/index/apfs/tools/apfs_fuzz_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)brantel_apfs_fuzz::run_one(data, size);
    return 0;
}
