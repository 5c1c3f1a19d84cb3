// Real SMB clients on several connections racing renames against commits, with the share backed
// by the tests' S3 server: a CLOSE and a rename of its folder, or of another file over it, come one
// after the other, so the share's files, the bucket's objects and the usage counter agree after
// each round, and every file reads back what was written.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "engine/durability/durability.hpp"
#include "engine/objectstore/transport.hpp"
#include "engine/smb/tests/listener_fixture.hpp"
#include "engine/tests/test_support.hpp"
#include "tests/support/s3rver_process.hpp"
#include "tests/support/temp_dir.hpp"

using namespace brantel_engine;
using namespace brantel_test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBucket = "brantel-names";
constexpr const char* kAccess = "BRANTELNAMESKEY";
constexpr const char* kSecret = "names-secret-key-for-tests";

std::map<std::string, std::uint64_t> share_files(const fs::path& root) {
    std::map<std::string, std::uint64_t> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        if (it->path().filename() == std::string(vfs::kSidecarFolder)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[it->path().lexically_relative(root).generic_string()] = it->file_size();
    }
    return out;
}

}  // namespace

TEST(NameOrderPeers, ClosesAndRenamesOfTheirNamesComeOneAfterTheOther) {
    if (!s3rver_installed()) GTEST_SKIP() << "no S3 test server (scripts/setup installs it)";
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    S3rverProcess s3(kBucket, kAccess, kSecret);
    ASSERT_TRUE(s3.running());
    TempDir temp;
    const fs::path share = temp.mkdir("share");
    auto client = std::make_shared<r2::Client>(s3.endpoint(), kBucket, kAccess, kSecret,
                                               std::make_unique<transport::HttpsTransport>());
    durability::BandStore store(client, "tm/names", std::nullopt, std::make_shared<durability::AckLog>());
    auto bands = std::make_shared<durability::Bands>(std::move(store));

    auto cfg = test_config();
    cfg.shares[0].path = share;
    cfg.bands = bands;
    ListenerFixture server(cfg, 4);
    auto r = run("PYTHONPATH=" BRANTEL_SOURCE_DIR "/tests/peer/lib /usr/bin/python3 " BRANTEL_SOURCE_DIR
                 "/engine/smb/tests/peers/close_rename_race.py " +
                 std::to_string(server.port()) + " timemachine secret 4");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(server.stop());

    auto listed = client->list_objects("tm/names/");
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    std::map<std::string, std::uint64_t> objects;
    std::uint64_t held = 0;
    for (const auto& o : *listed) {
        if (o.key == "tm/names/_usage") continue;
        objects[o.key.substr(std::string("tm/names/").size())] = o.size;
        held += o.size;
    }
    EXPECT_EQ(objects, share_files(share));
    EXPECT_EQ(bands->store().used(), held);
}
