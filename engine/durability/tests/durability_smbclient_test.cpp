// smbclient against the engine's listener whose disk share is backed by a bucket (the test S3
// server): a 20 MiB put goes up part by part and its tail at CLOSE, the object reads back
// byte-identical with botocore, the local copy is emptied while listings and gets stay true,
// and a rename moves the object. Also the FLUSH interim answer of such a share, seen through the
// connection itself.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/s3rver_process.hpp"
#include "engine/durability/durability.hpp"
#include "engine/objectstore/sigv4.hpp"
#include "engine/smb/tests/listener_fixture.hpp"
#include "engine/tests/test_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "engine/objectstore/transport.hpp"

using namespace brantel_engine;
using namespace brantel_test;

namespace {

constexpr const char* kAccess = "BRANTELSMBKEY";
constexpr const char* kSecret = "smb/secret+Key0123456789";
constexpr const char* kBucket = "brantel-smb";
constexpr std::uint64_t MiB = 1024 * 1024;


std::string file_digest(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    return sigv4::hex(crypto::sha256({wire::as_bytes(s)})) + " " + std::to_string(s.size());
}

}  // namespace

TEST(DurabilitySmbclient, PutListGetAndRenameThroughABucketBackedShare) {
    if (::access("/usr/bin/smbclient", X_OK) != 0) GTEST_SKIP() << "no smbclient";
    brantel_test::S3rverProcess s3(kBucket, kAccess, kSecret);
    ASSERT_TRUE(s3.running());
    TempDir t;
    const auto share = t.mkdir("share");
    const auto local = t.mkdir("local");

    auto client = std::make_shared<r2::Client>(s3.endpoint(), kBucket, kAccess, kSecret,
                                               std::make_unique<transport::HttpsTransport>());
    durability::BandStore store(client, "tm/smb", t.path() / "r2" / "usage.txt", nullptr);
    store.ack()->cap_at(durability::kAckCapacity);
    ASSERT_TRUE(store.seed_usage().learned);
    auto bands = std::make_shared<durability::Bands>(std::move(store));

    config::Config cfg = test_config();
    cfg.shares[0].path = share;
    cfg.bands = bands;
    ListenerFixture server(std::move(cfg));

    // 20 MiB of varied bytes.
    {
        std::ofstream f(local / "big", std::ios::binary);
        std::uint64_t x = 88172645463325252ull;
        for (std::uint64_t i = 0; i < 20 * MiB / 8; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            f.write(reinterpret_cast<const char*>(&x), 8);
        }
    }
    // The put's requests wait for the bucket's part of each write: smbclient waits for the
    // answers (-t), however slowly a busy machine gives them, rather than give up after 20 s.
    const std::string smb = "/usr/bin/smbclient -t 600 -m SMB3_11 --option='client signing=required' -p " +
                            std::to_string(server.port()) +
                            " -U timemachine%secret //127.0.0.1/BrantelTM ";
    auto put = run(smb + "-c 'lcd " + local.string() + "; put big band.bin'");
    ASSERT_EQ(put.status, 0) << put.output;

    // Two parts went up with the writes that completed them, the 4 MiB tail at CLOSE.
    auto log = bands->store().ack()->snapshot();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back().kind, durability::AckRecord::Commit);
    EXPECT_EQ(log.back().length, 20 * MiB);
    std::uint64_t last_write_durable = 0;
    for (const auto& r : log)
        if (r.kind == durability::AckRecord::Write) last_write_durable = r.durable;
    EXPECT_EQ(last_write_durable, 16 * MiB);

    const std::string py =
        "/usr/bin/python3 " BRANTEL_SOURCE_DIR "/engine/objectstore/tests/botocore_objects.py < ";
    auto oracle = [&](const std::vector<std::string>& keys) {
        std::ofstream(t.path() / "q.json") << nlohmann::json{
            {"endpoint", s3.endpoint()},
            {"bucket", kBucket},
            {"access", kAccess},
            {"secret", kSecret},
            {"keys", keys}}.dump();
        return run(py + (t.path() / "q.json").string()).output;
    };
    EXPECT_EQ(oracle({"tm/smb/band.bin"}), file_digest(local / "big") + "\n");

    // Emptied locally, yet listed and served at its true size and content.
    struct stat st {};
    ASSERT_EQ(::stat((share / "band.bin").c_str(), &st), 0);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, MiB);
    auto ls = run(smb + "-c 'ls band.bin'");
    EXPECT_NE(ls.output.find("20971520"), std::string::npos) << ls.output;
    auto get = run(smb + "-c 'lcd " + local.string() + "; get band.bin back'");
    ASSERT_EQ(get.status, 0) << get.output;
    EXPECT_EQ(file_digest(local / "back"), file_digest(local / "big"));

    // A rename moves the object; the old key is gone.
    auto mv = run(smb + "-c 'rename band.bin renamed.bin'");
    ASSERT_EQ(mv.status, 0) << mv.output;
    EXPECT_EQ(oracle({"tm/smb/band.bin", "tm/smb/renamed.bin"}),
              "missing\n" + file_digest(local / "big") + "\n");
    EXPECT_EQ(bands->store().used(), 20 * MiB);
}

// A FLUSH of bytes that are written but not yet uploaded: the connection sends the interim
// STATUS_PENDING answer ahead of the FLUSH's own answer; once nothing is outstanding, none.
TEST(DurabilitySmbclient, FlushWithOutstandingUploadsIsPrecededByAnInterim) {
    brantel_test::S3rverProcess s3(kBucket, kAccess, kSecret);
    ASSERT_TRUE(s3.running());
    TempDir t;
    auto client = std::make_shared<r2::Client>(s3.endpoint(), kBucket, kAccess, kSecret,
                                               std::make_unique<transport::HttpsTransport>());
    durability::BandStore store(client, "tm/flush", t.path() / "r2" / "usage.txt", nullptr);
    ASSERT_TRUE(store.seed_usage().learned);
    config::Config cfg = test_config();
    cfg.shares[0].path = t.mkdir("share");
    cfg.bands = std::make_shared<durability::Bands>(std::move(store));
    auto d = connect_disk(std::move(cfg), 5);
    auto send = [&](std::uint16_t command, std::uint64_t message_id, wire::Bytes body) {
        return d.conn->handle_frame(encode({.command = command, .message_id = message_id, .session_id = 5,
                                            .tree_id = d.tree, .flags = 0x20, .body = std::move(body)}));
    };

    auto created = replies(send(smb2::command::create, 1, create_body("band", 5)).frames.at(0))[0];
    ASSERT_EQ(created.header.status, ntstatus::success);
    const smb2::FileId id{wire::load_u64(created.body().data() + 64), wire::load_u64(created.body().data() + 72)};
    ASSERT_EQ(replies(send(smb2::command::write, 2, write_body(id, 0, "not yet uploaded")).frames.at(0))[0]
                  .header.status,
              ntstatus::success);

    auto out = send(smb2::command::flush, 3, close_body(id));
    ASSERT_EQ(out.frames.size(), 2u);
    ASSERT_EQ(out.frames[0].size(), 73u);
    const auto interim = replies(out.frames[0])[0];
    EXPECT_EQ(interim.header.status, ntstatus::pending);
    EXPECT_EQ(interim.header.command, smb2::command::flush);
    EXPECT_EQ(interim.header.flags, 0x20u | 0x3u);  // priority kept, async, never signed
    EXPECT_EQ(interim.header.credits, 1u);
    EXPECT_EQ(interim.header.message_id, 3u);
    EXPECT_EQ(std::get<smb2::header::Async>(interim.header.form).async_id, 3u);
    EXPECT_EQ(wire::to_hex(interim.body()), "090000000000000000");
    const auto answer = replies(out.frames[1])[0];
    EXPECT_EQ(answer.header.status, ntstatus::success);
    EXPECT_FALSE(answer.header.is_async());
    EXPECT_EQ(answer.header.message_id, 3u);

    // CLOSE commits the tail; a FLUSH of the folder holding it has nothing to wait for.
    ASSERT_EQ(replies(send(smb2::command::close, 4, close_body(id)).frames.at(0))[0].header.status,
              ntstatus::success);
    auto root = replies(send(smb2::command::create, 5, create_body("", 1, 1)).frames.at(0))[0];
    ASSERT_EQ(root.header.status, ntstatus::success);
    const smb2::FileId folder{wire::load_u64(root.body().data() + 64), wire::load_u64(root.body().data() + 72)};
    EXPECT_EQ(send(smb2::command::flush, 6, close_body(folder)).frames.size(), 1u);
}
