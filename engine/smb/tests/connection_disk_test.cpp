// Requests on a disk tree through the connection: the fixed-layout checks that run before any
// file operation, the answers given by the dispatch itself (LOCK, CHANGE_NOTIFY, DFS referrals,
// unsupported commands) and which members may name the file a chain just created.
#include <gtest/gtest.h>

#include "engine/ntstatus.hpp"
#include "engine/smb/connection.hpp"
#include "engine/smb/tests/smb_test_support.hpp"
#include "engine/smb2/ioctl.hpp"
#include "engine/tests/test_support.hpp"
#include "tests/support/temp_dir.hpp"

using namespace brantel_engine;
using namespace brantel_test;
using connection::Connection;

namespace {

constexpr std::uint64_t kSession = 5;
constexpr std::uint64_t kAllOnes = UINT64_MAX;

struct DiskTree {
    TempDir folder;
    std::unique_ptr<Connection> conn;
    std::uint32_t tree = 0;
    std::uint64_t next_message = 10;

    // `most_open`: the handles the session may hold open.
    explicit DiskTree(std::size_t most_open = handles::kMaxOpenPerSession) {
        auto cfg = test_config();
        cfg.shares[0].path = folder.path();
        cfg.max_open_per_session = most_open;
        auto d = connect_disk(std::move(cfg), kSession);
        conn = std::move(d.conn);
        tree = d.tree;
    }

    wire::Bytes request(std::uint16_t command, wire::Bytes body, std::uint32_t flags = 0) {
        return encode({.command = command,
                       .message_id = next_message++,
                       .session_id = kSession,
                       .tree_id = tree,
                       .flags = flags,
                       .body = std::move(body)});
    }
    ReplyView send(std::uint16_t command, wire::Bytes body) {
        auto out = conn->handle_frame(request(command, std::move(body)));
        EXPECT_EQ(out.frames.size(), 1u);
        return replies(out.frames.at(0))[0];
    }
    // Sends a request whose encoded message is cut or padded to exactly `length` bytes.
    ReplyView send_sized(std::uint16_t command, wire::Bytes body, std::size_t length) {
        auto m = request(command, std::move(body));
        m.resize(length);
        return replies(conn->handle_frame(m).frames.at(0))[0];
    }
    smb2::FileId create(std::string_view name, std::uint32_t disposition = 5 /* overwrite-if */,
                        std::uint32_t options = 0) {
        auto r = send(smb2::command::create, create_body(name, disposition, options));
        EXPECT_EQ(r.header.status, ntstatus::success) << name;
        if (r.header.status != ntstatus::success) return {};
        return {wire::load_u64(r.body().data() + 64), wire::load_u64(r.body().data() + 72)};
    }
};

wire::Bytes read_body(smb2::FileId id, std::uint32_t length, std::uint64_t offset = 0) {
    wire::Writer w;
    w.u16(49).u8(0).u8(0).u32(length).u64(offset).u64(id.persistent).u64(id.volatile_);
    w.u32(0).u32(0).u32(0).u16(0).u16(0).u8(0);
    return w.take();
}

wire::Bytes lock_body(smb2::FileId id, std::uint32_t element_flags) {
    wire::Writer w;
    w.u16(48).u16(1).u32(0).u64(id.persistent).u64(id.volatile_);
    w.u64(0).u64(10).u32(element_flags).u32(0);
    return w.take();
}

// FileEndOfFileInformation (class 20) setting the size to `size`, its buffer at `offset`.
wire::Bytes set_end_of_file_body(smb2::FileId id, std::uint64_t size, std::uint16_t offset) {
    wire::Writer w;
    w.u16(33).u8(1).u8(20).u32(8).u16(offset).u16(0).u32(0).u64(id.persistent).u64(id.volatile_);
    w.u64(size);
    return w.take();
}

std::string content(const DiskTree& t, const std::string& name) {
    return t.folder.read(name);
}

}  // namespace

TEST(DiskDispatch, FixedLayoutsAreCheckedBeforeTheFile) {
    DiskTree t;
    const auto id = t.create("f.txt");

    // WRITE: data must start at 112 or later and lie inside the message.
    EXPECT_EQ(t.send(smb2::command::write, write_body(id, 0, "abc", 111)).header.status,
              ntstatus::invalid_parameter);
    auto past_end = t.request(smb2::command::write, write_body(id, 0, "abc"));
    past_end.pop_back();  // the data runs one byte past the message
    EXPECT_EQ(replies(t.conn->handle_frame(past_end).frames.at(0))[0].header.status,
              ntstatus::invalid_parameter);
    EXPECT_EQ(content(t, "f.txt"), "") << "a refused WRITE touches nothing";
    auto written = t.send(smb2::command::write, write_body(id, 0, "hello"));
    ASSERT_EQ(written.header.status, ntstatus::success);
    EXPECT_EQ(content(t, "f.txt"), "hello");

    // READ: 100 bytes (no channel fields) are enough, 99 are not.
    EXPECT_EQ(t.send_sized(smb2::command::read, read_body(id, 5), 99).header.status,
              ntstatus::invalid_parameter);
    auto read = t.send_sized(smb2::command::read, read_body(id, 5), 100);
    ASSERT_EQ(read.header.status, ntstatus::success);
    EXPECT_EQ(wire::to_hex(read.body().subspan(16, 5)), wire::to_hex(wire::as_bytes("hello")));

    // Wrong StructureSize and short messages of the fixed-layout commands.
    auto bad_close = close_body(id);
    bad_close[0] = 23;
    EXPECT_EQ(t.send(smb2::command::close, bad_close).header.status, ntstatus::invalid_parameter);
    EXPECT_EQ(t.send_sized(smb2::command::flush, close_body(id), 87).header.status,
              ntstatus::invalid_parameter);
    EXPECT_EQ(t.send_sized(smb2::command::query_info, {}, 65).header.status,
              ntstatus::invalid_parameter);

    // SET_INFO: BufferOffset 0 takes the buffer from offset 96; an offset below 96 is refused.
    EXPECT_EQ(t.send(smb2::command::set_info, set_end_of_file_body(id, 2, 95)).header.status,
              ntstatus::invalid_parameter);
    EXPECT_EQ(content(t, "f.txt"), "hello");
    EXPECT_EQ(t.send(smb2::command::set_info, set_end_of_file_body(id, 2, 0)).header.status,
              ntstatus::success);
    EXPECT_EQ(content(t, "f.txt"), "he");
}

TEST(DiskDispatch, AnswersOfTheDispatchItself) {
    DiskTree t;
    const auto id = t.create("f.txt");
    const smb2::FileId closed{999, 1};
    struct Case {
        const char* what;
        std::uint16_t command;
        wire::Bytes body;
        std::uint32_t status;
        std::size_t body_size;
    } cases[] = {
        {"unlock only", smb2::command::lock, lock_body(id, 0x4), ntstatus::success, 4},
        {"exclusive lock", smb2::command::lock, lock_body(id, 0x2), 0xC0000054, 9},
        {"shared lock", smb2::command::lock, lock_body(id, 0x1), 0xC0000054, 9},
        {"lock on a closed FileId", smb2::command::lock, lock_body(closed, 0x4),
         ntstatus::file_closed, 9},
        {"malformed lock", smb2::command::lock, wire::Bytes{48, 0, 0, 0},
         ntstatus::invalid_parameter, 9},
        {"change notify", smb2::command::change_notify, wire::Bytes(32, 0), 0xC000000F, 9},
        {"DFS referral", smb2::command::ioctl,
         ioctl_body(0x00060194, kAllOnes, kAllOnes, wire::as_bytes("\\\\h\\BrantelTM")), 0xC0000225,
         9},
        {"oplock break", smb2::command::oplock_break, wire::Bytes(24, 0), ntstatus::not_implemented,
         9},
        {"echo on a tree", smb2::command::echo, wire::Bytes{4, 0, 0, 0}, ntstatus::success, 4},
    };
    for (auto& c : cases) {
        auto r = t.send(c.command, c.body);
        EXPECT_EQ(r.header.status, c.status) << c.what;
        EXPECT_EQ(r.body().size(), c.body_size) << c.what;
        if (c.body_size == 9) {
            EXPECT_EQ(wire::to_hex(r.body()), "090000000000000000") << c.what;
        }
    }
}

TEST(DiskDispatch, RelatedMembersOfACreateChain) {
    DiskTree t;
    const auto related = smb2::flags::related_operations;
    const smb2::FileId chain_file{kAllOnes, kAllOnes};
    auto related_member = [&](std::uint16_t command, wire::Bytes body) {
        return encode({.command = command,
                       .message_id = t.next_message++,
                       .session_id = kAllOnes,
                       .tree_id = 0xFFFFFFFF,
                       .flags = related,
                       .body = std::move(body)});
    };
    wire::Bytes zero_range = wire::Writer().u64(0).u64(2).take();

    // CREATE + WRITE + IOCTL + CLOSE: WRITE and CLOSE act on the new file; the IOCTL does not
    // take the chain's FileId and finds no such file.
    auto out = t.conn->handle_frame(chain({
        t.request(smb2::command::create, create_body("new.txt", 5)),
        related_member(smb2::command::write, write_body(chain_file, 0, "written")),
        related_member(smb2::command::ioctl, ioctl_body(smb2::ioctl::code::set_zero_data, kAllOnes,
                                                        kAllOnes, zero_range)),
        related_member(smb2::command::close, close_body(chain_file)),
    }));
    auto r = replies(out.frames.at(0));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].header.status, ntstatus::success);
    EXPECT_EQ(r[1].header.status, ntstatus::success);
    EXPECT_EQ(r[2].header.status, ntstatus::file_closed);
    EXPECT_EQ(r[3].header.status, ntstatus::success);
    EXPECT_EQ(content(t, "new.txt"), "written") << "the IOCTL zeroed nothing";

    // A failed CREATE leaves the chain's FileId as the earlier CREATE set it.
    out = t.conn->handle_frame(chain({
        t.request(smb2::command::create, create_body("new.txt", 1)),
        related_member(smb2::command::create, create_body("missing\\x.txt", 1)),
        t.request(smb2::command::write, write_body(chain_file, 0, "W"), related),
        t.request(smb2::command::close, close_body(chain_file), related),
    }));
    r = replies(out.frames.at(0));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].header.status, ntstatus::success);
    EXPECT_NE(r[1].header.status, ntstatus::success);
    EXPECT_EQ(r[2].header.status, ntstatus::success);
    EXPECT_EQ(r[3].header.status, ntstatus::success);
    EXPECT_EQ(content(t, "new.txt"), "Written");
}

// A session holds at most its number of handles open: past it a CREATE is refused as
// insufficient resources before it makes or opens anything (the related members of its chain
// repeat the refusal), the handles it holds keep working, and one closed frees a place.
TEST(DiskDispatch, ASessionsOpenHandlesAreBounded) {
    DiskTree t(4);
    std::vector<smb2::FileId> held;
    for (int i = 0; i < 4; ++i) held.push_back(t.create("f" + std::to_string(i) + ".txt"));

    EXPECT_EQ(t.send(smb2::command::create, create_body("new.txt", 2)).header.status,
              ntstatus::insufficient_resources);
    EXPECT_EQ(t.send(smb2::command::create, create_body("f0.txt", 1)).header.status,
              ntstatus::insufficient_resources);
    const smb2::FileId chain_file{kAllOnes, kAllOnes};
    auto out = t.conn->handle_frame(chain({
        t.request(smb2::command::create, create_body("new.txt", 5)),
        t.request(smb2::command::write, write_body(chain_file, 0, "W"), smb2::flags::related_operations),
        t.request(smb2::command::close, close_body(chain_file), smb2::flags::related_operations),
    }));
    for (const auto& r : replies(out.frames.at(0)))
        EXPECT_EQ(r.header.status, ntstatus::insufficient_resources);
    EXPECT_FALSE(std::filesystem::exists(t.folder.path() / "new.txt"));

    EXPECT_EQ(t.send(smb2::command::write, write_body(held[0], 0, "kept")).header.status, ntstatus::success);
    auto read = t.send(smb2::command::read, read_body(held[0], 4));
    ASSERT_EQ(read.header.status, ntstatus::success);
    EXPECT_EQ(std::string(read.body().begin() + 16, read.body().end()), "kept");

    EXPECT_EQ(t.send(smb2::command::close, close_body(held[3])).header.status, ntstatus::success);
    const auto made = t.create("new.txt", 2);
    EXPECT_NE(made.persistent, 0u);
    EXPECT_TRUE(std::filesystem::exists(t.folder.path() / "new.txt"));
    EXPECT_EQ(t.send(smb2::command::create, create_body("f3.txt", 1)).header.status,
              ntstatus::insufficient_resources);
}

TEST(DiskDispatch, FlushWithoutABucketSendsNoInterim) {
    DiskTree t;
    const auto file = t.create("f.txt");
    const auto folder = t.create("d", 2, 1);
    for (const auto& id : {file, folder}) {
        auto out = t.conn->handle_frame(t.request(smb2::command::flush, close_body(id)));
        ASSERT_EQ(out.frames.size(), 1u);
        EXPECT_FALSE(replies(out.frames[0])[0].header.is_async());
    }
}

namespace {
// A QUERY_DIRECTORY body listing everything (FileDirectoryInformation) with an output buffer of
// `output_length` bytes.
wire::Bytes query_directory_body(smb2::FileId id, std::uint32_t output_length) {
    const auto pattern = *wire::utf16le_encode("*");
    wire::Writer w;
    w.u16(33).u8(1).u8(0).u32(0).u64(id.persistent).u64(id.volatile_);
    w.u16(96).u16(static_cast<std::uint16_t>(pattern.size())).u32(output_length).bytes(pattern);
    return w.take();
}
}  // namespace

// A chain whose answers could not be sent in one frame (READs of the largest size, say) is
// refused before any of them is built and before anything of it is done: every member gets
// STATUS_INSUFFICIENT_RESOURCES and a WRITE in it writes nothing. Chains whose answers fit are
// served, and what the answers to any chain take stays within the bound the listener reserves.
TEST(DiskDispatch, ChainsWhoseAnswersCannotFitOneFrameAreRefusedWhole) {
    constexpr std::uint32_t kLargest = 8u << 20;
    DiskTree t;
    const auto data = pattern(kLargest, 3);
    t.folder.write("big.bin", std::string(data.begin(), data.end()));
    const auto id = t.create("big.bin", 1);
    const auto folder = t.create("d", 2, 1);
    auto read = [&](std::uint32_t length) {
        return t.request(smb2::command::read, read_body(id, length));
    };
    struct Case {
        std::string name;
        std::vector<wire::Bytes> members;
        bool refused;
    };
    std::vector<Case> cases = {
        {"one READ of the largest size", {read(kLargest)}, false},
        {"a READ of the largest size and a small one", {read(kLargest), read(4096)}, false},
        {"two READs of the largest size", {read(kLargest), read(kLargest)}, true},
        {"a WRITE, then two READs of the largest size",
         {t.request(smb2::command::write, write_body(id, 0, "overwritten")), read(kLargest),
          read(kLargest)},
         true},
        {"64 READs of 512 KiB", std::vector<wire::Bytes>(64, read(512u << 10)), true},
        {"64 READs of 128 KiB", std::vector<wire::Bytes>(64, read(128u << 10)), false},
        {"two listings offering 4 GiB of output each",
         {t.request(smb2::command::query_directory, query_directory_body(folder, 0xFFFFFFFF)),
          t.request(smb2::command::query_directory, query_directory_body(folder, 0xFFFFFFFF))},
         false},
    };
    for (const auto& c : cases) {
        const auto payload = chain(c.members);
        auto out = t.conn->handle_frame(payload);
        ASSERT_FALSE(out.close) << c.name;
        ASSERT_EQ(out.frames.size(), 1u) << c.name;
        const auto r = replies(out.frames[0]);
        ASSERT_EQ(r.size(), c.members.size()) << c.name;
        for (const auto& member : r) {
            if (c.refused) {
                EXPECT_EQ(member.header.status, ntstatus::insufficient_resources) << c.name;
            } else {
                EXPECT_NE(member.header.status, ntstatus::insufficient_resources) << c.name;
            }
        }
        EXPECT_LE(out.frames[0].size() + 4, connection::frame_answer_bound(payload, kLargest))
            << c.name;
        if (!c.refused && wire::load_u16(payload.data() + 12) == smb2::command::read) {
            // The first READ served whole.
            EXPECT_EQ(wire::load_u32(r[0].body().data() + 4), wire::load_u32(payload.data() + 68))
                << c.name;
        }
    }
    EXPECT_TRUE(content(t, "big.bin") == std::string(data.begin(), data.end()))
        << "the refused WRITE wrote";
}
