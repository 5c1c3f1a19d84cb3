// Files open through several connections at once: a handle keeps to the file it opened whatever
// another connection does to its name (a rename of the file or of a folder above it, a delete, a
// rename over it), connections reading and renaming on their own threads never give a reader
// the bytes of two files, and their folder listings share one budget for what they read ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ntstatus.hpp"
#include "engine/smb/connection.hpp"
#include "engine/share/vfs.hpp"
#include "engine/smb/tests/smb_test_support.hpp"
#include "engine/tests/test_support.hpp"
#include "tests/support/temp_dir.hpp"

using namespace brantel_engine;
using namespace brantel_test;
using connection::Connection;

namespace {

constexpr std::uint32_t kDeleteOnClose = 0x1000;
constexpr std::uint32_t kOpen = 1, kCreate = 2, kOverwriteIf = 5;

// One client connection with the disk share connected; used by one thread at a time.
struct Client {
    std::unique_ptr<Connection> conn;
    std::uint64_t session;
    std::uint32_t tree = 0;
    std::uint64_t next_message = 10;

    Client(const config::Config& cfg, std::uint64_t session_id) : session(session_id) {
        auto d = connect_disk(cfg, session_id);
        conn = std::move(d.conn);
        tree = d.tree;
    }

    ReplyView send(std::uint16_t command, wire::Bytes body) {
        auto out = conn->handle_frame(encode({.command = command,
                                              .message_id = next_message++,
                                              .session_id = session,
                                              .tree_id = tree,
                                              .body = std::move(body)}));
        return replies(out.frames.at(0))[0];
    }
    // The FileId, or the status of a refused CREATE in its persistent half with volatile 0.
    smb2::FileId open(std::string_view name, std::uint32_t disposition = kOpen, std::uint32_t options = 0) {
        auto r = send(smb2::command::create, create_body(name, disposition, options));
        if (r.header.status != ntstatus::success) return {r.header.status, 0};
        return {wire::load_u64(r.body().data() + 64), wire::load_u64(r.body().data() + 72)};
    }
    std::uint32_t write(smb2::FileId id, std::uint64_t offset, std::string_view data) {
        return send(smb2::command::write, write_body(id, offset, data)).header.status;
    }
    // The bytes read, or "!" and the status in hex when refused.
    std::string read(smb2::FileId id, std::uint64_t offset, std::uint32_t length) {
        wire::Writer w;
        w.u16(49).u8(0).u8(0).u32(length).u64(offset).u64(id.persistent).u64(id.volatile_);
        w.u32(0).u32(0).u32(0).u16(0).u16(0).u8(0);
        auto r = send(smb2::command::read, w.take());
        if (r.header.status != ntstatus::success) return "!" + std::to_string(r.header.status);
        const auto at = r.bytes.at(64 + 2);
        const auto n = wire::load_u32(r.bytes.data() + 64 + 4);
        return std::string(reinterpret_cast<const char*>(r.bytes.data() + at), n);
    }
    std::uint32_t rename(smb2::FileId id, std::string_view to, bool replace = false) {
        const auto buffer = rename_buffer(to, replace);
        wire::Writer w;
        w.u16(33).u8(1).u8(10).u32(static_cast<std::uint32_t>(buffer.size())).u16(96).u16(0).u32(0);
        w.u64(id.persistent).u64(id.volatile_).bytes(buffer);
        return send(smb2::command::set_info, w.take()).header.status;
    }
    std::uint32_t close(smb2::FileId id) { return send(smb2::command::close, close_body(id)).header.status; }
    // The names of the next page of the listing "*" of `id` (none once nothing is left); nothing
    // when the listing is refused.
    std::optional<std::vector<std::string>> list(smb2::FileId id, std::uint32_t output_length,
                                                 std::uint8_t flags = 0) {
        const auto pattern = *wire::utf16le_encode("*");
        wire::Writer w;
        w.u16(33).u8(37).u8(flags).u32(0).u64(id.persistent).u64(id.volatile_);
        w.u16(96).u16(static_cast<std::uint16_t>(pattern.size())).u32(output_length).bytes(pattern);
        auto r = send(smb2::command::query_directory, w.take());
        std::vector<std::string> names;
        if (r.header.status == ntstatus::no_more_files) return names;
        if (r.header.status != ntstatus::success) return std::nullopt;
        for (std::size_t at = wire::load_u16(r.bytes.data() + 64 + 2);;) {
            const std::uint8_t* entry = r.bytes.data() + at;
            names.push_back(
                *wire::utf16le_decode(wire::ByteView(entry + 104, wire::load_u32(entry + 60))));
            if (wire::load_u32(entry) == 0) return names;
            at += wire::load_u32(entry);
        }
    }
};

struct Share {
    TempDir folder;
    config::Config cfg;
    Share() : cfg(test_config()) { cfg.shares[0].path = folder.path(); }
};

}  // namespace

TEST(SharedOpenFiles, AHandleKeepsToItsFileWhateverAnotherConnectionDoesToItsName) {
    Share share;
    share.folder.mkdir("d");
    Client w(share.cfg, 7), r(share.cfg, 8);

    // A rename by another connection: the next write lands in the renamed file, and the old name
    // stays free.
    auto wid = w.open("d\\x", kCreate);
    ASSERT_EQ(wid.volatile_, 1u);
    ASSERT_EQ(w.write(wid, 0, "AAAA"), ntstatus::success);
    auto rid = r.open("d\\x");
    ASSERT_EQ(r.rename(rid, "d\\y"), ntstatus::success);
    ASSERT_EQ(r.close(rid), ntstatus::success);
    ASSERT_EQ(w.write(wid, 4, "BBBB"), ntstatus::success);
    EXPECT_EQ(share.folder.read("d/y"), "AAAABBBB");
    EXPECT_FALSE(std::filesystem::exists(share.folder.path() / "d" / "x"));

    // The folder above it renamed by another connection.
    rid = r.open("d", kOpen, 1 /* directory */);
    ASSERT_EQ(r.rename(rid, "e"), ntstatus::success);
    ASSERT_EQ(r.close(rid), ntstatus::success);
    ASSERT_EQ(w.write(wid, 8, "CC"), ntstatus::success);
    EXPECT_EQ(w.read(wid, 0, 64), "AAAABBBBCC");
    EXPECT_EQ(share.folder.read("e/y"), "AAAABBBBCC");
    EXPECT_FALSE(std::filesystem::exists(share.folder.path() / "d"));

    // Another file renamed over it is refused while it is open.
    share.folder.write("e/z", "ZZZZ");
    rid = r.open("e\\z");
    EXPECT_EQ(r.rename(rid, "e\\y", true), ntstatus::access_denied);
    EXPECT_EQ(w.read(wid, 0, 64), "AAAABBBBCC");
    ASSERT_EQ(r.close(rid), ntstatus::success);

    // A delete by another connection waits for the last handle; until then the file keeps its
    // bytes for its holder and takes no new opens.
    rid = r.open("e\\y", kOpen, kDeleteOnClose);
    ASSERT_EQ(r.close(rid), ntstatus::success);
    EXPECT_EQ(w.read(wid, 0, 64), "AAAABBBBCC");
    EXPECT_EQ(w.write(wid, 10, "D"), ntstatus::success);
    EXPECT_EQ(r.open("e\\y").persistent, ntstatus::delete_pending);
    ASSERT_EQ(w.close(wid), ntstatus::success);
    EXPECT_FALSE(std::filesystem::exists(share.folder.path() / "e" / "y"));
    EXPECT_EQ(r.open("e\\y").persistent, ntstatus::object_name_not_found);
}

// Writers build a new version of a file beside it and rename it over the file, while readers
// read it whole in two halves through one handle: every read gives one version, never parts of
// two.
TEST(SharedOpenFiles, WholeFileReadsWhileAnotherConnectionRenamesOverTheFile) {
    Share share;
    share.folder.write("t", std::string(8, 'a'));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, whole{0}, replaced{0};
    std::thread writer([&] {
        Client w(share.cfg, 21);
        for (int v = 0; !done.load(); ++v) {
            auto id = w.open("tmp", kOverwriteIf);
            if (id.volatile_ != 1) continue;
            w.write(id, 0, std::string(8, static_cast<char>('b' + v % 20)));
            if (w.rename(id, "t", true) == ntstatus::success) replaced.fetch_add(1);
            w.close(id);
        }
    });
    std::thread reader([&] {
        Client r(share.cfg, 22);
        for (int i = 0; i < 2000; ++i) {
            auto id = r.open("t");
            if (id.volatile_ != 1) continue;
            const std::string head = r.read(id, 0, 4), tail = r.read(id, 4, 4);
            r.close(id);
            if (head.size() != 4 || tail.size() != 4) continue;
            if (std::string(4, head[0]) != head || head != tail)
                torn.fetch_add(1);
            else
                whole.fetch_add(1);
        }
        done.store(true);
    });
    reader.join();
    writer.join();
    EXPECT_EQ(torn.load(), 0) << whole.load() << " whole, " << replaced.load() << " renames";
    EXPECT_GT(whole.load(), 0);
}

// Connections on their own threads page through folders, one of them shared and changed on the
// host all the while, through one budget for the whole daemon small enough that the names each
// reads are dropped for the others: every listing still sends each name that stayed once, in
// order, and only names that were there, also after starting again, and what they keep never
// passes the budget.
TEST(SharedOpenFiles, ListingsOfConnectionsOnTheirOwnThreadsShareOneBudget) {
    Share share;
    constexpr int kClients = 4, kHandles = 20;
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("name-" + std::to_string(1000 + i));
    share.folder.mkdir("d");
    for (int c = 0; c < kClients; ++c) share.folder.mkdir("c" + std::to_string(c));
    for (const auto& name : names) {
        share.folder.write("d/" + name, "");
        for (int c = 0; c < kClients; ++c) share.folder.write("c" + std::to_string(c) + "/" + name, "");
    }
    auto& caches = share.cfg.open_files->listings();
    const handles::ListingCaches::Limits limits{
        .total = 8u << 10, .per_session = 6u << 10, .per_listing = 1u << 10};
    caches.set_limits(limits);
    constexpr std::uint32_t kEntry = 128;  // an entry named "name-" and four digits
    std::atomic<bool> done{false};
    // Names made and removed in the shared folder meanwhile: before, between and after the others.
    std::thread changer([&] {
        const auto name = [](const char* kind, int k) { return kind + std::to_string(k); };
        for (int k = 0; !done.load(); ++k) {
            for (const char* kind : {"a-", "name-1100-", "zz-"}) {
                share.folder.write("d/" + name(kind, k), "");
                if (k >= 3) std::filesystem::remove(share.folder.path() / "d" / name(kind, k - 3));
            }
        }
    });
    const auto made_by_changer = [](const std::string& name) {
        return name.starts_with("a-") || name.starts_with("name-1100-") || name.starts_with("zz-");
    };
    std::atomic<int> wrong{0};
    std::atomic<std::size_t> most{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            Client client(share.cfg, 30 + c);
            std::vector<smb2::FileId> ids;
            std::vector<std::vector<std::string>> got(kHandles);
            std::vector<bool> done_listing(kHandles, false);
            std::vector<int> pages(kHandles, 0);
            const auto folder = [&](int i) { return i % 2 ? "d" : "c" + std::to_string(c); };
            // Every handle lists a page and stays open; then each goes on a page at a time, in
            // turn, to its end; every third starts again at its second page.
            for (int i = 0; i < kHandles; ++i) {
                ids.push_back(client.open(folder(i), kOpen, 1 /* directory */));
                auto page = client.list(ids.back(), 3 * kEntry);
                if (!page) ++wrong;
                if (page) got[i] = *page;
            }
            for (bool left = true; left;) {
                left = false;
                for (int i = 0; i < kHandles; ++i) {
                    if (done_listing[i]) continue;
                    const bool again = i % 3 == 0 && ++pages[i] == 2;
                    auto page = client.list(ids[i], 8 * kEntry, again ? 1 /* restart */ : 0);
                    if (!page) ++wrong;
                    if (page && again) got[i].clear();
                    if (page) got[i].insert(got[i].end(), page->begin(), page->end());
                    // A listing that sends names again is wrong, and is not followed further.
                    done_listing[i] = !page || page->empty() || got[i].size() > 2 * names.size();
                    left = true;
                    for (std::size_t now = caches.bytes(), seen = most.load();
                         now > seen && !most.compare_exchange_weak(seen, now);) {
                    }
                }
            }
            for (int i = 0; i < kHandles; ++i) {
                std::vector<std::string> stayed;
                for (std::size_t n = 0; n < got[i].size(); ++n) {
                    if (n > 0 && vfs::listing_compare(got[i][n - 1], got[i][n]) >= 0) ++wrong;
                    if (!made_by_changer(got[i][n])) stayed.push_back(got[i][n]);
                    else if (i % 2 == 0) ++wrong;  // never made in the client's own folder
                }
                if (stayed != names) ++wrong;
                if (client.close(ids[i]) != ntstatus::success) ++wrong;
            }
        });
    for (auto& t : clients) t.join();
    done.store(true);
    changer.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(most.load(), 0u);
    EXPECT_LE(most.load(), limits.total);
    EXPECT_GT(caches.dropped(), 0u);
}
