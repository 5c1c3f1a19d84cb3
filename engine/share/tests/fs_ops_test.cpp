#include "engine/share/fs_ops.hpp"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "engine/log.hpp"
#include "engine/smb2/file.hpp"
#include "tests/support/temp_dir.hpp"
#include "engine/tests/test_support.hpp"

using namespace brantel_engine;
using namespace brantel_engine::fs_ops;
namespace cr = smb2::create;
namespace fs = std::filesystem;
using brantel_test::rename_buffer;
using brantel_test::TempDir;

namespace {

constexpr std::uint32_t kReadData = cr::access::file_read_data;
constexpr std::uint32_t kMaxAllowed = cr::access::maximum_allowed;

struct Created {
    Answer answer;
    FileId id;
    std::uint32_t action = 0;
    std::uint64_t end_of_file = 0;
    std::uint32_t attributes = 0;
};

class Tree : public ::testing::Test {
  protected:
    Tree() : share(t.mkdir("share")), ops("BrantelTM", share) {}

    Created create(const std::string& name, std::uint8_t disposition, std::uint32_t options = 0,
                   std::uint32_t access = kMaxAllowed) {
        cr::CreateRequest req;
        req.name = name;
        req.create_disposition = disposition;
        req.create_options = options;
        req.desired_access = access;
        Created c{ops.create(req, table), {}, 0, 0, 0};
        if (c.answer.status == ntstatus::success) {
            wire::Reader r(c.answer.body);
            c.id = FileId{*r.u64(64), *r.u64(72)};
            c.action = *r.u32(4);
            c.end_of_file = *r.u64(48);
            c.attributes = *r.u32(56);
        }
        return c;
    }
    FileId open(const std::string& name, std::uint32_t options = 0,
                std::uint32_t access = kMaxAllowed) {
        auto c = create(name, cr::disposition::open_if, options, access);
        EXPECT_EQ(c.answer.status, ntstatus::success) << name;
        return c.id;
    }
    std::uint32_t close(const FileId& id) { return ops.close(id, 0, table).status; }
    std::uint32_t write(const FileId& id, std::uint64_t offset, std::string_view data) {
        return ops.write(wire::as_bytes(data), offset, id, 0, table).status;
    }
    // The data of a READ, or the failing status as text.
    std::string read(const FileId& id, std::uint64_t offset, std::uint32_t length) {
        auto a = ops.read(id, offset, length, 0, table);
        if (a.status != ntstatus::success) return "status " + std::to_string(a.status);
        wire::Reader r(a.body);
        return std::string(a.body.begin() + 16, a.body.begin() + 16 + *r.u32(4));
    }
    Answer query(const FileId& id, std::uint8_t type, std::uint8_t cls, std::uint32_t limit = 0) {
        return ops.query_info(QueryInfoRequest{id, limit, 0, type, cls}, table);
    }
    static wire::Bytes data_of(const Answer& a) {
        return wire::Bytes(a.body.begin() + 8, a.body.end());
    }
    std::uint32_t set(const FileId& id, std::uint8_t cls, wire::Bytes buffer) {
        return ops.set_info(SetInfoRequest{std::move(buffer), id, 0, 1, cls}, table).status;
    }
    Answer list(const FileId& id, std::string pattern, std::uint8_t flags = 0,
                std::uint8_t cls = smb2::dir::file_id_both_directory_information) {
        return list_in(ops, table, id, std::move(pattern), flags, 0x100000, cls);
    }
    static Answer list_in(FileOps& by, HandleTable& in, const FileId& id, std::string pattern,
                          std::uint8_t flags, std::uint32_t limit,
                          std::uint8_t cls = smb2::dir::file_id_both_directory_information) {
        smb2::dir::QueryDirectoryRequest req;
        req.pattern = std::move(pattern);
        req.file_id = id;
        req.output_buffer_length = limit;
        req.file_information_class = cls;
        req.flags = flags;
        return by.query_directory(req, in);
    }
    // Where a listing's entries begin in its answer's body (none for a failed one); an entry
    // that would begin or end past the body is a failed check.
    static std::vector<std::size_t> entries_at(const Answer& a, std::size_t entry_bytes) {
        std::vector<std::size_t> out;
        if (a.status != ntstatus::success) return out;
        for (std::size_t pos = 8;;) {
            if (pos + entry_bytes > a.body.size()) {
                ADD_FAILURE() << "a listing's entry at " << pos << " passes the end of its "
                              << a.body.size() << " bytes";
                return out;
            }
            out.push_back(pos);
            const std::uint32_t next = wire::load_u32(a.body.data() + pos);
            if (next == 0) return out;
            pos += next;
        }
    }
    // The names of a listing's entries (none for a failed one).
    static std::vector<std::string> names_in(const Answer& a) {
        std::vector<std::string> out;
        for (const std::size_t pos : entries_at(a, 104)) {
            const std::uint8_t* entry = a.body.data() + pos;
            const std::uint32_t length = wire::load_u32(entry + 60);
            if (pos + 104 + length > a.body.size()) {
                ADD_FAILURE() << "the name of a listing's entry at " << pos << " passes its end";
                break;
            }
            out.push_back(*wire::utf16le_decode(wire::ByteView(entry + 104, length)));
        }
        return out;
    }
    // How many entries a listing holds; a failed listing is a failed check that names its status.
    static std::size_t entries_in(const Answer& a) {
        if (a.status != ntstatus::success) {
            ADD_FAILURE() << "the listing failed with status 0x" << std::hex << std::uppercase
                          << a.status;
            return 0;
        }
        return entries_at(a, 4).size();
    }
    Answer ioctl(std::uint32_t code, const FileId& id, wire::Bytes input,
                 const ValidateNegotiate& vn = {}) {
        smb2::ioctl::IoctlRequest req;
        req.ctl_code = code;
        req.file_id = id;
        req.input = std::move(input);
        return ops.ioctl(req, table, vn);
    }
    static wire::Bytes u64s(std::uint64_t a, std::uint64_t b) {
        return wire::Writer().u64(a).u64(b).take();
    }

    TempDir t;
    fs::path share;
    FileOps ops;
    HandleTable table;
};

}  // namespace

TEST_F(Tree, EveryDisposition) {
    namespace D = cr::disposition;
    enum Before { Absent, File, Folder };
    struct Case {
        std::uint8_t disposition;
        Before before;
        std::uint32_t options;
        std::uint32_t status;
        std::uint32_t action;
        const char* content_after;  // for files; nullptr when no file must be there
    };
    const std::uint32_t dir = cr::options::directory_file, nondir = cr::options::non_directory_file;
    const Case cases[] = {
        {D::supersede, Absent, 0, ntstatus::object_name_not_found, 0, nullptr},
        {D::open, Absent, 0, ntstatus::object_name_not_found, 0, nullptr},
        {D::overwrite, Absent, 0, ntstatus::object_name_not_found, 0, nullptr},
        {D::create, Absent, 0, 0, cr::action::created, ""},
        {D::open_if, Absent, 0, 0, cr::action::created, ""},
        {D::overwrite_if, Absent, 0, 0, cr::action::created, ""},
        {D::create, Absent, dir, 0, cr::action::created, nullptr},
        {D::supersede, File, 0, 0, cr::action::overwritten, ""},
        {D::open, File, 0, 0, cr::action::opened, "data"},
        {D::create, File, 0, ntstatus::object_name_collision, 0, "data"},
        {D::open_if, File, 0, 0, cr::action::opened, "data"},
        {D::overwrite, File, 0, 0, cr::action::overwritten, ""},
        {D::overwrite_if, File, 0, 0, cr::action::overwritten, ""},
        {D::open, File, dir, ntstatus::not_a_directory, 0, "data"},
        {D::open, Folder, nondir, ntstatus::file_is_a_directory, 0, nullptr},
        {D::overwrite, Folder, 0, 0, cr::action::opened, nullptr},
        {D::open, Folder, dir | nondir, 0, cr::action::opened, nullptr},
        {D::create, Folder, dir, ntstatus::object_name_collision, 0, nullptr},
        // Creating an existing name collides whatever the kind asked for (a folder over a file).
        {D::create, File, dir, ntstatus::object_name_collision, 0, "data"},
        {D::create, Folder, nondir, ntstatus::object_name_collision, 0, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string name = "item" + std::to_string(n++);
        if (c.before == File) t.write("share/" + name, "data");
        if (c.before == Folder) t.mkdir("share/" + name);
        auto got = create(name, c.disposition, c.options);
        EXPECT_EQ(got.answer.status, c.status) << name;
        EXPECT_EQ(got.action, c.action) << name;
        if (c.content_after) {
            EXPECT_EQ(t.read("share/" + name), c.content_after) << name;
        }
        if ((c.options & dir) && c.status == 0) {
            EXPECT_TRUE(fs::is_directory(share / name)) << name;
        }
        if (c.before == Absent && c.status != 0) {
            EXPECT_FALSE(fs::exists(share / name)) << name;
        }
    }
    // Created files and folders get the documented modes.
    EXPECT_EQ(fs::status(share / "item3").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(share / "item6").permissions(), fs::perms(0750));
}

TEST_F(Tree, NamesThatFailOrStayInside) {
    namespace D = cr::disposition;
    t.mkdir("share/a");
    t.write("share/a/file", "x");
    t.write("secret", "outside");
    fs::create_symlink(t.path(), share / "link");
    struct Case {
        std::string name;
        std::uint8_t disposition;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"a\\file\\c", D::open_if, ntstatus::not_a_directory},
        {"missing\\b\\c", D::open_if, ntstatus::object_path_not_found},
        {":stream", D::open, ntstatus::object_name_not_found},
        {"..\\secret", D::open, ntstatus::object_name_invalid},
        {"a\\..\\..\\secret", D::open, ntstatus::object_name_invalid},
        {"link\\secret", D::open, ntstatus::object_name_invalid},
        {"link", D::open, ntstatus::object_name_invalid},
        {"bad\tname", D::open_if, ntstatus::object_name_invalid},
        {std::string("f:s\0x", 6), D::open_if, ntstatus::object_name_invalid},
        {"/etc/passwd", D::open, ntstatus::object_path_not_found},
        {"\\A\\FILE", D::open, ntstatus::success},  // case-insensitive lookup
    };
    for (const auto& c : cases) {
        EXPECT_EQ(create(c.name, c.disposition).answer.status, c.status) << c.name;
    }
    EXPECT_EQ(t.read("secret"), "outside");

    auto root = create("", D::open);
    ASSERT_EQ(root.answer.status, ntstatus::success);
    EXPECT_EQ(root.attributes, vfs::kAttrNormal);

    FileOps pipe("IPC$", std::nullopt);
    cr::CreateRequest req;
    req.name = "x";
    EXPECT_EQ(pipe.create(req, table).status, ntstatus::object_path_not_found);
}

TEST_F(Tree, LinkSwappedInAfterOpenIsNeverFollowed) {
    t.write("secret", "outside");
    auto f = open("f");
    auto s = open("f:s");
    fs::remove(share / "f");
    fs::create_symlink(t.path() / "secret", share / "f");
    EXPECT_NE(read(f, 0, 10), "outside");
    EXPECT_NE(write(f, 0, "changed"), ntstatus::success);
    EXPECT_NE(write(s, 0, "changed"), ntstatus::success);
    EXPECT_NE(set(f, 20, wire::Writer().u64(0).take()), ntstatus::success);
    wire::Bytes readonly(40, 0);
    readonly[32] = 1;
    auto mode_before = fs::status(t.path() / "secret").permissions();
    EXPECT_NE(set(f, 4, readonly), ntstatus::success);
    EXPECT_EQ(fs::status(t.path() / "secret").permissions(), mode_before);
    EXPECT_EQ(t.read("secret"), "outside");
    EXPECT_FALSE(
        platform_fs::get_xattr(t.path() / "secret", vfs::stream_attribute("s"))->has_value());
}

TEST_F(Tree, AccessReadAndWrite) {
    auto all = create("f", cr::disposition::create);
    ASSERT_EQ(all.answer.status, ntstatus::success);
    EXPECT_EQ(data_of(query(all.id, 1, 8)), (wire::Writer().u32(0x001F01FF).take()));
    EXPECT_EQ(write(all.id, 0, "hello world"), ntstatus::success);
    EXPECT_EQ(
        ops.write(wire::as_bytes("!"), 11, all.id, smb2::file::write_flag_write_through, table)
            .status,
        ntstatus::success);
    EXPECT_EQ(read(all.id, 6, 100), "world!");
    EXPECT_EQ(read(all.id, 12, 1), "status " + std::to_string(ntstatus::end_of_file));
    // Reading nothing succeeds, also at or past the end; a range past the largest file offset
    // is refused.
    const auto eof = "status " + std::to_string(ntstatus::end_of_file);
    const auto invalid = "status " + std::to_string(ntstatus::invalid_parameter);
    const std::uint64_t max = INT64_MAX;
    struct ReadCase {
        std::uint64_t offset;
        std::uint32_t length;
        std::string result;
    } reads[] = {
        {0, 0, ""},        {12, 0, ""},         {max, 0, ""},          {max - 1, 1, eof},
        {max, 1, invalid}, {max + 1, 0, invalid}, {UINT64_MAX, 0, invalid},
    };
    for (const auto& c : reads) EXPECT_EQ(read(all.id, c.offset, c.length), c.result) << c.offset;
    EXPECT_EQ(read(all.id, 0, 0x800001), "status " + std::to_string(ntstatus::invalid_parameter));

    auto ro = open("f", 0, kReadData);
    EXPECT_EQ(write(ro, 0, "x"), ntstatus::access_denied);
    auto wo = open("f", 0, cr::access::file_write_data);
    EXPECT_EQ(read(wo, 0, 1), "status " + std::to_string(ntstatus::access_denied));

    auto folder = open("d", cr::options::directory_file);
    EXPECT_EQ(read(folder, 0, 1), "status " + std::to_string(ntstatus::file_is_a_directory));
    EXPECT_EQ(write(folder, 0, "x"), ntstatus::file_is_a_directory);
    EXPECT_EQ(ops.flush(folder, table).status, ntstatus::success);
    EXPECT_FALSE(ops.flush_waits(folder, table));
    EXPECT_EQ(ops.flush(all.id, table).body.size(), 4u);

    FileId gone{999, 1};
    EXPECT_EQ(read(gone, 0, 1), "status " + std::to_string(ntstatus::file_closed));
    EXPECT_EQ(write(gone, 0, "x"), ntstatus::file_closed);
    EXPECT_EQ(ops.flush(gone, table).status, ntstatus::file_closed);
    EXPECT_EQ(close(gone), ntstatus::file_closed);
    EXPECT_EQ(query(gone, 1, 4).status, ntstatus::file_closed);
    EXPECT_EQ(set(gone, 13, {1}), ntstatus::file_closed);
}

TEST_F(Tree, StreamsThroughTheFileOperations) {
    auto s = create("f:meta:$DATA", cr::disposition::open_if);
    ASSERT_EQ(s.answer.status, ntstatus::success);
    EXPECT_TRUE(fs::is_regular_file(share / "f"));
    EXPECT_EQ(fs::file_size(share / "f"), 0u);
    EXPECT_EQ(read(s.id, 0, 10), "status " + std::to_string(ntstatus::end_of_file));

    EXPECT_EQ(write(s.id, 100, "0123456789"), ntstatus::success);
    EXPECT_EQ(read(s.id, 0, 200), std::string(100, '\0') + "0123456789");
    EXPECT_EQ(ops.write(wire::as_bytes("x"), vfs::kMaxStreamSize, s.id, 0, table).status,
              ntstatus::invalid_parameter);

    // A stream past the host's attribute limit round-trips through the file operations.
    std::string big(300 * 1024, 'z');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
    auto b = open("f:big");
    EXPECT_EQ(write(b, 0, big), ntstatus::success);
    EXPECT_EQ(read(b, 0, static_cast<std::uint32_t>(big.size())), big);

    // The file's data is untouched and its stream list names both streams, then "::$DATA".
    t.write("share/f", "base");
    auto f = open("f");
    auto streams = data_of(query(f, 1, 22));
    std::vector<smb2::info::StreamEntry> want = {
        {":big:$DATA", big.size(), big.size()}, {":meta:$DATA", 110, 110}, {"::$DATA", 4, 0}};
    want[2].allocation_size =
        vfs::from_metadata(*platform_fs::stat_follow(share / "f"), "f").allocation_size;
    EXPECT_EQ(streams, *smb2::info::encode_streams(want));
    // FileStandardInformation of a stream handle reports the stream's length, Directory 0.
    auto standard = data_of(query(s.id, 1, 5));
    EXPECT_EQ(wire::load_u64(standard.data() + 8), 110u);
    EXPECT_EQ(standard[21], 0);

    // SUPERSEDE of an existing stream empties the stream alone.
    auto again = create("f:meta", cr::disposition::supersede);
    EXPECT_EQ(again.action, cr::action::overwritten);
    EXPECT_EQ(again.end_of_file, 0u);
    EXPECT_EQ(t.read("share/f"), "base");

    // CREATE of a new stream on an existing file creates the stream; of an existing one collides.
    auto fresh = create("f:fresh", cr::disposition::create);
    EXPECT_EQ(fresh.answer.status, ntstatus::success);
    EXPECT_EQ(fresh.action, cr::action::created);
    EXPECT_EQ(create("f:fresh", cr::disposition::create).answer.status, ntstatus::object_name_collision);
    ASSERT_EQ(set(fresh.id, 13, {1}), ntstatus::success);
    EXPECT_EQ(close(fresh.id), ntstatus::success);
    EXPECT_EQ(t.read("share/f"), "base");

    EXPECT_EQ(set(s.id, 20, wire::Writer().u64(5 * 1024 * 1024).take()),
              ntstatus::invalid_parameter);
    EXPECT_EQ(set(s.id, 20, wire::Writer().u64(3).take()), ntstatus::success);
    EXPECT_EQ(read(s.id, 0, 10), std::string(3, '\0'));

    // Delete-on-close of a stream removes that stream only.
    EXPECT_EQ(set(b, 13, {1}), ntstatus::success);
    EXPECT_EQ(close(b), ntstatus::success);
    EXPECT_EQ(*vfs::list_streams(ops.attributes(), share / "f"),
              (std::vector<std::string>{"meta"}));
    EXPECT_EQ(t.read("share/f"), "base");
}

TEST_F(Tree, AMissingStreamIsFoundOnlyByADispositionThatCreates) {
    t.write("share/s1.txt", "body");
    auto kept = create("s1.txt:kept", cr::disposition::create);
    ASSERT_EQ(kept.answer.status, ntstatus::success);
    ASSERT_EQ(close(kept.id), ntstatus::success);
    const auto attributes_before = *platform_fs::list_xattrs(share / "s1.txt");

    // Opening (read-only or not) or overwriting a stream that is not there finds nothing and
    // leaves the file's attribute list as it was.
    struct Case {
        std::uint8_t disposition;
        std::uint32_t access;
    } refused[] = {{cr::disposition::open, kReadData},
                   {cr::disposition::open, kMaxAllowed},
                   {cr::disposition::overwrite, kMaxAllowed}};
    for (const auto& c : refused) {
        EXPECT_EQ(create("s1.txt:x", c.disposition, 0, c.access).answer.status,
                  ntstatus::object_name_not_found)
            << int(c.disposition);
        EXPECT_EQ(create("s1.txt:x:$DATA", c.disposition, 0, c.access).answer.status,
                  ntstatus::object_name_not_found);
    }
    EXPECT_EQ(*platform_fs::list_xattrs(share / "s1.txt"), attributes_before);
    EXPECT_EQ(*vfs::list_streams(ops.attributes(), share / "s1.txt"),
              (std::vector<std::string>{"kept"}));

    // An existing stream still opens; a disposition that creates brings the new one into being.
    auto existing = create("s1.txt:kept", cr::disposition::open, 0, kReadData);
    EXPECT_EQ(existing.answer.status, ntstatus::success);
    auto made = create("s1.txt:x", cr::disposition::open_if);
    ASSERT_EQ(made.answer.status, ntstatus::success);
    EXPECT_EQ(made.action, cr::action::created);
    EXPECT_EQ(*vfs::list_streams(ops.attributes(), share / "s1.txt"),
              (std::vector<std::string>{"kept", "x"}));
    EXPECT_EQ(t.read("share/s1.txt"), "body");
}

// Stream names match as file names do: ASCII letters regardless of case, every other character
// exactly; a stream is opened in the spelling it was created with.
TEST_F(Tree, StreamNamesMatchLikeFileNames) {
    t.write("share/f", "body");
    auto made = create("f:StreamName\xc3\xa9", cr::disposition::create);
    ASSERT_EQ(made.answer.status, ntstatus::success);
    ASSERT_EQ(write(made.id, 0, "value"), ntstatus::success);
    ASSERT_EQ(close(made.id), ntstatus::success);
    struct Case {
        const char* name;
        std::uint8_t disposition;
        std::uint32_t status;
        std::uint32_t action;
    } cases[] = {
        {"f:STREAMNAME\xc3\xa9", cr::disposition::open, ntstatus::success, cr::action::opened},
        {"f:streamname\xc3\xa9:$DATA", cr::disposition::open, ntstatus::success,
         cr::action::opened},
        {"f:sTrEaMnAmE\xc3\xa9", cr::disposition::open_if, ntstatus::success, cr::action::opened},
        {"f:STREAMNAME\xc3\xa9", cr::disposition::create, ntstatus::object_name_collision, 0},
        // U+00C9 is not U+00E9 by the ASCII rule.
        {"f:StreamName\xc3\x89", cr::disposition::open, ntstatus::object_name_not_found, 0},
    };
    for (const auto& c : cases) {
        auto got = create(c.name, c.disposition, 0, kMaxAllowed);
        EXPECT_EQ(got.answer.status, c.status) << c.name;
        if (got.answer.status != ntstatus::success) continue;
        EXPECT_EQ(got.action, c.action) << c.name;
        EXPECT_EQ(read(got.id, 0, 100), "value") << c.name;
        EXPECT_EQ(close(got.id), ntstatus::success);
    }
    EXPECT_EQ(*vfs::list_streams(ops.attributes(), share / "f"),
              (std::vector<std::string>{"StreamName\xc3\xa9"}));
}

// Several connections opening the same new name with a disposition that opens what is there, at
// the same moment: every one succeeds, one of them creates it and the others open it.
TEST_F(Tree, OpenIfFromSeveralConnectionsAtOnceOpensWhatAnotherMade) {
    constexpr int kConnections = 6;
    constexpr int kRounds = 150;
    struct Case {
        std::uint8_t disposition;
        std::uint32_t options;
    } cases[] = {{cr::disposition::open_if, cr::options::directory_file},
                 {cr::disposition::open_if, 0},
                 {cr::disposition::overwrite_if, 0}};
    std::barrier start(kConnections);
    std::mutex mu;
    std::vector<std::string> failures;
    std::map<std::string, int> created;  // name -> connections that reported creating it
    std::vector<std::thread> connections;
    for (int c = 0; c < kConnections; ++c) {
        connections.emplace_back([&] {
            FileOps own("BrantelTM", share);
            HandleTable handles;
            for (int round = 0; round < kRounds; ++round) {
                const auto& kind = cases[round % 3];
                const std::string name = "new" + std::to_string(round);
                cr::CreateRequest req;
                req.name = name;
                req.create_disposition = kind.disposition;
                req.create_options = kind.options;
                req.desired_access = kMaxAllowed;
                start.arrive_and_wait();
                auto answer = own.create(req, handles);
                std::lock_guard lock(mu);
                if (answer.status != ntstatus::success) {
                    failures.push_back(name + ": status " + std::to_string(answer.status));
                    continue;
                }
                created[name] += *wire::Reader(answer.body).u32(4) == cr::action::created ? 1 : 0;
            }
        });
    }
    for (auto& th : connections) th.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first " << failures.front();
    for (const auto& [name, count] : created) EXPECT_EQ(count, 1) << name;
}

// Names match regardless of ASCII case: connections making one new name in different spellings
// at once, or renaming onto it, end with one file; the others open it or are told it exists.
TEST_F(Tree, SpellingsOfOneNewNameMadeAtOnceAreOneFile) {
    constexpr int kRounds = 40;
    auto shared = std::make_shared<handles::OpenFiles>();
    std::mutex mu;
    std::vector<std::string> failures;
    auto fail = [&](std::string what) {
        std::lock_guard lock(mu);
        failures.push_back(std::move(what));
    };
    auto connection = [&] {
        auto own = std::make_unique<FileOps>("BrantelTM", share);
        own->share_open_files(shared);
        return own;
    };
    auto make = [](FileOps& own, HandleTable& handles, const std::string& name,
                   std::uint8_t disposition) {
        cr::CreateRequest req;
        req.name = name;
        req.create_disposition = disposition;
        req.desired_access = kMaxAllowed;
        auto a = own.create(req, handles);
        if (a.status == ntstatus::success)
            (void)own.close(FileId{wire::load_u64(a.body.data() + 64), wire::load_u64(a.body.data() + 72)},
                            0, handles);
        return a.status;
    };
    auto rename = [](FileOps& own, HandleTable& handles, const std::string& from, const std::string& to) {
        cr::CreateRequest req;
        req.name = from;
        req.create_disposition = cr::disposition::open;
        req.desired_access = kMaxAllowed;
        auto a = own.create(req, handles);
        if (a.status != ntstatus::success) return a.status;
        FileId id{wire::load_u64(a.body.data() + 64), wire::load_u64(a.body.data() + 72)};
        auto done = own.set_info(SetInfoRequest{rename_buffer(to), id, 0, 1, 10}, handles);
        (void)own.close(id, 0, handles);
        return done.status;
    };
    struct Race {
        const char* what;
        // Each side: 'o' open-if, 'c' create, 'r' rename of a file of its own onto the name.
        char first, second;
    } races[] = {{"open-if twice", 'o', 'o'}, {"create twice", 'c', 'c'},
                 {"create and rename", 'c', 'r'}, {"rename twice", 'r', 'r'}};
    for (const auto& race : races) {
        for (int round = 0; round < kRounds; ++round) {
            const std::string lower =
                "rc" + std::to_string(&race - races) + "_" + std::to_string(round) + "_name";
            std::string upper = lower;
            for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
            for (int side = 0; side < 2; ++side)
                t.write("share/src" + std::to_string(side) + "_" + lower, "x");
            std::barrier start(2);
            std::uint32_t status[2] = {0, 0};
            std::vector<std::thread> sides;
            for (int side = 0; side < 2; ++side) {
                sides.emplace_back([&, side] {
                    auto own = connection();
                    HandleTable handles;
                    const char kind = side == 0 ? race.first : race.second;
                    const std::string& name = side == 0 ? lower : upper;
                    start.arrive_and_wait();
                    if (kind == 'r')
                        status[side] = rename(*own, handles, "src" + std::to_string(side) + "_" + lower, name);
                    else
                        status[side] = make(*own, handles, name,
                                            kind == 'o' ? cr::disposition::open_if : cr::disposition::create);
                });
            }
            for (auto& th : sides) th.join();
            int made = 0;
            for (const auto& entry : fs::directory_iterator(share)) {
                std::string n = entry.path().filename().string();
                for (char& ch : n) ch = static_cast<char>(std::tolower(ch));
                if (n == lower) ++made;
            }
            const int succeeded = (status[0] == ntstatus::success) + (status[1] == ntstatus::success);
            if (made != 1)
                fail(std::string(race.what) + " " + lower + ": " + std::to_string(made) + " files");
            if (race.first != 'o' && succeeded != 1)
                fail(std::string(race.what) + " " + lower + ": " + std::to_string(succeeded) + " succeeded");
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " faulty, the first: " << failures.front();
}

// A folder is opened while a rename inside it waits; a rename or delete of the share's root is
// refused at once rather than waiting behind every name.
TEST_F(Tree, AFolderOpensBesideAWaitingRenameInItAndTheRootNeverMoves) {
    auto shared = std::make_shared<handles::OpenFiles>();
    shared->set_wait_bound(std::chrono::milliseconds(200));
    ops.share_open_files(shared);
    t.mkdir("share/O");
    t.write("share/O/x", "x");
    t.write("share/busy", "b");
    auto renaming = shared->names()->acquire({"O/x"}, handles::NameLocks::Mode::Change,
                                             handles::NameLocks::Clock::now() + std::chrono::seconds(1));
    auto committing = shared->names()->acquire({"busy"}, handles::NameLocks::Mode::Use,
                                               handles::NameLocks::Clock::now() + std::chrono::seconds(1));
    ASSERT_TRUE(renaming && committing);
    const auto began = std::chrono::steady_clock::now();
    auto folder = create("O", cr::disposition::open, cr::options::directory_file);
    EXPECT_EQ(folder.answer.status, ntstatus::success);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(150));
    EXPECT_EQ(create("O\\x", cr::disposition::open).answer.status, ntstatus::io_device_error);
    EXPECT_EQ(close(folder.id), ntstatus::success);

    auto root = create("", cr::disposition::open, 0, kMaxAllowed);
    ASSERT_EQ(root.answer.status, ntstatus::success);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(set(root.id, smb2::info::file_class::rename, rename_buffer("elsewhere")),
              ntstatus::access_denied);
    EXPECT_EQ(set(root.id, smb2::info::file_class::disposition, wire::Bytes{1}),
              ntstatus::access_denied);
    table.get(root.id)->delete_on_close = true;
    EXPECT_EQ(close(root.id), ntstatus::access_denied);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(150));
    EXPECT_TRUE(fs::exists(share / "O" / "x"));

    // A delete-on-close of the root asked beside another handle of it, the asker's own or another
    // session's, is refused as it is asked: the root stays open to everyone.
    FileOps other("BrantelTM", share);
    other.share_open_files(shared);
    HandleTable others;
    auto open_root = [](FileOps& by, HandleTable& in, std::uint32_t options) {
        cr::CreateRequest req;
        req.create_disposition = cr::disposition::open;
        req.create_options = options;
        req.desired_access = kMaxAllowed;
        auto a = by.create(req, in);
        FileId id{};
        if (a.status == ntstatus::success)
            id = FileId{wire::load_u64(a.body.data() + 64), wire::load_u64(a.body.data() + 72)};
        return std::make_pair(a.status, id);
    };
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "the asker's own handle" : "another session's handle");
        FileOps& keeper = own ? ops : other;
        HandleTable& kept_in = own ? table : others;
        const auto kept = open_root(keeper, kept_in, 0);
        ASSERT_EQ(kept.first, ntstatus::success);
        const auto marked = open_root(ops, table, cr::options::delete_on_close);
        EXPECT_EQ(marked.first, ntstatus::access_denied);
        if (marked.first == ntstatus::success) (void)ops.close(marked.second, 0, table);
        const auto later = open_root(other, others, cr::options::directory_file);
        EXPECT_EQ(later.first, ntstatus::success);
        if (later.first == ntstatus::success) {
            smb2::dir::QueryDirectoryRequest listing;
            listing.pattern = "*";
            listing.file_id = later.second;
            listing.output_buffer_length = 0x10000;
            listing.file_information_class = smb2::dir::file_id_both_directory_information;
            EXPECT_EQ(other.query_directory(listing, others).status, ntstatus::success);
            EXPECT_EQ(other.close(later.second, 0, others).status, ntstatus::success);
        }
        EXPECT_EQ(keeper.close(kept.second, 0, kept_in).status, ntstatus::success);
    }
    EXPECT_TRUE(fs::exists(share / "O" / "x"));
}

// A stream's removal changes only the stream: removing a stream of the share's root, or of a
// folder, neither waits for the commands that use other names (a commit below holds its file's
// name across the bucket's calls) nor keeps later ones waiting.
TEST_F(Tree, AStreamsRemovalWaitsForNoOtherNameAndHoldsNoneUp) {
    auto shared = std::make_shared<handles::OpenFiles>();
    shared->set_wait_bound(std::chrono::seconds(2));
    ops.share_open_files(shared);
    FileOps other("BrantelTM", share);
    other.share_open_files(shared);
    HandleTable others;
    t.mkdir("share/O");
    t.write("share/O/x", "x");
    t.write("share/O/y", "y");
    t.write("share/plain", "p");
    struct Row {
        const char* stream;
        const char* committing;  // a name whose use is held meanwhile
        const char* later;       // another name, opened meanwhile
    } rows[] = {{"\\:s", "O/x", "plain"}, {"O:s", "O/x", "O\\y"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stream);
        auto stream = create(row.stream, cr::disposition::open_if, cr::options::delete_on_close);
        ASSERT_EQ(stream.answer.status, ntstatus::success);
        auto committing = shared->names()->acquire(
            {row.committing}, handles::NameLocks::Mode::Use,
            handles::NameLocks::Clock::now() + std::chrono::seconds(1));
        ASSERT_TRUE(committing);
        std::atomic<bool> done{false};
        std::uint32_t removed = 0;
        std::thread removal([&] {
            removed = close(stream.id);
            done.store(true);
        });
        // Until the removal has ended or waits among the holds.
        while (!done.load() && shared->names()->size() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(shared->names()->would_wait({row.later}, handles::NameLocks::Mode::Use));
        cr::CreateRequest req;
        req.name = row.later;
        req.create_disposition = cr::disposition::open;
        req.desired_access = kReadData;
        auto later = other.create(req, others);
        EXPECT_EQ(later.status, ntstatus::success);
        if (later.status == ntstatus::success)
            (void)other.close(FileId{wire::load_u64(later.body.data() + 64),
                                     wire::load_u64(later.body.data() + 72)},
                              0, others);
        removal.join();
        committing.reset();
        EXPECT_EQ(removed, ntstatus::success);
        EXPECT_EQ(create(row.stream, cr::disposition::open).answer.status,
                  ntstatus::object_name_not_found);
    }
    EXPECT_TRUE(fs::is_directory(share / "O"));
    EXPECT_TRUE(fs::exists(share / "O" / "x"));
}

TEST_F(Tree, FifosAndSocketsAreRefusedAtOnceAndNotListed) {
    ASSERT_EQ(::mkfifo((share / "pipe").c_str(), 0640), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (share / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    t.write("share/plain", "data");

    // Every disposition and access is refused without waiting for the FIFO's other end.
    for (const char* name : {"pipe", "sock"})
        for (std::uint8_t d : {cr::disposition::open, cr::disposition::open_if,
                               cr::disposition::overwrite_if, cr::disposition::supersede})
            for (std::uint32_t access : {kReadData, kMaxAllowed})
                EXPECT_EQ(create(name, d, 0, access).answer.status, ntstatus::access_denied)
                    << name << " " << int(d) << " " << access;
    EXPECT_EQ(create("pipe:s", cr::disposition::open_if).answer.status, ntstatus::access_denied);

    // Listings show only the regular file.
    auto root = open("");
    EXPECT_EQ(entries_in(list(root, "*")), 1u);
    EXPECT_EQ(list(root, "pipe").status, ntstatus::no_such_file);
    // Counting the entries of a failed listing is a failed check that names its status.
    EXPECT_NONFATAL_FAILURE(entries_in(list(root, "pipe")), "status 0xC000000F");

    // A FIFO put in place of an open file is refused at the read, not waited on.
    auto f = open("plain");
    ASSERT_EQ(::rename((share / "pipe").c_str(), (share / "plain").c_str()), 0);
    EXPECT_EQ(read(f, 0, 4), "status " + std::to_string(ntstatus::access_denied));
    EXPECT_EQ(write(f, 0, "x"), ntstatus::access_denied);
    errno = 0;
    EXPECT_EQ(platform_fs::open_served(share / "plain", O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    ::close(sock);
}

// A name longer than any host path names no file of the share: refused at once, without a look
// at the disk, as the host refuses such a path; a long name that exists resolves.
TEST_F(Tree, ANameLongerThanAnyHostPathIsRefused) {
    std::string deep, exists;
    for (int i = 0; i < 16000; ++i) deep += (i ? "\\" : "") + std::string("x");
    EXPECT_EQ(create(deep, cr::disposition::open_if).answer.status, ntstatus::name_too_long);
    fs::path host = share;
    for (int i = 0; i < 1200; ++i) {
        exists += (i ? "\\" : "") + std::string(i == 1199 ? "F" : "d");
        host /= i == 1199 ? "f" : "d";
        if (i < 1199) fs::create_directory(host);
    }
    std::ofstream(host) << "deep";
    auto found = create(exists, cr::disposition::open);
    ASSERT_EQ(found.answer.status, ntstatus::success);
    EXPECT_EQ(close(found.id), ntstatus::success);
}

TEST_F(Tree, DeleteOnClose) {
    auto first = create("f", cr::disposition::create, cr::options::delete_on_close);
    auto second = open("f");
    ASSERT_EQ(set(second, 13, {1}), ntstatus::success);
    EXPECT_EQ(close(first.id), ntstatus::success);
    EXPECT_TRUE(fs::exists(share / "f"));
    EXPECT_EQ(close(second), ntstatus::success);
    EXPECT_FALSE(fs::exists(share / "f"));

    // SET_INFO class 13 with a zero byte clears a delete-on-close set at CREATE.
    auto kept = create("k", cr::disposition::create, cr::options::delete_on_close);
    EXPECT_EQ(set(kept.id, 13, {0}), ntstatus::success);
    EXPECT_EQ(close(kept.id), ntstatus::success);
    EXPECT_TRUE(fs::exists(share / "k"));
    EXPECT_EQ(set(open("k"), 13, {}), ntstatus::invalid_parameter);

    // A folder that still holds an entry is not removed, and its handle is gone all the same.
    t.mkdir("share/d");
    t.write("share/d/x", "");
    auto d = open("d", cr::options::directory_file | cr::options::delete_on_close);
    EXPECT_EQ(close(d), ntstatus::directory_not_empty);
    EXPECT_EQ(close(d), ntstatus::file_closed);
    EXPECT_TRUE(fs::exists(share / "d"));
    fs::remove(share / "d" / "x");
    d = open("d", cr::options::directory_file | cr::options::delete_on_close);
    EXPECT_EQ(close(d), ntstatus::success);
    EXPECT_FALSE(fs::exists(share / "d"));

    // A file whose large stream lives in a sidecar leaves no sidecar behind.
    auto s = open("g:big");
    ASSERT_EQ(write(s, 0, std::string(100000, 'q')), ntstatus::success);
    ASSERT_EQ(close(s), ntstatus::success);
    auto g = open("g", cr::options::delete_on_close);
    EXPECT_EQ(close(g), ntstatus::success);
    EXPECT_FALSE(fs::exists(share / "g"));
    EXPECT_TRUE(fs::is_empty(share / std::string(vfs::kSidecarFolder)));

    // The share's own folder is never removed, empty or not: its delete-on-close is refused as it
    // is asked.
    fs::remove(share / "k");
    fs::remove(share / std::string(vfs::kSidecarFolder));
    auto root = create("", cr::disposition::open, cr::options::delete_on_close);
    EXPECT_EQ(root.answer.status, ntstatus::access_denied);
    if (root.answer.status == ntstatus::success) {
        EXPECT_EQ(close(root.id), ntstatus::access_denied);
    }
    EXPECT_TRUE(fs::is_directory(share));
}

TEST_F(Tree, RenameRules) {
    t.write("share/a", "A");
    t.write("share/b", "B");
    t.mkdir("share/sub");
    auto a = open("a");
    EXPECT_EQ(set(a, 10, rename_buffer("\\b", false)), ntstatus::object_name_collision);
    EXPECT_EQ(t.read("share/a"), "A");
    EXPECT_EQ(set(a, 10, rename_buffer("\\bad:name", false)), ntstatus::object_name_invalid);
    EXPECT_EQ(set(a, 10, rename_buffer("..\\escaped", false)), ntstatus::object_name_invalid);
    EXPECT_EQ(set(a, 10, wire::Bytes(19, 0)), ntstatus::invalid_parameter);
    EXPECT_EQ(set(a, 10, rename_buffer("\\missing\\x", false)), ntstatus::object_name_not_found);

    EXPECT_EQ(set(a, 10, rename_buffer("\\sub\\moved", false)), ntstatus::success);
    EXPECT_EQ(t.read("share/sub/moved"), "A");
    EXPECT_FALSE(fs::exists(share / "a"));
    // The handle follows the file: its name and data.
    auto all = data_of(query(a, 1, 18));
    std::string want = "\\sub\\moved";
    EXPECT_EQ(wire::load_u32(all.data() + 96), want.size() * 2);
    EXPECT_EQ(read(a, 0, 10), "A");

    // Replacing a file whose stream lives in a sidecar leaves no sidecar behind.
    auto big = open("b:big");
    ASSERT_EQ(write(big, 0, std::string(100000, 'q')), ntstatus::success);
    ASSERT_EQ(close(big), ntstatus::success);
    EXPECT_EQ(set(a, 10, rename_buffer("b", true)), ntstatus::success);
    EXPECT_EQ(t.read("share/b"), "A");
    EXPECT_TRUE(fs::is_empty(share / std::string(vfs::kSidecarFolder)));

    // A change of case only renames the file.
    EXPECT_EQ(set(a, 10, rename_buffer("B", false)), ntstatus::success);
    EXPECT_TRUE(fs::exists(share / "B"));
    EXPECT_FALSE(fs::exists(share / "b"));

    auto root = create("", cr::disposition::open);
    EXPECT_EQ(set(root.id, 10, rename_buffer("elsewhere", false)), ntstatus::access_denied);
    auto ro = open("b", 0, kReadData);
    EXPECT_EQ(set(ro, 10, rename_buffer("c", false)), ntstatus::access_denied);
}

TEST_F(Tree, QueryAndSetInformation) {
    t.write("share/f", std::string(100, 'x'));
    auto f = open("f");
    EXPECT_EQ(query(f, 1, 18, 50).status, ntstatus::buffer_overflow);
    EXPECT_TRUE(query(f, 1, 18, 50).body.empty());
    auto full = query(f, 1, 18, 0);
    ASSERT_EQ(full.status, ntstatus::success);
    EXPECT_EQ(wire::load_u16(full.body.data()), 9);
    EXPECT_EQ(wire::load_u16(full.body.data() + 2), 72);
    EXPECT_EQ(wire::load_u32(full.body.data() + 4), 100u + 4);  // "\f" in UTF-16LE
    EXPECT_EQ(query(f, 1, 99).status, ntstatus::invalid_info_class);
    EXPECT_EQ(query(f, 2, 99).status, ntstatus::invalid_info_class);
    EXPECT_EQ(query(f, 9, 1).status, ntstatus::invalid_info_class);
    EXPECT_EQ(data_of(query(f, 2, 5)), smb2::info::encode_fs_attribute());
    auto security = data_of(query(f, 3, 0));
    ASSERT_EQ(security.size(), 84u);
    EXPECT_EQ(wire::load_u32(security.data() + 32), ::getuid());

    auto d = open("d", cr::options::directory_file);
    EXPECT_EQ(data_of(query(d, 1, 5))[21], 1);

    // Basic information: zeros change nothing; the read-only attribute clears the write bits.
    auto before = fs::last_write_time(share / "f");
    EXPECT_EQ(set(f, 4, wire::Bytes(40, 0)), ntstatus::success);
    EXPECT_EQ(fs::last_write_time(share / "f"), before);
    EXPECT_EQ(set(f, 4, wire::Bytes(35, 0)), ntstatus::invalid_parameter);
    wire::Writer basic;
    basic.u64(0).u64(0).u64(116444736000000000ULL + 10'000'000ULL * 86400).u64(0).u32(1).u32(0);
    EXPECT_EQ(set(f, 4, basic.take()), ntstatus::success);
    auto st = *platform_fs::stat_follow(share / "f");
    EXPECT_EQ(st.mode & 0222, 0u);
    EXPECT_EQ(st.mtime.sec, 86400);

    EXPECT_EQ(set(f, 20, wire::Writer().u64(7).take()), ntstatus::success);
    EXPECT_EQ(fs::file_size(share / "f"), 7u);
    EXPECT_EQ(set(f, 20, wire::Bytes(7, 0)), ntstatus::invalid_parameter);
    EXPECT_EQ(set(f, 19, {}), ntstatus::success);
    EXPECT_EQ(set(f, 99, {}), ntstatus::invalid_info_class);

    auto ro = open("f", 0, kReadData);
    EXPECT_EQ(set(ro, 4, wire::Bytes(40, 0)), ntstatus::access_denied);
    EXPECT_EQ(set(ro, 99, {}), ntstatus::access_denied);
    EXPECT_EQ(ops.set_info(SetInfoRequest{{}, ro, 0, 3, 0}, table).status, ntstatus::success);
}

TEST_F(Tree, ListingAcrossCursorRestarts) {
    for (int i = 0; i < 3000; ++i) t.write("share/e" + std::to_string(10000 + i), "");
    auto d = open("");
    std::vector<std::size_t> counts;
    Answer a;
    while ((a = list(d, "*")).status == ntstatus::success) counts.push_back(entries_in(a));
    EXPECT_EQ(counts, (std::vector<std::size_t>{1024, 1024, 952}));
    EXPECT_EQ(a.status, ntstatus::no_more_files);
    EXPECT_EQ(list(d, "*").status, ntstatus::no_more_files);  // the cursor stays at the end
    EXPECT_EQ(entries_in(list(d, "*", smb2::dir::flags::restart_scans)), 1024u);
    // Another pattern starts from the beginning.
    EXPECT_EQ(entries_in(list(d, "e1000?")), 10u);
    EXPECT_EQ(entries_in(list(d, "*")), 1024u);

    EXPECT_EQ(list(d, "nothing-here").status, ntstatus::no_such_file);
    EXPECT_EQ(list(d, "*", 0, 3).status, ntstatus::invalid_info_class);
    EXPECT_EQ(list(open("e10000"), "*").status, ntstatus::not_a_directory);
}

// A listing whose folder's names all fit what it reads ahead goes through the names its folder
// held when it began: whatever is made or removed
// between its pages, on either side of where it stands, each name that stayed comes exactly once;
// so in this session's listing and in another session's on the folder spelled otherwise. A
// restart lists the folder as it stands then.
TEST_F(Tree, AListingSendsEachNameThatStayedOnceWhateverChangesBetweenItsPages) {
    struct Case {
        const char* what;
        bool make_before;   // a name that sorts before every listed one
        bool remove_sent;   // the first name of the page just sent
        bool make_after;    // a name that sorts after every listed one
        bool remove_ahead;  // a name not sent yet
    };
    const Case cases[] = {
        {"names made before its place", true, false, false, false},
        {"names it sent removed", false, true, false, false},
        {"names made and removed ahead of it", false, false, true, true},
        {"all at once", true, true, true, true},
    };
    auto shared = std::make_shared<handles::OpenFiles>();
    ops.share_open_files(shared);
    FileOps other("BrantelTM", share);
    other.share_open_files(shared);
    HandleTable others;
    constexpr std::uint32_t kFivePerPage = 5 * 112;  // an entry named "n" and two digits: 112 bytes
    std::set<std::string> changed;
    const auto make = [&](const std::string& name) {
        EXPECT_EQ(close(create("d\\" + name, cr::disposition::create).id), ntstatus::success)
            << name;
        changed.insert(name);
    };
    const auto remove = [&](const std::string& name) {
        auto c = create("d\\" + name, cr::disposition::open, cr::options::delete_on_close);
        EXPECT_EQ(close(c.id), ntstatus::success) << name;
        EXPECT_FALSE(fs::exists(share / "d" / name));
        changed.insert(name);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(share / "d");
        t.mkdir("share/d");
        for (int i = 10; i < 50; ++i) t.write("share/d/n" + std::to_string(i), "");
        changed.clear();
        const auto mine = open("d", cr::options::directory_file);
        cr::CreateRequest spelled;
        spelled.name = "D";
        spelled.create_disposition = cr::disposition::open;
        spelled.create_options = cr::options::directory_file;
        spelled.desired_access = kMaxAllowed;
        auto opened = other.create(spelled, others);
        ASSERT_EQ(opened.status, ntstatus::success);
        const FileId theirs{wire::load_u64(opened.body.data() + 64),
                            wire::load_u64(opened.body.data() + 72)};

        std::map<std::string, int> seen_mine, seen_theirs;
        bool mine_done = false, theirs_done = false;
        for (int step = 0; !(mine_done && theirs_done); ++step) {
            if (step == 40) {
                ADD_FAILURE() << "the listing never ended";
                break;
            }
            std::vector<std::string> page;
            if (!mine_done) {
                auto a = list_in(ops, table, mine, "*", 0, kFivePerPage);
                mine_done = a.status == ntstatus::no_more_files;
                page = names_in(a);
                for (const auto& n : page) ++seen_mine[n];
            }
            if (!theirs_done) {
                auto a = list_in(other, others, theirs, "*", 0, kFivePerPage);
                theirs_done = a.status == ntstatus::no_more_files;
                for (const auto& n : names_in(a)) ++seen_theirs[n];
            }
            const std::string k = std::to_string(step);
            if (c.make_before) make("a" + k);
            if (c.make_after) make("z" + k);
            if (c.remove_sent && !page.empty() && !changed.count(page.front()))
                remove(page.front());
            for (int i = 49; c.remove_ahead && i >= 10; --i)
                if (const auto name = "n" + std::to_string(i);
                    !changed.count(name) && !seen_mine.count(name)) {
                    remove(name);
                    break;
                }
        }
        for (const auto* seen : {&seen_mine, &seen_theirs}) {
            for (const auto& [name, count] : *seen) EXPECT_EQ(count, 1) << name;
            for (int i = 10; i < 50; ++i) {
                const std::string name = "n" + std::to_string(i);
                if (!changed.count(name)) {
                    EXPECT_EQ(seen->count(name), 1u) << name;
                }
            }
        }
        // Ended: it stays so.
        EXPECT_EQ(list_in(ops, table, mine, "*", 0, kFivePerPage).status, ntstatus::no_more_files);

        // A restart, by either flag, lists the folder as it stands now.
        std::vector<std::string> now;
        for (const auto& e : fs::directory_iterator(share / "d"))
            now.push_back(e.path().filename());
        std::sort(now.begin(), now.end());
        for (const std::uint8_t restart :
             {smb2::dir::flags::restart_scans, smb2::dir::flags::reopen}) {
            std::vector<std::string> again;
            Answer a;
            for (std::uint8_t flags = restart;
                 (a = list_in(ops, table, mine, "*", flags, kFivePerPage)).status ==
                 ntstatus::success;
                 flags = 0) {
                auto page = names_in(a);
                again.insert(again.end(), page.begin(), page.end());
            }
            EXPECT_EQ(again, now) << int(restart);
        }
        EXPECT_EQ(close(mine), ntstatus::success);
        EXPECT_EQ(other.close(theirs, 0, others).status, ntstatus::success);
    }
}

// The names of a listing read page by page until it answers that nothing is left, counted.
struct Pages {
    std::map<std::string, int> seen;
    std::size_t pages = 0;
    bool ended = false;
};

// A listing goes on after the last name it passed: whatever is made, removed or renamed between
// its pages, within its folder or out of it, or the folder itself renamed, each name that stayed
// comes exactly once, and only names that were there come; so with its folder's names kept, with
// them dropped after every page (the budget taken by the session's listings of other folders),
// and for a folder whose changes are not watched (each listing's names read after it began).
TEST_F(Tree, AListingWhoseNamesWereDroppedSendsEachNameThatStayedOnce) {
    constexpr std::uint32_t kFivePerPage = 5 * 112;  // "n" and three digits: 112 bytes an entry
    constexpr int kOthers = 6;
    for (int o = 0; o < kOthers; ++o) {
        t.mkdir("share/o" + std::to_string(o));
        for (int i = 100; i < 200; ++i)
            t.write("share/o" + std::to_string(o) + "/o" + std::to_string(i), "");
    }

    std::string folder;  // the listed folder's name now
    std::set<std::string> ever, changed;
    std::map<std::string, int> seen;
    int moved_out = 0;
    const auto path = [&](const std::string& name) { return folder + "\\" + name; };
    const auto make = [&](const std::string& name) {
        EXPECT_EQ(close(create(path(name), cr::disposition::create).id), ntstatus::success) << name;
        ever.insert(name);
        changed.insert(name);
    };
    const auto remove = [&](const std::string& name) {
        auto c = create(path(name), cr::disposition::open, cr::options::delete_on_close);
        EXPECT_EQ(close(c.id), ntstatus::success) << name;
        changed.insert(name);
    };
    const auto move = [&](const std::string& from, const std::string& to, bool within = true) {
        auto c = create(path(from), cr::disposition::open);
        EXPECT_EQ(set(c.id, 10, rename_buffer(within ? path(to) : to)), ntstatus::success) << from;
        EXPECT_EQ(close(c.id), ntstatus::success);
        changed.insert(from);
        if (within) {
            ever.insert(to);
            changed.insert(to);
        }
    };
    // The highest original name not sent and not changed yet, if any.
    const auto ahead = [&]() -> std::string {
        for (int i = 159; i >= 100; --i)
            if (const auto name = "n" + std::to_string(i);
                !changed.count(name) && !seen.count(name))
                return name;
        return {};
    };
    struct Case {
        const char* what;
        std::function<void(const std::string& k, const std::vector<std::string>& page)> change;
    };
    const Case cases[] = {
        {"names made before and after its place",
         [&](const std::string& k, const auto&) {
             make("a" + k);
             make("z" + k);
         }},
        {"names removed behind and ahead of it",
         [&](const std::string&, const auto& page) {
             if (!page.empty() && !changed.count(page.front())) remove(page.front());
             if (const auto name = ahead(); !name.empty()) remove(name);
         }},
        {"names renamed within the folder, across its place and ahead of it",
         [&](const std::string& k, const auto& page) {
             if (const auto name = ahead(); !name.empty()) move(name, "a" + k);
             if (const auto name = ahead(); !name.empty()) move(name, name + "~");
             if (!page.empty() && !changed.count(page.front())) move(page.front(), "z" + k);
         }},
        {"names renamed out of the folder",
         [&](const std::string&, const auto&) {
             if (const auto name = ahead(); !name.empty())
                 move(name, "o0\\out" + std::to_string(++moved_out), false);
         }},
        {"the folder itself renamed",
         [&](const std::string&, const auto&) {
             const std::string to = folder == "d" ? "e" : "d";
             auto c = create(folder, cr::disposition::open, cr::options::directory_file);
             EXPECT_EQ(set(c.id, 10, rename_buffer(to)), ntstatus::success);
             EXPECT_EQ(close(c.id), ntstatus::success);
             folder = to;
         }},
    };
    enum class Mode { Kept, Dropped, NotWatched };
    std::vector<FileId> others;
    for (const Mode mode : {Mode::Kept, Mode::Dropped, Mode::NotWatched}) {
        auto shared = std::make_shared<handles::OpenFiles>();
        ops.share_open_files(shared);
        handles::ListingCaches& caches = shared->listings();
        // Sixty names of five bytes do not fit one read (51 names); a session's share holds
        // three reads.
        caches.set_limits({.total = 1u << 20, .per_session = 2048, .per_listing = 256});
        if (mode == Mode::NotWatched) caches.watch_nothing_for_test();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (mode == Mode::Kept      ? ", its names kept"
                                                : mode == Mode::Dropped ? ", its names dropped"
                                                                        : ", its folder not watched"));
            for (const char* old : {"d", "e"}) fs::remove_all(share / old);
            folder = "d";
            t.mkdir("share/d");
            ever.clear();
            changed.clear();
            seen.clear();
            for (int i = 100; i < 160; ++i) {
                t.write("share/d/n" + std::to_string(i), "");
                ever.insert("n" + std::to_string(i));
            }
            const auto mine = open("d", cr::options::directory_file);
            Answer a;
            int step = 0;
            for (;
                 (a = list_in(ops, table, mine, "*", 0, kFivePerPage)).status == ntstatus::success;
                 ++step) {
                ASSERT_LT(step, 60) << "the listing never ended";
                const auto page = names_in(a);
                for (const auto& n : page) ++seen[n];
                c.change(std::to_string(step), page);
                if (mode != Mode::Dropped) continue;
                // Listings of six other folders read more than the session's share: the names
                // read before go.
                const auto dropped = caches.dropped();
                for (int o = 0; o < kOthers; ++o) {
                    others.push_back(open("o" + std::to_string(o), cr::options::directory_file));
                    ASSERT_EQ(list_in(ops, table, others.back(), "*", 0, kFivePerPage).status,
                              ntstatus::success);
                }
                EXPECT_GE(caches.dropped(), dropped + 3);
            }
            EXPECT_EQ(a.status, ntstatus::no_more_files);
            EXPECT_GT(step, 5);
            for (const auto& [name, count] : seen) {
                EXPECT_EQ(count, 1) << name;
                EXPECT_TRUE(ever.count(name)) << name << " was never there";
            }
            for (const auto& name : ever) {
                if (!changed.count(name)) {
                    EXPECT_EQ(seen.count(name), 1u) << name;
                }
            }
            EXPECT_EQ(close(mine), ntstatus::success);
            for (const auto& id : others) EXPECT_EQ(close(id), ntstatus::success);
            others.clear();
        }
    }
}

// However many handles of two sessions list large folders and stay open, what the daemon keeps of
// the folders stays within its budget and each session's share of it; each listing then goes on
// to its end with every name once, and the listings of one folder take its names from one read
// of each stretch of it as long as the budget holds them.
TEST_F(Tree, TheNamesListingsKeepStayWithinTheBudgetHoweverManyHandlesAreOpen) {
    auto shared = std::make_shared<handles::OpenFiles>();
    ops.share_open_files(shared);
    FileOps other("BrantelTM", share);
    other.share_open_files(shared);
    HandleTable others;
    handles::ListingCaches& caches = shared->listings();
    const handles::ListingCaches::Limits limits{
        .total = 256u << 10, .per_session = 160u << 10, .per_listing = 16u << 10};
    caches.set_limits(limits);
    // Six folders of 300 names of 200 bytes: 60 KB of names and four reads each, 360 KB in all;
    // each session lists three of them.
    constexpr int kFolders = 6;
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back(std::string(196, 'x') + std::to_string(1000 + i));
    for (int f = 0; f < kFolders; ++f) {
        t.mkdir("share/big" + std::to_string(f));
        for (const auto& name : names) t.write("share/big" + std::to_string(f) + "/" + name, "");
    }
    struct Open {
        FileOps* by;
        HandleTable* in;
        FileId id;
    };
    std::vector<Open> opened;
    for (int i = 0; i < 402; ++i) {
        const int folder = i % kFolders;
        Open o{folder < 3 ? &ops : &other, folder < 3 ? &table : &others, {}};
        cr::CreateRequest req;
        req.name = "big" + std::to_string(folder);
        req.create_disposition = cr::disposition::open;
        req.create_options = cr::options::directory_file;
        req.desired_access = kMaxAllowed;
        auto made = o.by->create(req, *o.in);
        ASSERT_EQ(made.status, ntstatus::success);
        o.id = FileId{wire::load_u64(made.body.data() + 64), wire::load_u64(made.body.data() + 72)};
        ASSERT_EQ(names_in(list_in(*o.by, *o.in, o.id, "*", 0, 4 * 504)).size(), 4u);
        opened.push_back(o);
        EXPECT_LE(caches.bytes(), limits.total);
        EXPECT_LE(caches.bytes_of(table.id()), limits.per_session);
        EXPECT_LE(caches.bytes_of(others.id()), limits.per_session);
    }
    // Every first page came from the first read of its folder.
    EXPECT_EQ(caches.reads(), std::uint64_t{kFolders});

    // Folder by folder, every listing to its end: the rest of each folder is read once.
    for (int folder = 0; folder < kFolders; ++folder) {
        for (std::size_t i = folder; i < opened.size(); i += kFolders) {
            const Open& o = opened[i];
            std::vector<std::string> all(names.begin(), names.begin() + 4);  // its first page
            Answer a;
            while ((a = list_in(*o.by, *o.in, o.id, "*", 0, 0x100000)).status ==
                   ntstatus::success) {
                auto page = names_in(a);
                all.insert(all.end(), page.begin(), page.end());
                ASSERT_LE(all.size(), names.size()) << "the listing sends names again";
            }
            ASSERT_EQ(a.status, ntstatus::no_more_files);
            ASSERT_EQ(all, names);
            EXPECT_LE(caches.bytes(), limits.total);
            EXPECT_LE(caches.bytes_of(table.id()), limits.per_session);
            EXPECT_LE(caches.bytes_of(others.id()), limits.per_session);
        }
    }
    EXPECT_GT(caches.dropped(), 0u);
    EXPECT_LE(caches.reads(), std::uint64_t{kFolders} * 5);
    for (const auto& o : opened) EXPECT_EQ(o.by->close(o.id, 0, *o.in).status, ntstatus::success);
}

// A page's work does not grow with its folder: however many handles of however many sessions
// page through a folder, one small page at a time and starting again at every page, all of them
// take their names from one read of it, the folder changing meanwhile; and each restart sends the
// first names the folder holds then.
TEST_F(Tree, ListingsThatStartAgainAtEveryPageReadTheirFolderOnce) {
    auto shared = std::make_shared<handles::OpenFiles>();
    ops.share_open_files(shared);
    FileOps other("BrantelTM", share);
    other.share_open_files(shared);
    HandleTable others;
    handles::ListingCaches& caches = shared->listings();
    t.mkdir("share/many");
    for (int i = 0; i < 3000; ++i) t.write("share/many/file-" + std::to_string(100000 + i), "");
    struct Open {
        FileOps* by;
        HandleTable* in;
        FileId id;
    };
    std::vector<Open> opened;
    for (int i = 0; i < 60; ++i) {
        Open o{i % 2 ? &other : &ops, i % 2 ? &others : &table, {}};
        cr::CreateRequest req;
        req.name = "many";
        req.create_disposition = cr::disposition::open;
        req.create_options = cr::options::directory_file;
        req.desired_access = kMaxAllowed;
        auto made = o.by->create(req, *o.in);
        ASSERT_EQ(made.status, ntstatus::success);
        o.id = FileId{wire::load_u64(made.body.data() + 64), wire::load_u64(made.body.data() + 72)};
        opened.push_back(o);
    }
    constexpr std::uint32_t kOneEntry = 144;
    for (int round = 0; round < 5; ++round) {
        // A name made before every other, and one removed ahead of the listings, on the host.
        const std::string first = "aaa-" + std::to_string(9 - round);
        t.write("share/many/" + first, "");
        fs::remove(share / "many" / ("file-" + std::to_string(102000 + round)));
        for (const auto& o : opened) {
            EXPECT_EQ(names_in(list_in(*o.by, *o.in, o.id, "*", smb2::dir::flags::restart_scans,
                                       kOneEntry)),
                      std::vector<std::string>{first});
            const auto next = names_in(list_in(*o.by, *o.in, o.id, "*", 0, kOneEntry));
            EXPECT_EQ(next.size(), 1u);
        }
    }
    EXPECT_EQ(caches.reads(), 1u);
    EXPECT_EQ(caches.dropped(), 0u);
    for (const auto& o : opened) EXPECT_EQ(o.by->close(o.id, 0, *o.in).status, ntstatus::success);
}

TEST_F(Tree, Ioctls) {
    namespace code = smb2::ioctl::code;
    t.write("share/f", std::string(100, 'x'));
    auto f = open("f");
    FileId gone{999, 1};

    EXPECT_EQ(ioctl(code::set_zero_data, f, u64s(95, 105)).status, ntstatus::success);
    EXPECT_EQ(t.read("share/f"), std::string(95, 'x') + std::string(5, '\0'));
    EXPECT_EQ(ioctl(code::set_zero_data, f, u64s(200, 300)).status, ntstatus::success);
    EXPECT_EQ(fs::file_size(share / "f"), 100u);
    EXPECT_EQ(ioctl(code::set_zero_data, f, u64s(10, 5)).status, ntstatus::invalid_parameter);
    EXPECT_EQ(ioctl(code::set_zero_data, f, wire::Bytes(15, 0)).status,
              ntstatus::invalid_parameter);
    EXPECT_EQ(ioctl(code::set_zero_data, gone, u64s(0, 1)).status, ntstatus::file_closed);

    // Zeroing through a stream handle touches the stream, not the file.
    auto s = open("f:s");
    ASSERT_EQ(write(s, 0, "abcdef"), ntstatus::success);
    EXPECT_EQ(ioctl(code::set_zero_data, s, u64s(1, 3)).status, ntstatus::success);
    EXPECT_EQ(read(s, 0, 10), std::string("a\0\0def", 6));
    EXPECT_EQ(t.read("share/f").substr(0, 5), "xxxxx");

    auto sparse = ioctl(code::set_sparse, gone, {});
    EXPECT_EQ(sparse.status, ntstatus::success);
    EXPECT_EQ(sparse.body.size(), 48u);
    EXPECT_EQ(ioctl(code::dfs_get_referrals, f, {}).status, ntstatus::not_found);
    EXPECT_EQ(ioctl(0x12345678, f, {}).status, ntstatus::not_supported);
    auto snaps = ioctl(code::srv_enumerate_snapshots, f, {});
    EXPECT_EQ(wire::Bytes(snaps.body.begin() + 48, snaps.body.end()), wire::Bytes(12, 0));
    auto key = ioctl(code::srv_request_resume_key, gone, {});
    EXPECT_EQ(key.status, ntstatus::internal_error);
    ASSERT_EQ(key.body.size(), 32u);
    EXPECT_EQ(wire::Bytes(key.body.begin() + 16, key.body.end()), wire::Bytes(16, 0xFF));
    auto ifaces = ioctl(code::query_network_interface_info, f, {});
    EXPECT_EQ(ifaces.body.size(), 48u + 152u);
}

TEST_F(Tree, ValidateNegotiate) {
    ValidateNegotiate vn;
    vn.present = true;
    vn.server_guid.fill(0x5A);
    vn.capabilities = 0x7;
    vn.security_mode = 2;
    vn.dialect = 0x0311;
    vn.client_guid.fill(0xC1);
    vn.client_capabilities = 0x7F;
    vn.client_security_mode = 1;
    auto request = [&](std::uint32_t caps, std::uint8_t guid, std::uint16_t mode,
                       std::vector<std::uint16_t> dialects) {
        wire::Writer w;
        w.u32(caps).bytes(wire::ByteView(wire::Bytes(16, guid))).u16(mode);
        w.u16(static_cast<std::uint16_t>(dialects.size()));
        for (auto d : dialects) w.u16(d);
        return w.take();
    };
    namespace code = smb2::ioctl::code;
    FileId any{1, 1};
    auto good =
        ioctl(code::validate_negotiate_info, any, request(0x7F, 0xC1, 1, {0x0210, 0x0311}), vn);
    ASSERT_EQ(good.status, ntstatus::success);
    wire::Bytes out(good.body.begin() + 48, good.body.end());
    wire::Writer want;
    want.u32(7).bytes(wire::ByteView(vn.server_guid)).u16(2).u16(0x0311);
    EXPECT_EQ(out, want.data());

    EXPECT_EQ(
        ioctl(code::validate_negotiate_info, any, request(0x7F, 0xC1, 1, {0x0210}), vn).status,
        ntstatus::access_denied);
    EXPECT_EQ(
        ioctl(code::validate_negotiate_info, any, request(0x7F, 0x00, 1, {0x0311}), vn).status,
        ntstatus::access_denied);
    EXPECT_EQ(ioctl(code::validate_negotiate_info, any, wire::Bytes(10, 0), vn).status,
              ntstatus::access_denied);
    EXPECT_EQ(ioctl(code::validate_negotiate_info, any, request(0x7F, 0xC1, 1, {0x0311})).status,
              ntstatus::not_supported);
}

TEST_F(Tree, CloseAllRunsCloseForEveryHandleOfTheShare) {
    t.mkdir("share/full");
    t.write("share/full/x", "");
    // A folder and a file inside it, both marked: the file goes first, then the folder.
    auto parent = open("parent", cr::options::directory_file | cr::options::delete_on_close);
    auto child = open("parent\\child", cr::options::delete_on_close);
    auto doomed = open("doomed", cr::options::delete_on_close);
    auto kept = open("kept");
    auto full = open("full", cr::options::directory_file | cr::options::delete_on_close);
    handles::Handle other;
    other.host_path = t.path() / "elsewhere";
    other.share_name = "OtherShare";
    auto foreign = table.insert(other);

    auto failures = ops.close_all(table);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].file_id, full);
    EXPECT_EQ(failures[0].status, ntstatus::directory_not_empty);
    EXPECT_FALSE(fs::exists(share / "doomed"));
    EXPECT_FALSE(fs::exists(share / "parent"));
    EXPECT_TRUE(fs::exists(share / "kept"));
    EXPECT_EQ(table.get(parent), nullptr);
    EXPECT_EQ(table.get(child), nullptr);
    EXPECT_EQ(table.get(doomed), nullptr);
    EXPECT_EQ(table.get(kept), nullptr);
    EXPECT_EQ(table.get(full), nullptr);
    EXPECT_NE(table.get(foreign), nullptr);  // left for its own tree
}

TEST(FsOpsStatus, HostAndDurabilityErrorsMapToTheirStatus) {
    struct Case {
        int error;
        std::uint32_t status;
    };
    const Case cases[] = {
        {ENOENT, ntstatus::object_name_not_found},  {EACCES, ntstatus::access_denied},
        {EPERM, ntstatus::access_denied},           {EEXIST, ntstatus::object_name_collision},
        {ENOTDIR, ntstatus::not_a_directory},       {EISDIR, ntstatus::file_is_a_directory},
        {ENOTEMPTY, ntstatus::directory_not_empty}, {ENOSPC, ntstatus::disk_full},
        {EIO, ntstatus::invalid_parameter},         {ELOOP, ntstatus::invalid_parameter},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(io_status("x", std::error_code(c.error, std::generic_category())), c.status)
            << c.error;
    }
    using K = durability::GateError::Kind;
    const std::pair<durability::GateError, std::uint32_t> gates[] = {
        {{K::Storage, "503", {}}, ntstatus::io_device_error},
        {{K::LocalStorage, "fsync k: EIO", {}}, ntstatus::io_device_error},
        {{K::TooLarge, "", {}}, ntstatus::invalid_parameter},
        {{K::QuotaExceeded, "", {}}, ntstatus::disk_full},
    };
    // A device error is told to the client without its cause: the log keeps it, once.
    for (const auto& [error, status] : gates) {
        brantel_engine::log::CaptureForTest logged;
        EXPECT_EQ(gate_status("d/f", error), status) << error.text();
        const auto lines = logged.lines();
        const auto with_cause = std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find("d/f") != std::string::npos && l.find(error.text()) != std::string::npos;
        });
        EXPECT_EQ(with_cause, status == ntstatus::io_device_error ? 1 : 0) << error.text();
    }
    EXPECT_EQ(gates[0].first.text(), "storage: 503");
    EXPECT_EQ(gates[2].first.text(), "band exceeds the largest assembliable object");
    EXPECT_EQ(gates[3].first.text(), "storage quota exceeded");

    EXPECT_EQ(share_relative(""), "\\");
    EXPECT_EQ(share_relative("a//b\\c"), "\\a\\b\\c");
    EXPECT_EQ(band_relative("\\\\a\\b"), "a/b");
    EXPECT_EQ(target("/s/f", "x"), "/s/f:x");
}

namespace {

// Stands in for the durability layer, which is built separately: records the names it is
// given and fails the steps a test asks it to.
class RecordingGate : public BandGate {
  public:
    std::vector<std::string> calls;
    std::optional<durability::GateError> fail_write, fail_rekey;
    std::optional<Budget> budget_value;

    GateResult<Record> write(std::string_view name, const Path& host, std::uint64_t offset,
                             wire::ByteView data) override {
        calls.push_back("write " + std::string(name));
        if (fail_write) return Err{*fail_write};
        int fd = ::open(host.c_str(), O_WRONLY);
        auto r = platform_fs::pwrite_all(fd, data, offset);
        ::close(fd);
        if (!r.ok())
            return Err{durability::GateError{durability::GateError::Kind::LocalStorage, "writing",
                                             r.error()}};
        return Record{};
    }
    GateResult<Record> zero(std::string_view name, const Path&, std::uint64_t,
                            std::uint64_t) override {
        calls.push_back("zero " + std::string(name));
        return Record{};
    }
    GateResult<Record> flush(std::string_view name) override {
        calls.push_back("flush " + std::string(name));
        return Record{};
    }
    GateResult<Record> finish(std::string_view name, const Path&,
                              handles::NameLocks::Clock::time_point) override {
        calls.push_back("finish " + std::string(name));
        // A commit holds its file's name: no change of it could begin now.
        if (names && !names->would_wait({std::string(name)}, handles::NameLocks::Mode::Change))
            calls.push_back("not held: " + std::string(name));
        return Record{};
    }
    std::shared_ptr<handles::NameLocks> names;
    // Run where the share has made a new file, and where a removal's bucket part runs.
    std::function<void(const Path&)> created;
    std::function<void()> removing;
    void note_created(const Path& host) override {
        if (created) created(host);
    }
    std::uint64_t begin_move(std::string_view, std::string_view, bool, const Path&) override {
        return 0;
    }
    void moved(std::uint64_t, std::uint64_t) override {}
    std::uint64_t begin_removal(std::string_view name, bool folder) override {
        calls.push_back((folder ? "remove_dir " : "remove ") + std::string(name));
        return 0;
    }
    void end_change(std::uint64_t) override {}
    void undo_change(std::uint64_t) override {}
    void leave_change(std::uint64_t, handles::NameLocks::Hold) override {}
    void finish_removal(std::uint64_t, handles::NameLocks::Hold,
                        handles::NameLocks::Clock::time_point) override {
        if (removing) removing();
    }
    std::size_t longest_name() const override { return 1000; }
    // Runs once, as the next commit is handed over, after the gate looked at its file.
    std::function<void()> on_defer;
    bool reserved(std::string_view name) const override { return name == "_usage"; }
    bool defer(std::string_view name, const Path& host_path) override {
        const bool there = std::filesystem::exists(host_path);
        calls.push_back((there ? "defer " : "defer missing ") + std::string(name));
        if (auto hook = std::exchange(on_defer, nullptr)) hook();
        return there;
    }
    void share_names(std::shared_ptr<handles::NameLocks> shared) override { names = std::move(shared); }
    GateResult<void> rekey_dir(std::string_view from, std::string_view to, bool&) override {
        calls.push_back("rekey_dir " + std::string(from) + " " + std::string(to));
        return {};
    }
    GateResult<void> truncate(std::string_view name, const Path&, std::uint64_t length) override {
        calls.push_back("truncate " + std::string(name) + " " + std::to_string(length));
        return {};
    }
    GateResult<void> rekey(std::string_view from, std::string_view to, bool&) override {
        calls.push_back("rekey " + std::string(from) + " " + std::string(to));
        if (fail_rekey) return Err{*fail_rekey};
        return {};
    }
    GateResult<ReadHold> restage(std::string_view name, const Path&, int, std::uint64_t,
                                 std::uint64_t) override {
        calls.push_back("restage " + std::string(name));
        return ReadHold{};
    }
    bool is_band(std::string_view) override { return true; }
    std::uint64_t pending(std::string_view) override { return 1; }
    std::optional<Budget> budget() override { return budget_value; }
};

// One tree on the recording gate, with the open files its sessions share.
struct GatedTree {
    TempDir t;
    fs::path share = t.mkdir("share");
    std::shared_ptr<RecordingGate> gate = std::make_shared<RecordingGate>();
    std::shared_ptr<handles::OpenFiles> open = std::make_shared<handles::OpenFiles>();
    FileOps ops = FileOps::with_bands("BrantelTM", share, gate, open);

    // The CREATE's status, and the id it gave.
    std::pair<std::uint32_t, FileId> create(HandleTable& table, const std::string& name,
                                            std::uint8_t disposition, std::uint32_t options = 0) {
        cr::CreateRequest req;
        req.name = name;
        req.create_disposition = disposition;
        req.create_options = options;
        req.desired_access = kMaxAllowed;
        auto a = ops.create(req, table);
        if (a.status != ntstatus::success) return {a.status, FileId{}};
        return {a.status, FileId{wire::load_u64(a.body.data() + 64), wire::load_u64(a.body.data() + 72)}};
    }
    std::set<std::string> on_disk() const {
        std::set<std::string> out;
        for (auto it = fs::recursive_directory_iterator(share); it != fs::end(it); ++it)
            out.insert(it->path().lexically_relative(share).generic_string());
        return out;
    }
};

}  // namespace

TEST(FsOpsBands, EveryFileStepPassesThroughTheGate) {
    TempDir t;
    auto share = t.mkdir("share");
    auto gate = std::make_shared<RecordingGate>();
    auto ops = FileOps::with_bands("BrantelTM", share, gate);
    HandleTable table;
    cr::CreateRequest req;
    req.name = "dir\\band";
    req.create_disposition = cr::disposition::open_if;
    req.desired_access = kMaxAllowed;
    t.mkdir("share/dir");
    auto created = ops.create(req, table);
    ASSERT_EQ(created.status, ntstatus::success);
    FileId id{wire::load_u64(created.body.data() + 64), 1};

    EXPECT_EQ(ops.write(wire::as_bytes("abc"), 0, id, 0, table).status, ntstatus::success);
    EXPECT_TRUE(ops.flush_waits(id, table));
    EXPECT_EQ(ops.flush(id, table).status, ntstatus::success);
    EXPECT_EQ(ops.read(id, 0, 3, 0, table).status, ntstatus::success);

    gate->fail_write = durability::GateError{durability::GateError::Kind::QuotaExceeded, {}, {}};
    EXPECT_EQ(ops.write(wire::as_bytes("x"), 0, id, 0, table).status, ntstatus::disk_full);
    gate->fail_write = durability::GateError{durability::GateError::Kind::Storage, "500", {}};
    EXPECT_EQ(ops.write(wire::as_bytes("x"), 0, id, 0, table).status, ntstatus::io_device_error);

    // A rename the gate refuses is undone on the host.
    gate->fail_rekey = durability::GateError{durability::GateError::Kind::Storage, "500", {}};
    EXPECT_EQ(ops.set_info(SetInfoRequest{rename_buffer("dir\\renamed"), id, 0, 1, 10}, table).status,
              ntstatus::io_device_error);
    EXPECT_TRUE(fs::exists(share / "dir" / "band"));
    EXPECT_FALSE(fs::exists(share / "dir" / "renamed"));

    // The budget replaces the volume figures: 1 GiB with 100 MiB used.
    gate->budget_value = BandGate::Budget{1ULL << 30, 100ULL << 20};
    auto full = ops.query_info(QueryInfoRequest{id, 0, 0, 2, 7}, table);
    ASSERT_EQ(full.status, ntstatus::success);
    EXPECT_EQ(wire::load_u64(full.body.data() + 8), 262144u);
    EXPECT_EQ(wire::load_u64(full.body.data() + 16), 236544u);
    EXPECT_EQ(wire::load_u64(full.body.data() + 24), 236544u);

    table.get(id)->delete_on_close = true;
    EXPECT_EQ(ops.close(id, 0, table).status, ntstatus::success);
    EXPECT_FALSE(fs::exists(share / "dir" / "band"));
    EXPECT_EQ(gate->calls, (std::vector<std::string>{"write dir/band", "flush dir/band",
                                                     "restage dir/band", "write dir/band",
                                                     "write dir/band", "rekey dir/band dir/renamed",
                                                     "remove dir/band"}));
}

TEST(FsOpsBands, TruncationAndFolderRenamesAreToldToTheGate) {
    TempDir t;
    auto share = t.mkdir("share");
    t.write("share/f", "0123456789");
    t.mkdir("share/d");
    auto gate = std::make_shared<RecordingGate>();
    auto ops = FileOps::with_bands("BrantelTM", share, gate);
    HandleTable table;
    auto open = [&](const std::string& name, std::uint8_t disposition, std::uint32_t options) {
        cr::CreateRequest req;
        req.name = name;
        req.create_disposition = disposition;
        req.desired_access = kMaxAllowed;
        req.create_options = options;
        auto a = ops.create(req, table);
        EXPECT_EQ(a.status, ntstatus::success) << name;
        return FileId{wire::load_u64(a.body.data() + 64), wire::load_u64(a.body.data() + 72)};
    };
    FileId f = open("f", cr::disposition::overwrite_if, 0);
    wire::Writer eof;
    eof.u64(4);
    EXPECT_EQ(ops.set_info(SetInfoRequest{eof.take(), f, 0, 1, 20}, table).status,
              ntstatus::success);
    EXPECT_EQ(ops.close(f, 0, table).status, ntstatus::success);

    FileId d = open("d", cr::disposition::open, cr::options::directory_file);
    EXPECT_EQ(ops.set_info(SetInfoRequest{rename_buffer("e"), d, 0, 1, 10}, table).status,
              ntstatus::success);
    EXPECT_EQ(ops.close(d, 0, table).status, ntstatus::success);
    EXPECT_EQ(gate->calls, (std::vector<std::string>{"truncate f 0", "truncate f 4", "finish f",
                                                     "rekey_dir d e"}));
}

namespace {

// A tree over a recording gate, and the file D\F made and written through it.
struct WrittenBelowAFolder {
    TempDir t;
    std::filesystem::path share = t.mkdir("share");
    std::shared_ptr<RecordingGate> gate = std::make_shared<RecordingGate>();
    std::shared_ptr<handles::OpenFiles> open = std::make_shared<handles::OpenFiles>();
    FileOps ops = FileOps::with_bands("BrantelTM", share, gate, open);
    HandleTable table;
    FileId id;

    WrittenBelowAFolder() {
        t.mkdir("share/D");
        cr::CreateRequest req;
        req.name = "D\\F";
        req.create_disposition = cr::disposition::open_if;
        req.desired_access = kMaxAllowed;
        auto created = ops.create(req, table);
        EXPECT_EQ(created.status, ntstatus::success);
        if (created.status == ntstatus::success) id = FileId{wire::load_u64(created.body.data() + 64), 1};
        EXPECT_EQ(ops.write(wire::as_bytes("abc"), 0, id, 0, table).status, ntstatus::success);
    }
};

}  // namespace
// A name whose object key is the gate's own is made in no way a client makes a name. Only the
// name as it would stand on disk counts: another spelling that makes a name of its own is taken,
// and then is the file that the kept spelling reaches.
TEST(FsOpsBands, NoNameWhoseKeyTheGateKeepsIsMade) {
    GatedTree g;
    HandleTable table;
    g.t.write("share/x", "x");
    g.t.mkdir("share/d");
    auto made = [&](const std::string& name, std::uint8_t disposition, std::uint32_t options = 0) {
        auto [status, id] = g.create(table, name, disposition, options);
        if (status == ntstatus::success) {
            EXPECT_EQ(g.ops.close(id, 0, table).status, ntstatus::success);
        }
        return status;
    };
    auto renamed = [&](const std::string& from, const std::string& to, std::uint32_t options) {
        auto [status, id] = g.create(table, from, cr::disposition::open, options);
        EXPECT_EQ(status, ntstatus::success) << from;
        auto answer = g.ops.set_info(SetInfoRequest{rename_buffer(to), id, 0, 1, 10}, table);
        EXPECT_EQ(g.ops.close(id, 0, table).status, ntstatus::success);
        return answer.status;
    };
    const std::pair<const char*, std::function<std::uint32_t()>> refused[] = {
        {"a new file", [&] { return made("_usage", cr::disposition::create); }},
        {"a file opened if there", [&] { return made("_usage", cr::disposition::open_if); }},
        {"a file overwritten if there", [&] { return made("_usage", cr::disposition::overwrite_if); }},
        {"a new folder",
         [&] { return made("_usage", cr::disposition::create, cr::options::directory_file); }},
        {"a new file named with a stream", [&] { return made("_usage:s", cr::disposition::open_if); }},
        {"leading separators", [&] { return made("\\\\_usage", cr::disposition::create); }},
        {"a file renamed onto it", [&] { return renamed("x", "_usage", 0); }},
        {"a folder renamed onto it", [&] { return renamed("d", "_usage", cr::options::directory_file); }},
    };
    for (const auto& [what, make] : refused) {
        EXPECT_EQ(make(), ntstatus::access_denied) << what;
        EXPECT_EQ(g.on_disk(), (std::set<std::string>{"d", "x"})) << what;
    }
    EXPECT_EQ(made("_USAGE", cr::disposition::create), ntstatus::success);
    EXPECT_EQ(made("_usage", cr::disposition::open_if), ntstatus::success);
    EXPECT_EQ(renamed("_USAGE", "_usage", 0), ntstatus::access_denied);
    EXPECT_EQ(made("d\\_usage", cr::disposition::create), ntstatus::success);
    EXPECT_EQ(g.on_disk(), (std::set<std::string>{"_USAGE", "d", "d/_usage", "x"}));
}

// A file whose removal waits for the bucket is gone from the host, which hands its inode number
// to the next new file: every new file made meanwhile is one of its own, made and committed.
TEST(FsOpsBands, NewFilesGivenARemovedFilesInodeNumberAreTheirOwn) {
    GatedTree g;
    HandleTable deleting, making;
    std::vector<std::pair<std::string, FileId>> files;
    struct stat gone {};
    bool reused = false;
    g.gate->removing = [&] {
        reused = brantel_test::make_until_reused(gone, [&](int) {
            const std::string name = "n" + std::to_string(files.size());
            auto [status, id] = g.create(making, name, cr::disposition::create);
            EXPECT_EQ(status, ntstatus::success) << name;
            files.emplace_back(name, id);
            return g.share / name;
        });
    };
    // Another process may take the freed number first: a few files are removed, one at a time.
    for (int round = 0; round < 5 && !reused; ++round) {
        const std::string name = "x" + std::to_string(round);
        auto [made, x] = g.create(deleting, name, cr::disposition::create, cr::options::delete_on_close);
        ASSERT_EQ(made, ntstatus::success);
        ASSERT_EQ(g.ops.write(wire::as_bytes("gone"), 0, x, 0, deleting).status, ntstatus::success);
        ASSERT_EQ(::stat((g.share / name).c_str(), &gone), 0);
        EXPECT_EQ(g.ops.close(x, 0, deleting).status, ntstatus::success);
    }
    if (!reused) GTEST_SKIP() << "the file system gave no new file a removed file's number";
    g.gate->calls.clear();
    std::vector<std::string> committed;
    std::set<std::string> names;
    for (const auto& [name, id] : files) {
        EXPECT_EQ(g.ops.close(id, 0, making).status, ntstatus::success) << name;
        committed.push_back("finish " + name);
        names.insert(name);
    }
    EXPECT_EQ(g.gate->calls, committed);
    EXPECT_EQ(g.on_disk(), names);
}

// A CREATE that fails after it made its file takes the file away again. Here the file it made
// is found with its delete pending: a link to it was made on disk and opened by another session,
// which set its delete.
TEST(FsOpsBands, ACreateThatFailsAfterMakingItsFileLeavesNothing) {
    GatedTree g;
    HandleTable first, second;
    FileId other{};
    g.gate->created = [&](const Path& host) {
        fs::create_hard_link(host, g.share / "other");
        auto [status, id] = g.create(second, "other", cr::disposition::open);
        ASSERT_EQ(status, ntstatus::success);
        other = id;
        ASSERT_EQ(g.ops.set_info(SetInfoRequest{wire::Bytes{1}, id, 0, 1, 13}, second).status,
                  ntstatus::success);
    };
    EXPECT_EQ(g.create(first, "new", cr::disposition::create).first, ntstatus::delete_pending);
    EXPECT_EQ(g.on_disk(), std::set<std::string>{"other"});
    g.gate->created = nullptr;
    EXPECT_EQ(g.ops.close(other, 0, second).status, ntstatus::success);
    EXPECT_EQ(g.on_disk(), std::set<std::string>{});
}

// A CLOSE whose name a rename of its folder held commits under the name the file has once the
// rename is done, holding that name.
TEST(FsOpsBands, ACommitThatWaitedForARenameCommitsUnderTheNewName) {
    WrittenBelowAFolder w;
    auto& [t, share, gate, open, ops, table, id] = w;

    // A rename of the folder holds its names while the CLOSE asks for the file's.
    auto renaming = open->names()->acquire({"D", "E"}, handles::NameLocks::Mode::Change,
                                           handles::NameLocks::Clock::now() + std::chrono::seconds(1));
    ASSERT_TRUE(renaming);
    std::thread closing([&] { EXPECT_EQ(ops.close(id, 0, table).status, ntstatus::success); });
    while (open->names()->size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::error_code failed;
    ASSERT_EQ(open->rename(share / "D", share / "E", "\\E", failed), ntstatus::success);
    ASSERT_FALSE(failed);
    renaming->release();
    closing.join();
    EXPECT_EQ(gate->calls, (std::vector<std::string>{"write D/F", "finish E/F"}));
}

// The same CLOSE whose wait for the name runs out once the folder has moved (the rename still
// holds the names): its commit is owed under the name the file has now.
TEST(FsOpsBands, ACommitWhoseWaitRanOutIsOwedUnderTheNameTheFileHasNow) {
    WrittenBelowAFolder w;
    auto& [t, share, gate, open, ops, table, id] = w;
    // Long enough for the rename below to move the folder first, however busy the machine.
    open->set_wait_bound(std::chrono::milliseconds(2000));

    auto renaming = open->names()->acquire({"D", "E"}, handles::NameLocks::Mode::Change,
                                           handles::NameLocks::Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(renaming);
    std::thread closing([&] { EXPECT_EQ(ops.close(id, 0, table).status, ntstatus::io_device_error); });
    while (open->names()->size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::error_code failed;
    ASSERT_EQ(open->rename(share / "D", share / "E", "\\E", failed), ntstatus::success);
    ASSERT_FALSE(failed);
    closing.join();
    renaming->release();
    EXPECT_EQ(gate->calls, (std::vector<std::string>{"write D/F", "defer E/F"}));
}

// A rename that moves the file, or a folder above it, right after the gate took its owed commit
// under the old name: the commit is handed over again under the name the file has now.
TEST(FsOpsBands, ACommitOwedAsItsFileMovesIsOwedAgainUnderTheNewName) {
    struct Case {
        const char* from;  // host paths below the share, and the moved one's new share name
        const char* to;
        const char* to_relative;
        const char* owed_now;
    };
    for (const Case& c : {Case{"D", "E", "\\E", "defer E/F"}, Case{"D/F", "D/G", "\\D\\G", "defer D/G"}}) {
        SCOPED_TRACE(c.to);
        WrittenBelowAFolder w;
        auto& [t, share, gate, open, ops, table, id] = w;
        open->set_wait_bound(std::chrono::milliseconds(50));

        // The folder's name is busy past the CLOSE's wait: its commit is owed.
        auto busy = open->names()->acquire({"D"}, handles::NameLocks::Mode::Change,
                                           handles::NameLocks::Clock::now());
        ASSERT_TRUE(busy);
        gate->on_defer = [&] {
            std::error_code failed;
            EXPECT_EQ(open->rename(share / c.from, share / c.to, c.to_relative, failed),
                      ntstatus::success);
            EXPECT_FALSE(failed);
        };
        EXPECT_EQ(ops.close(id, 0, table).status, ntstatus::io_device_error);
        EXPECT_EQ(gate->calls, (std::vector<std::string>{"write D/F", "defer D/F", c.owed_now}));
    }
}
