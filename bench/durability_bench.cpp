// Figures for a large sequential write through a disk tree's file operations: without a bucket,
// and with one (the test S3 server on loopback) with and without mirroring the usage counter,
// whose object a writer of its own keeps up with the growing writes. Prints throughput and mean write latency;
// it is a measurement for weighing that cost, not a test.
//
//   durability_bench [MiB to write, default 256] [folder on the disk to measure, default /var/tmp]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/s3rver_process.hpp"
#include "engine/durability/durability.hpp"
#include "engine/share/fs_ops.hpp"
#include "engine/log.hpp"
#include "engine/objectstore/transport.hpp"

using namespace brantel_engine;
namespace cr = smb2::create;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// The close is timed apart from the writes, so work that a close has to wait for does not lower
// the write throughput.
struct Figures {
    double write_seconds = 0;
    double close_seconds = 0;
};

// Creates one file, fills it with 1 MiB writes in order and closes it. A failing status ends the
// process, since figures from a partial run could not be compared.
Figures run(fs_ops::FileOps& ops, std::uint64_t mib) {
    fs_ops::HandleTable table;
    cr::CreateRequest req;
    req.name = "Mac.sparsebundle\\bands\\big";
    req.create_disposition = cr::disposition::overwrite_if;
    req.desired_access = cr::access::maximum_allowed;
    auto created = ops.create(req, table);
    if (created.status != ntstatus::success) {
        std::fprintf(stderr, "create failed: 0x%08x\n", created.status);
        std::exit(1);
    }
    // The handle is two 64-bit halves in the body of the create answer, at bytes 64 and 72; the
    // writes and the close both need it.
    fs_ops::FileId id{wire::load_u64(created.body.data() + 64),
                      wire::load_u64(created.body.data() + 72)};
    wire::Bytes block(MiB);
    // The multiplier is odd, so the low byte goes through all 256 values before the pattern
    // repeats.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131);
    Figures f;
    auto start = Clock::now();
    for (std::uint64_t i = 0; i < mib; ++i) {
        // Makes each block differ from the one before it, at the cost of a single store inside the
        // timed span. The value comes round again after 256 blocks.
        block[0] = static_cast<std::uint8_t>(i);
        auto a = ops.write(block, i * MiB, id, 0, table);
        if (a.status != ntstatus::success) {
            std::fprintf(stderr, "write failed: 0x%08x\n", a.status);
            std::exit(1);
        }
    }
    // Read before the close, as this moment both ends the write time and starts the close time.
    auto wrote = Clock::now();
    if (ops.close(id, 0, table).status != ntstatus::success) {
        std::fprintf(stderr, "close failed\n");
        std::exit(1);
    }
    auto closed = Clock::now();
    f.write_seconds = std::chrono::duration<double>(wrote - start).count();
    f.close_seconds = std::chrono::duration<double>(closed - wrote).count();
    return f;
}

// Each write is exactly 1 MiB, so dividing by the MiB count also gives the mean time per write:
// 256 MiB in 2 s prints 128.0 MiB/s and 7.81 ms.
void print(const char* what, std::uint64_t mib, const Figures& f) {
    std::printf("%-34s %8.1f MiB/s  %8.2f ms/write  close %7.2f s\n", what,
                static_cast<double>(mib) / f.write_seconds, f.write_seconds * 1000.0 / mib,
                f.close_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::filesystem::path base = argc > 2 ? argv[2] : "/var/tmp";
    // Drops every event and answers false for every level, which keeps log output out of the
    // figures.
    log::set_backend([](const log::Event&) {}, [](log::Level, std::string_view) { return false; });

    // The name must end in six X characters, which mkdtemp overwrites in place; afterwards this
    // string holds the real folder.
    std::string templ = (base / "brantel-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return 1;
    const std::filesystem::path root = templ;
    std::filesystem::create_directories(root / "plain" / "Mac.sparsebundle" / "bands");

    std::printf("sequential write of %llu MiB in 1 MiB requests\n",
                static_cast<unsigned long long>(mib));
    {
        // Needs no server, so this figure is printed even when the server below does not start.
        fs_ops::FileOps plain("BrantelTM", root / "plain");
        print("local only (no bucket)", mib, run(plain, mib));
    }

    brantel_test::S3rverProcess server("brantel-bench", "BENCHKEY", "bench/secret");
    if (!server.running()) {
        std::fprintf(stderr, "the test S3 server did not start (run scripts/setup)\n");
        std::filesystem::remove_all(root);
        return 1;
    }
    for (bool mirror : {true, false}) {
        // Each variant has its own share folder, and its own prefix below, so the second run does
        // not meet the files of the first.
        const auto share = root / (mirror ? "mirrored" : "unmirrored");
        std::filesystem::create_directories(share / "Mac.sparsebundle" / "bands");
        auto client = std::make_shared<r2::Client>(server.endpoint(), "brantel-bench", "BENCHKEY",
                                                   "bench/secret",
                                                   std::make_unique<transport::HttpsTransport>());
        durability::BandStore store(client, mirror ? "tm/mirrored" : "tm/unmirrored",
                                    root / "r2" / "usage.txt", nullptr);
        // Has to be set before the store is moved into Bands, after which this local object is no
        // longer the one in use.
        store.set_mirror_usage(mirror);
        auto bands = std::make_shared<durability::Bands>(std::move(store));
        auto ops = fs_ops::FileOps::with_bands("BrantelTM", share, bands);
        print(mirror ? "bucket, usage object mirrored" : "bucket, usage object not mirrored",
              mib, run(ops, mib));
    }
    std::filesystem::remove_all(root);
    return 0;
}
