// Share name figures: what a CREATE of a deep name costs the daemon. For names that exist (a
// folder chain 1,000 and 2,000 folders deep, opened) and names that cannot (16,000 folders deep,
// 32,001 characters, past any host path), the median time of the CREATE, and for the existing
// names its ratio to one stat of the same path by the host (the kernel's own walk of the name).
// Prints figures; it is not a test.
//
//   build/bench/share_names_bench [rounds]      (default 200; the share goes under /var/tmp)
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/log.hpp"
#include "engine/ntstatus.hpp"
#include "engine/share/fs_ops.hpp"

namespace {

using namespace brantel_engine;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace cr = smb2::create;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The median time in ms of `rounds` CREATE + CLOSE of `name`; exits when the CREATE's status is
// not `want`.
double creates(fs_ops::FileOps& ops, const std::string& name, std::uint32_t want, int rounds) {
    handles::HandleTable table;
    cr::CreateRequest req;
    req.name = name;
    req.create_disposition = cr::disposition::open;
    req.desired_access = cr::access::maximum_allowed;
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        auto a = ops.create(req, table);
        const auto t1 = Clock::now();
        if (a.status != want) {
            std::fprintf(stderr, "CREATE of a %zu-character name answered 0x%08X\n", name.size(), a.status);
            std::exit(1);
        }
        if (a.status == ntstatus::success)
            (void)ops.close(smb2::FileId{wire::load_u64(a.body.data() + 64), 1}, 0, table);
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return median(ms);
}

double stats(const fs::path& path, int rounds) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        struct stat st {};
        const auto t0 = Clock::now();
        ::lstat(path.c_str(), &st);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return median(ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    char tmpl[] = "/var/tmp/brantel-names-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path share = tmpl;
    // Refused names are logged; the figures need none of it.
    log::set_backend([](const log::Event&) {}, [](log::Level, std::string_view) { return false; });
    fs_ops::FileOps ops("BrantelTM", share);

    std::printf("CREATE of a deep name (median of %d)\n", rounds);
    for (int depth : {1000, 2000}) {
        std::string name;
        fs::path host = share;
        for (int i = 0; i < depth; ++i) {
            name += (i ? "\\" : "") + std::string("d");
            host /= "d";
            fs::create_directory(host);
        }
        // The client spells every folder in capitals: each step of the walk matches by case.
        std::string upper = name;
        std::replace(upper.begin(), upper.end(), 'd', 'D');
        const double exact = creates(ops, name, ntstatus::success, rounds);
        const double other = creates(ops, upper, ntstatus::success, rounds);
        const double host_walk = stats(host, rounds);
        std::printf("  %5d folders, %5zu characters  %8.3f ms  (%.0f x a stat of the path); in "
                    "capitals %8.3f ms\n",
                    depth, name.size(), exact, exact / std::max(host_walk, 1e-6), other);
    }
    // What the name is refused with: the host's answer to a path longer than any it holds.
    const std::uint32_t refused = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16))
                                           : ntstatus::name_too_long;
    std::string deepest;
    for (int i = 0; i < 16000; ++i) deepest += (i ? "\\" : "") + std::string("x");
    std::printf("  16000 folders, %5zu characters  %8.3f ms  (refused: no host path is that long)\n",
                deepest.size(), creates(ops, deepest, refused, rounds));
    fs::remove_all(share);
    return 0;
}
