// The acknowledgement log, object keys, the usage object's reading and the usage counter, and the
// durability paths the test S3 server cannot take (aborting uploads, failing deletes), against a
// scripted server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "engine/durability/durability.hpp"
#include "engine/log.hpp"
#include "tests/support/scripted_http.hpp"
#include "tests/support/temp_dir.hpp"
#include "engine/objectstore/transport.hpp"

using namespace brantel_engine;
using namespace brantel_engine::durability;
using brantel_test::Action;
using brantel_test::ScriptedHttp;
using brantel_test::TempDir;

namespace {

std::shared_ptr<r2::Client> client_for(const ScriptedHttp& server) {
    auto c = std::make_shared<r2::Client>(server.endpoint(), "b", "AK", "SK",
                                          std::make_unique<transport::HttpsTransport>());
    c->set_wait_for_test([](std::chrono::milliseconds) {});
    return c;
}

AckRecord numbered(std::uint64_t n) {
    return AckRecord{"k", n, 1, 0, n + 1, 0, AckRecord::Write};
}

Action initiated(const std::string& id) {
    return Action::reply(200, "<InitiateMultipartUploadResult><UploadId>" + id +
                                  "</UploadId></InitiateMultipartUploadResult>");
}

Action part_etag(const std::string& etag) {
    return Action::reply(200, "", {{"ETag", "\"" + etag + "\""}});
}

// What the staging file held at each sync, as the durability layer reports its syncs.
std::vector<std::string> g_synced;

void note_sync(int fd) {
    char buf[64];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    g_synced.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

struct SyncsNoted {
    SyncsNoted() { set_sync_observer_for_test(note_sync); }
    ~SyncsNoted() { set_sync_observer_for_test(nullptr); }
};

}  // namespace

TEST(AckLog, KeepsTheNewestRecordsInOrder) {
    struct Case {
        std::size_t capacity, appended, first_kept;
    };
    for (Case c : {Case{4096, 4097, 1}, Case{1, 3, 2}, Case{0, 5000, 0}}) {
        AckLog log;
        log.cap_at(c.capacity);
        for (std::uint64_t i = 0; i < c.appended; ++i) log.record(numbered(i));
        auto all = log.snapshot();
        ASSERT_EQ(all.size(), c.appended - c.first_kept) << c.capacity;
        for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].offset, c.first_kept + i);
        EXPECT_GT(all.back().at, 0u) << "logged records carry their time";
    }
    AckLog shrinking;
    for (std::uint64_t i = 0; i < 10; ++i) shrinking.record(numbered(i));
    shrinking.cap_at(3);
    auto kept = shrinking.snapshot();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept.front().offset, 7u);
}

TEST(BandStore, KeysAndUsageText) {
    BandStore store(nullptr, "tm/0123456789abcdef", std::nullopt, nullptr);
    EXPECT_EQ(store.key_for(""), "tm/0123456789abcdef/band");
    EXPECT_EQ(store.key_for("///"), "tm/0123456789abcdef/band");
    EXPECT_EQ(store.key_for("/a/b"), "tm/0123456789abcdef/a/b");
    EXPECT_EQ(store.key_for("x.sparsebundle/bands/1f"),
              "tm/0123456789abcdef/x.sparsebundle/bands/1f");
    EXPECT_EQ(usage_text(42), "used_bytes=42\n");
    // The counter's object is the store's own; of the share's names, only the one that stands on
    // disk as "_usage" at the top has its key.
    const std::pair<const char*, bool> names[] = {{"_usage", true},    {"/_usage", true},
                                                  {"_USAGE", false},   {"d/_usage", false},
                                                  {"_usage2", false},  {"", false}};
    for (auto [name, kept] : names)
        EXPECT_EQ(store.keeps(store.key_for(name)), kept) << name;
    // Without a usage file and with mirroring off, the counter changes stay in memory.
    ASSERT_TRUE(store.grow(5).ok());
    store.shrink(9);
    EXPECT_EQ(store.used(), 0u);
    store.set_quota(10);
    ASSERT_TRUE(store.grow(10).ok());
    auto over = store.grow(1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().text(), "storage quota exceeded");
    EXPECT_EQ(store.used(), 10u);
}

TEST(BandStore, ReadsTheUsageObject) {
    // Only the counter's own text is a count; anything else under its key is none, as no object
    // is, and never an error: the bucket answered.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"used_bytes=123\n", 123},
        {"used_bytes=0\n", 0},
        {"used_bytes=18446744073709551615\n", UINT64_MAX},
        {"used_bytes=18446744073709551616\n", {}},
        {"used_bytes=  77 \n", {}},
        {"used_bytes=+5\n", {}},
        {"used_bytes=05\n", {}},
        {"used_bytes=-5\n", {}},
        {"used_bytes=\n", {}},
        {"used_bytes=1a2\n", {}},
        {"used_bytes=1099511627776", {}},
        {"used_bytes=12\n\n", {}},
        {"used_bytes=12\r\n", {}},
        {"used_byte", {}},
        {"other=12345678", {}},
        {"used_bytes=\xff", {}},
        {"not a counter", {}},
    };
    for (const auto& [body, value] : cases) {
        ScriptedHttp server({Action::reply(206, body)});
        BandStore store(client_for(server), "tm/p", std::nullopt, nullptr);
        auto got = store.read_usage_object();
        ASSERT_TRUE(got.ok()) << body;
        EXPECT_EQ(*got, value) << body;
        EXPECT_EQ(server.requests().at(0).target, "/b/tm/p/_usage");
        EXPECT_EQ(server.requests().at(0).header("range"), "bytes=0-63");
    }
    ScriptedHttp absent({Action::reply(404, "<Error><Code>NoSuchKey</Code></Error>")});
    BandStore store(client_for(absent), "tm/p", std::nullopt, nullptr);
    auto none = store.read_usage_object();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

TEST(BandStore, AWriteBelowTheUploadedBytesRestartsTheUpload) {
    TempDir t;
    for (int abort_status : {204, 404}) {
        ScriptedHttp server({
            Action::reply(404),  // HEAD: a new file
            initiated("U1"),
            part_etag("e1"),
            Action::reply(abort_status,
                          abort_status == 404 ? "<Error><Code>NoSuchUpload</Code></Error>" : ""),
            initiated("U2"),
            part_etag("e2"),
        });
        BandStore store(client_for(server), "tm/p", std::nullopt, nullptr, 16);
        auto h = store.open("f", t.write("f" + std::to_string(abort_status), ""));
        ASSERT_TRUE(h.ok()) << h.error().text();
        const std::string sixteen = "0123456789abcdef";
        auto first = store.write(**h, 0, wire::as_bytes(sixteen));
        ASSERT_TRUE(first.ok()) << first.error().text();
        EXPECT_EQ(first->durable, 16u);
        auto again = store.write(**h, 4, wire::as_bytes(std::string("WXYZ")));
        ASSERT_TRUE(again.ok()) << again.error().text();
        EXPECT_EQ((*h)->upload_id, "U2");
        EXPECT_EQ((*h)->parts, (std::vector<r2::CompletedPart>{{"e2", 1}}));
        EXPECT_EQ(again->durable, 16u);
        EXPECT_EQ(again->written, 16u);

        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 6u);
        EXPECT_EQ(reqs[3].method, "DELETE");
        EXPECT_EQ(reqs[3].query(), "uploadId=U1");
        EXPECT_EQ(reqs[5].method, "PUT");
        EXPECT_EQ(reqs[5].query(), "partNumber=1&uploadId=U2");
        EXPECT_EQ(reqs[5].body, "0123WXYZ89abcdef") << "the part is sent again whole";
    }
}

TEST(BandStore, AFolderWhoseObjectsCannotAllGoKeepsTheCounter) {
    ScriptedHttp server({
        Action::reply(200,
                      "<ListBucketResult><IsTruncated>false</IsTruncated>"
                      "<Contents><Key>tm/p/d/a</Key><Size>10</Size></Contents>"
                      "<Contents><Key>tm/p/d/b</Key><Size>20</Size></Contents>"
                      "</ListBucketResult>"),
        Action::reply(204),
        Action::reply(500, "<Error><Code>InternalError</Code></Error>"),
    });
    server.set_default(Action::reply(500, "<Error><Code>InternalError</Code></Error>"));
    BandStore store(client_for(server), "tm/p", std::nullopt, nullptr);
    store.set_used(100);
    auto gone = store.delete_dir("d");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(store.used(), 100u);
    auto reqs = server.requests();
    EXPECT_EQ(reqs.at(0).query().find("prefix=tm%2Fp%2Fd%2F") != std::string::npos, true)
        << reqs.at(0).query();
}

TEST(BandStore, MovesAnObjectByServerSideCopy) {
    ScriptedHttp server({
        Action::reply(200, "", {{"Content-Length", "42"}}),  // HEAD of the old key
        Action::reply(200, "<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>"),
        Action::reply(204),
        Action::reply(200, "", {{"Content-Length", "7"}}),
        // A copy that fails after its status line went out.
        Action::reply(200, "<Error><Code>InternalError</Code><Message>late</Message></Error>"),
    });
    BandStore store(client_for(server), "tm/p", std::nullopt, nullptr);
    auto moved = store.move_object("tm/p/a b", "tm/p/c");
    ASSERT_TRUE(moved.ok()) << moved.error().text();
    EXPECT_EQ(moved->value_or(0), 42u);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].target, "/b/tm/p/c");
    EXPECT_EQ(reqs[1].header("x-amz-copy-source"), "/b/tm/p/a%20b");
    EXPECT_EQ(reqs[2].method, "DELETE");
    EXPECT_EQ(reqs[2].target, "/b/tm/p/a%20b");

    auto failed = store.move_object("tm/p/x", "tm/p/y");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(server.requests().size(), 5u) << "the source stays when the copy failed";
}

// A write or flush returns to the disk tree, which answers the client, only after the staging
// file holding its bytes was synced to stable storage: the sync is seen during the call.
TEST(Bands, WritesAndFlushesReturnOnlyOnceTheirBytesAreSynced) {
    TempDir t;
    ScriptedHttp server({Action::reply(404), initiated("U1")});  // HEAD: a new file; its upload
    Bands bands(BandStore(client_for(server), "tm/p", std::nullopt, nullptr));
    const auto path = t.write("f", "");
    const std::string both("abc\0\0xyz", 8);
    struct Step {
        const char* name;
        std::function<GateResult<AckRecord>()> run;
        std::string synced;  // the staging file's bytes a sync during the call must have seen
    };
    const Step steps[] = {
        {"first write", [&] { return bands.write("f", path, 0, wire::as_bytes(std::string_view("abc"))); }, "abc"},
        {"write past the end", [&] { return bands.write("f", path, 5, wire::as_bytes(std::string_view("xyz"))); }, both},
        {"flush", [&] { return bands.flush("f"); }, both},
    };
    SyncsNoted noted;
    for (const auto& step : steps) {
        g_synced.clear();
        auto done = step.run();
        ASSERT_TRUE(done.ok()) << step.name << ": " << done.error().text();
        EXPECT_TRUE(std::find(g_synced.begin(), g_synced.end(), step.synced) != g_synced.end())
            << step.name << ": " << g_synced.size() << " syncs during the call";
    }
}

// The only local copy goes once the bucket holds the file: the committed object must be as long
// as the file and end with its bytes. An object of the right length whose bytes differ leaves the
// staging file whole, and never marked as living in the bucket.
TEST(Bands, TheLocalCopyIsEmptiedOnlyWhenTheObjectEndsWithItsBytes) {
    struct Row {
        const char* what;
        std::string tail;  // what the bucket answers for the object's last bytes
        bool emptied;
    };
    const Row rows[] = {
        {"the object ends with the file's bytes", "abc", true},
        {"an object of the file's length with other bytes", "xyz", false},
    };
    for (const auto& row : rows) {
        TempDir t;
        ScriptedHttp server({
            Action::reply(404),  // HEAD: a new file
            initiated("U"),
            part_etag("e1"),
            Action::reply(200, "<CompleteMultipartUploadResult></CompleteMultipartUploadResult>"),
            Action::reply(200, "", {{"Content-Length", "3"}}),  // HEAD of the committed object
            Action::reply(206, row.tail),
        });
        Bands bands(BandStore(client_for(server), "tm/p", std::nullopt, nullptr));
        const auto path = t.write("f", "");
        auto written = bands.write("f", path, 0, wire::as_bytes(std::string_view("abc")));
        ASSERT_TRUE(written.ok()) << row.what << ": " << written.error().text();
        auto committed = bands.finish("f");
        ASSERT_TRUE(committed.ok()) << row.what << ": " << committed.error().text();
        const auto last = server.requests().back();
        EXPECT_EQ(last.method + " " + last.header("range"), "GET bytes=0-2") << row.what;
        EXPECT_EQ(staging_state(path) == "bucket", row.emptied) << row.what;
        EXPECT_EQ(t.read("f"), row.emptied ? std::string(3, '\0') : "abc") << row.what;
    }
}

TEST(BandStore, OpeningAnUploadTellsWhetherTheBucketAnswers) {
    struct Row {
        const char* what;
        std::vector<Action> script;
        Action then;         // every later answer
        bool answers;        // what the state says after the opening
        const char* logged;  // the line of its failure, or none
    };
    const Action unavailable = Action::reply(503, "<Error><Code>SlowDown</Code></Error>");
    const Action broken = Action::reply(500, "<Error><Code>InternalError</Code></Error>");
    const Row rows[] = {
        {"a new object", {Action::reply(404), initiated("U")}, broken, true, nullptr},
        {"the head refused", {}, unavailable, false,
         "bucket call failed call=HEAD key=tm/p/f error="},
        {"the head cut off", {}, Action::close_silently(), false,
         "bucket call failed call=HEAD key=tm/p/f error="},
        {"the multipart start refused", {Action::reply(404)}, broken, false,
         "bucket call failed call=CreateMultipartUpload key=tm/p/f error="},
    };
    for (const auto& row : rows) {
        TempDir t;
        ScriptedHttp server(row.script);
        server.set_default(row.then);
        BandStore store(client_for(server), "tm/p", std::nullopt, nullptr);
        store.note_bucket(!row.answers);
        log::CaptureForTest capture;
        auto h = store.open("f", t.write("f", ""));
        EXPECT_EQ(h.ok(), row.answers) << row.what;
        EXPECT_EQ(store.bucket_answered(), row.answers) << row.what;
        if (row.logged)
            EXPECT_TRUE(capture.contains(row.logged)) << row.what;
        else
            EXPECT_FALSE(capture.contains("bucket call failed")) << row.what;
    }
}

// The start's first look at the bucket and a file's first small bucket calls (the object's HEAD,
// the start of its upload, the start of a restarted upload) that wait past the bound make the
// bucket count as not answering until they are answered.
TEST(BandStore, ASmallCallLeftWithoutAnAnswerMeansTheBucketDoesNotAnswer) {
    // One exchange waits until the test lets it go; every exchange then reaches the server.
    struct Gate {
        std::size_t held;  // which exchange, from 0
        std::promise<void> entered;
        std::promise<void> release;
    };
    class HeldTransport : public r2::Transport {
      public:
        explicit HeldTransport(Gate& gate) : gate_(gate), released_(gate.release.get_future()) {}
        std::string describe() const override { return "HeldTransport"; }
        Result<r2::WireResponse, r2::StorageError> exchange(r2::WireRequest request) override {
            if (sent_++ == gate_.held) {
                gate_.entered.set_value();
                released_.wait();
            }
            return inner_.exchange(std::move(request));
        }

      private:
        Gate& gate_;
        std::future<void> released_;
        std::size_t sent_ = 0;
        transport::HttpsTransport inner_;
    };
    const std::string sixteen = "0123456789abcdef";
    struct Row {
        const char* what;
        std::size_t held;
        std::vector<Action> script;
        std::function<bool(BandStore&, const Path&)> run;
    };
    const auto open = [](BandStore& store, const Path& path) {
        return store.open("f", path).ok();
    };
    const Row rows[] = {
        {"the start's first look", 0, {Action::reply(404)},
         [](BandStore& store, const Path&) { return store.reach_bucket(); }},
        {"the head", 0, {Action::reply(404), initiated("U")}, open},
        {"the multipart start", 1, {Action::reply(404), initiated("U")}, open},
        {"the restarted upload's multipart start",
         4,
         {Action::reply(404), initiated("U1"), part_etag("e1"), Action::reply(204),
          initiated("U2"), part_etag("e2")},
         [&](BandStore& store, const Path& path) {
             auto h = store.open("f", path);
             return h.ok() && store.write(**h, 0, wire::as_bytes(sixteen)).ok() &&
                    store.write(**h, 4, wire::as_bytes(std::string_view("WXYZ"))).ok();
         }},
    };
    for (const auto& row : rows) {
        TempDir t;
        ScriptedHttp server(row.script);
        Gate gate{row.held, {}, {}};
        auto client = std::make_shared<r2::Client>(server.endpoint(), "b", "AK", "SK",
                                                   std::make_unique<HeldTransport>(gate));
        BandStore store(client, "tm/p", std::nullopt, nullptr, 16);
        store.note_bucket(true);
        store.set_answer_bound(std::chrono::milliseconds(0));
        auto entered = gate.entered.get_future();
        const auto path = t.write("f", "");
        std::future<bool> done =
            std::async(std::launch::async, [&] { return row.run(store, path); });
        ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << row.what << " was never sent";
        bool answered = true;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             answered && std::chrono::steady_clock::now() < until;)
            answered = store.bucket_answered();
        EXPECT_FALSE(answered) << row.what << " waiting past the bound";
        gate.release.set_value();
        EXPECT_TRUE(done.get()) << row.what;
        EXPECT_TRUE(store.bucket_answered()) << row.what << ": once it was answered";
    }
}

namespace {

// Holds each thread's first growth once its budget test passed, until two are held (or a bound
// passes, for a counter that lets only one through at a time).
std::atomic<int> g_held{0};

void hold_until_both_passed() {
    thread_local bool held = false;
    if (held) return;
    held = true;
    g_held.fetch_add(1);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_held.load() < 2 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
}

}  // namespace

TEST(UsageCounter, TwoGrowthsCannotBothTakeTheLastRoom) {
    ScriptedHttp server(std::vector<Action>{});
    BandStore store(client_for(server), "tm/p", std::nullopt, nullptr);
    store.set_quota(10);
    g_held.store(0);
    set_grow_seam_for_test(hold_until_both_passed);
    std::atomic<int> passed{0};
    auto grow = [&] {
        if (store.grow(6).ok()) passed.fetch_add(1);
    };
    std::thread a(grow), b(grow);
    a.join();
    b.join();
    set_grow_seam_for_test(nullptr);
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(store.used(), 6u);
}

// A write whose part upload fails gives its growth back, but its bytes stay in the staging file
// and go up with the commit: once committed, the counter holds every byte of the object.
TEST(UsageCounter, BytesOfAFailedWriteThatACommitSendsAreCounted) {
    TempDir t;
    ScriptedHttp server({
        Action::reply(404),  // HEAD: a new file
        Action::reply(200, "<InitiateMultipartUploadResult><UploadId>U1</UploadId>"
                           "</InitiateMultipartUploadResult>"),
        Action::reply(500, "<Error><Code>InternalError</Code></Error>"),  // the part
        Action::reply(200, "", {{"ETag", "\"e1\""}}),
        Action::reply(200, "", {{"ETag", "\"e2\""}}),
        Action::reply(200, "<CompleteMultipartUploadResult><ETag>\"x\"</ETag>"
                           "</CompleteMultipartUploadResult>"),
        Action::reply(200, "", {{"Content-Length", "20"}}),  // HEAD after the commit
    });
    BandStore store(client_for(server), "tm/p", std::nullopt, nullptr, 16);
    auto h = store.open("f", t.write("f", ""));
    ASSERT_TRUE(h.ok()) << h.error().text();
    auto wrote = store.write(**h, 0, wire::as_bytes(std::string_view("0123456789abcdefWXYZ")));
    ASSERT_FALSE(wrote.ok());
    EXPECT_EQ(store.used(), 0u) << "the failed write gives its growth back";
    bool verified = false;
    auto committed = store.finish(**h, verified);
    ASSERT_TRUE(committed.ok()) << committed.error().text();
    EXPECT_EQ(committed->length, 20u);
    EXPECT_EQ(store.used(), 20u);
}

// However many threads move parts at once, what they hold stays within the room, and room goes
// in the order asked: a part waiting for room is not passed by smaller ones asked after it.
TEST(TransferRoom, PartsOnTheirWayHoldNoMoreThanTheRoomInTheOrderAsked) {
    TransferRoom room(10);
    std::atomic<std::uint64_t> held{0}, most{0};
    std::atomic<bool> first_done{false};
    auto take = [&](std::uint64_t bytes, std::atomic<bool>* done) {
        auto taken = room.take(bytes);
        const std::uint64_t now = held += bytes;
        std::uint64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        held -= bytes;
        if (done) *done = true;  // before its room is given back
    };
    std::thread first(take, 8, &first_done);
    while (held.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread big(take, 9, nullptr);
    while (room.waiting_for_test() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Would fit beside the first, but asked after the big one: its room comes only after the
    // first gave its own back.
    bool passed = false;
    std::thread small([&] {
        auto taken = room.take(1);
        passed = !first_done.load();
    });
    first.join();
    big.join();
    small.join();
    EXPECT_LE(most.load(), 10u);
    EXPECT_FALSE(passed);
}
