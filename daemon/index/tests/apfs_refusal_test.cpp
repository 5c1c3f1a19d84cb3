// Every refusal of the APFS reader, met on containers from the fixture writer with one fault
// put in by hand: the whole road (find the container, open it, choose the backup volume, walk
// it) must end with exactly the refusal's sentence, never a crash, a hang or a partial answer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>

#include "daemon/index/apfs/backup.hpp"
#include "daemon/index/apfs/checkpoint.hpp"
#include "daemon/index/apfs/select.hpp"
#include "daemon/index/tests/apfs_fixture.hpp"
#include "daemon/index/tests/apfs_test_support.hpp"
#include "base/wire.hpp"

namespace {

using namespace brantel_apfs_test;
namespace fx = brantel_apfs_fixture;
namespace wire = brantel_engine::wire;
using namespace brantel_daemon::index::apfs;

constexpr std::uint64_t kBand = 8 << 20;

fx::Bytes text(const std::string& s) {
    return fx::Bytes(s.begin(), s.end());
}

std::optional<fx::Image> make(const std::vector<fx::Volume>& volumes) {
    static std::optional<fx::Image> base = fx::empty_container();
    if (!base) return {};
    std::string why;
    auto img = fx::build(*base, volumes, &why);
    EXPECT_TRUE(img) << why;
    return img;
}

fx::Volume dated_volume() {
    fx::Volume v;
    v.live.dirs = {"2024-01-01-000000", "2024-01-01-000000/Users", "2024-01-02-000000"};
    v.live.files = {{"2024-01-01-000000/Users/a.txt", text("alpha"), 1704067200},
                    {"2024-01-02-000000/b.txt", text("beta"), 1704153600}};
    return v;
}

fx::Snapshot tm(const std::string& stamp, std::vector<std::string> scopes = {}) {
    if (scopes.empty()) scopes = {stamp};
    fx::Snapshot s;
    s.name = "com.apple.TimeMachine." + stamp + ".backup";
    for (const std::string& scope : scopes) {
        s.tree.dirs.push_back(scope + ".previous");
        s.tree.files.push_back({scope + ".previous/f.txt", text("file of " + stamp), 1704067200});
    }
    return s;
}

fx::Volume snapshot_volume() {
    fx::Volume v;
    v.snapshots = {tm("2024-01-01-000000"), tm("2024-01-02-000000")};
    v.live = v.snapshots.back().tree;
    return v;
}

// Runs the whole road; "ok N" with the number of files handed on, or the refusal's text.
std::string outcome(const fx::Image& img) {
    auto source = std::make_shared<fx::ImageBands>(img, kBand);
    const Bytes head = *source->read_band(0, 0, 1 << 20);
    auto start = checkpoint::container_start(source, kBand, head);
    if (!start.ok()) return start.error().text();
    if (!*start) return "no container";
    auto c = volume::Container::open(source, kBand, **start);
    if (!c.ok()) return c.error().text();
    auto chosen = select::select_backup_volume(*c);
    if (!chosen.ok()) return chosen.error().text();
    std::size_t rows = 0;
    auto walked = backup::walk_backup(*chosen, [&](const CatalogEntry&, const std::string&) {
        ++rows;
        return Res<void>{};
    });
    if (!walked.ok()) return walked.error().text();
    return fmt::format("ok {}", rows);
}

// Where the pristine image keeps what the faults are put into.
struct Where {
    std::uint64_t xid = 0, container_omap_tree = 0, container_omap = 0, vsb = 0, volume_oid = 0;
    std::uint64_t volume_omap_tree = 0, fs_root = 0, fs_root_oid = 0, snap_tree = 0;
    std::uint64_t fs_child1 = 0;  // block of the second child, when the root is an index node
    std::vector<std::uint64_t> sblocks;
    std::vector<std::uint64_t> snap_xids;
};

Where where(const fx::Image& img) {
    Where w;
    auto source = std::make_shared<fx::ImageBands>(img, kBand);
    auto c = *volume::Container::open(source, kBand, 0);
    w.xid = c.xid;
    w.container_omap_tree = c.omap_tree;
    w.container_omap = wire::load_u64(img.blocks.at(0).data() + 160);
    w.volume_oid = c.volume_oids[0];
    w.vsb = *btree::omap_lookup(c.image(), c.omap_tree, w.volume_oid, c.xid);
    auto v = *c.volume(w.volume_oid);
    w.volume_omap_tree = v.omap_tree;
    walk::NodeCache cache;
    w.fs_root = *v.resolve(cache, v.root_tree);
    w.fs_root_oid = v.root_tree;
    const auto root = *btree::read_node(c.image(), w.fs_root);
    if (!root.leaf && root.key_count > 1) {
        w.fs_child1 = *v.resolve(cache, wire::load_u64(root.entry(1)->value.data()));
    }
    w.snap_tree = v.snapshot_tree;
    const auto records = snapshot::snapshot_records(v);
    for (const auto& r : *records) {
        w.sblocks.push_back(r.superblock);
        w.snap_xids.push_back(r.xid);
    }
    return w;
}

void seal(fx::Image& img, std::uint64_t block) {
    bytes::seal(img.block(block));
}
void set16(fx::Image& img, std::uint64_t b, std::size_t at, std::uint16_t v) {
    wire::store_u16(img.block(b).data() + at, v);
    seal(img, b);
}
void set32(fx::Image& img, std::uint64_t b, std::size_t at, std::uint32_t v) {
    wire::store_u32(img.block(b).data() + at, v);
    seal(img, b);
}
void set64(fx::Image& img, std::uint64_t b, std::size_t at, std::uint64_t v) {
    wire::store_u64(img.block(b).data() + at, v);
    seal(img, b);
}
// Both copies of the container superblock.
void set_sb32(fx::Image& img, std::size_t at, std::uint32_t v) {
    set32(img, 0, at, v);
    set32(img, 2, at, v);
}
void set_sb64(fx::Image& img, std::size_t at, std::uint64_t v) {
    set64(img, 0, at, v);
    set64(img, 2, at, v);
}

// Key and value offsets of entry i of a variable-size node.
std::pair<std::size_t, std::size_t> entry_at(const Bytes& b, std::size_t i) {
    const bool root = wire::load_u16(b.data() + 32) & 1;
    const std::size_t kstart = 56 + wire::load_u16(b.data() + 40) + wire::load_u16(b.data() + 42);
    const std::size_t vend = root ? 4096 - 40 : 4096;
    const std::size_t toc = 56 + 8 * i;
    return {kstart + wire::load_u16(b.data() + toc), vend - wire::load_u16(b.data() + toc + 4)};
}
// The index of the first record of a node that `pred` accepts.
std::size_t find_entry(
    const Bytes& b,
    const std::function<bool(const std::uint8_t*, std::size_t, const std::uint8_t*)>& pred) {
    const std::uint32_t n = wire::load_u32(b.data() + 36);
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto [k, v] = entry_at(b, i);
        if (pred(b.data() + k, wire::load_u16(b.data() + 56 + 8 * i + 2), b.data() + v)) return i;
    }
    ADD_FAILURE() << "no such record";
    return 0;
}
std::size_t drec_named(const Bytes& b, const std::string& name) {
    return find_entry(b, [&](const std::uint8_t* k, std::size_t len, const std::uint8_t*) {
        return (wire::load_u64(k) >> 60) == 9 && len == 12 + name.size() + 1 &&
               std::string(reinterpret_cast<const char*>(k) + 12, name.size()) == name;
    });
}

struct Case {
    std::string what;
    std::function<void(fx::Image&, const Where&)> fault;
    std::function<std::string(const Where&)> message;
};

void run_cases(const fx::Image& pristine, const std::vector<Case>& cases) {
    const Where w = where(pristine);
    for (const Case& c : cases) {
        fx::Image img = pristine;
        c.fault(img, w);
        EXPECT_EQ(outcome(img), c.message(w)) << c.what;
    }
}

auto says(std::string s) {
    return [s](const Where&) { return s; };
}
const std::string kNotAtStart = "APFS container does not start where its superblock was found";

TEST(ApfsRefusals, ContainerAndCheckpoint) {
    auto img = make({dated_volume()});
    if (!img) GTEST_SKIP() << "mkapfs is not installed";
    EXPECT_EQ(outcome(*img), "ok 2");
    run_cases(
        *img,
        {
            {"a flipped byte in the container object map",
             [](fx::Image& i, const Where& w) { i.block(w.container_omap_tree)[200] ^= 0x40; },
             [](const Where& w) {
                 return fmt::format("APFS block {} failed its Fletcher-64 checksum",
                                    w.container_omap_tree);
             }},
            {"a descriptor area of no blocks",
             [](fx::Image& i, const Where&) { set_sb32(i, 104, 0); },
             says("APFS container names a checkpoint descriptor area of 0 blocks, outside the 1 to "
                  "4096 this reader walks")},
            {"a descriptor area of 4097 blocks",
             [](fx::Image& i, const Where&) { set_sb32(i, 104, 4097); },
             says("APFS container names a checkpoint descriptor area of 4097 blocks, outside the 1 "
                  "to "
                  "4096 this reader walks")},
            {"a descriptor area of 4096 blocks is read",
             [](fx::Image& i, const Where&) { set_sb32(i, 104, 4096); }, says("ok 2")},
            {"a descriptor area past the address space",
             [](fx::Image& i, const Where&) { set_sb64(i, 112, 1ull << 52); },
             says("APFS container names a checkpoint descriptor area past the image's address "
                  "space")},
            {"a damaged block 0 with its checkpoint copy intact",
             [](fx::Image& i, const Where&) { i.block(0)[300] ^= 1; }, says("ok 2")},
            {"a copy away from its place",
             [](fx::Image& i, const Where&) {
                 i.block(0)[300] ^= 1;
                 i.block(3) = i.block(2);
                 i.blocks.erase(2);
             },
             says(kNotAtStart +
                  ": the superblock read at container block 3 belongs at container block 2")},
            {"no sound superblock at all",
             [](fx::Image& i, const Where&) {
                 i.block(0)[300] ^= 1;
                 i.block(2)[300] ^= 1;
             },
             says("APFS container carries no checksum-valid superblock")},
            {"two copies of one transaction that open different volumes",
             [](fx::Image& i, const Where&) { set64(i, 0, 184, 4242); },
             [](const Where& w) {
                 return fmt::format(
                     "APFS transaction {} has superblocks at container blocks 0 and 2 "
                     "that disagree on what it opens",
                     w.xid);
             }},
            {"a start inside a checkpoint",
             [](fx::Image& i, const Where&) {
                 std::map<std::uint64_t, Bytes> moved;
                 for (auto& [n, b] : i.blocks) {
                     if (n > 0) moved[n - 1] = b;
                 }
                 i.blocks = moved;
             },
             says(kNotAtStart + ": a checkpoint map sits in the block before it")},
            {"an object map oid that names a b-tree",
             [](fx::Image& i, const Where& w) { set_sb64(i, 160, w.container_omap_tree); },
             [](const Where& w) {
                 return fmt::format("APFS physical object oid {} is not a 0xb at its block",
                                    w.container_omap_tree);
             }},
            {"an object map oid past the address space",
             [](fx::Image& i, const Where&) { set_sb64(i, 160, 1ull << 52); },
             says("APFS block address overflows")},
            {"an object map oid past the end of the image",
             [](fx::Image& i, const Where&) { set_sb64(i, 160, 1000000); },
             says("APFS block 1000000 failed its Fletcher-64 checksum")},
            {"a cut-off container",
             [](fx::Image& i, const Where&) {
                 for (auto it = i.blocks.begin(); it != i.blocks.end();) {
                     it = it->first >= 20000 ? i.blocks.erase(it) : std::next(it);
                 }
             },
             [](const Where& w) {
                 return fmt::format("APFS block {} failed its Fletcher-64 checksum",
                                    w.container_omap);
             }},
            {"a volume the object map does not know",
             [](fx::Image& i, const Where&) { set_sb64(i, 184, 4242); },
             [](const Where& w) {
                 return fmt::format("APFS omap carries no entry for oid 4242 at xid {}", w.xid);
             }},
            {"no volume slot read", [](fx::Image& i, const Where&) { set_sb32(i, 180, 0); },
             says("APFS container names no volume in its superblock")},
            {"an object map whose root leads to itself",
             [](fx::Image& i, const Where& w) {
                 // Root turns index node (level 1) and its one entry names the root again.
                 set16(i, w.container_omap_tree, 32, 1 | 4);
                 set16(i, w.container_omap_tree, 34, 1);
                 const Bytes& b = i.block(w.container_omap_tree);
                 const std::size_t voff = wire::load_u16(b.data() + 58);
                 set64(i, w.container_omap_tree, 4096 - 40 - voff, w.container_omap_tree);
             },
             says("APFS omap descent longer than any real tree")},
            {"omap keys shorter than 16 bytes",
             [](fx::Image& i, const Where& w) { set32(i, w.container_omap_tree, 4096 - 32, 8); },
             says("APFS omap key is short")},
            {"omap values shorter than 16 bytes",
             [](fx::Image& i, const Where& w) { set32(i, w.container_omap_tree, 4096 - 28, 8); },
             says("APFS omap value is short")},
            {"a volume oid that resolves to an object map",
             [](fx::Image& i, const Where& w) {
                 const Bytes& b = i.block(w.container_omap_tree);
                 const std::size_t voff = wire::load_u16(b.data() + 58);
                 set64(i, w.container_omap_tree, 4096 - 40 - voff + 8, w.container_omap);
             },
             says("volume oid resolved to a block that is not a volume superblock")},
        });
}

TEST(ApfsRefusals, VolumeFeaturesAndTree) {
    auto img = make({dated_volume()});
    if (!img) GTEST_SKIP() << "mkapfs is not installed";
    const std::string sealed =
        "unsupported volume format: the bundle's APFS volume is sealed: its superblock sets the "
        "sealed feature bit (incompat 0x20), and this index reads unsealed APFS volumes only";
    run_cases(
        *img,
        {
            {"sealed", [](fx::Image& i, const Where& w) { set64(i, w.vsb, 56, 0x20); },
             says(sealed)},
            {"sealed before dataless",
             [](fx::Image& i, const Where& w) { set64(i, w.vsb, 56, 0x22); }, says(sealed)},
            {"dataless snapshots", [](fx::Image& i, const Where& w) { set64(i, w.vsb, 56, 0x2); },
             says("unsupported volume format: the bundle's APFS volume holds snapshots it marks "
                  "dataless: its superblock sets the dataless-snapshot feature bit (incompat 0x2), "
                  "and "
                  "this index reads a snapshot only where the volume holds its blocks")},
            {"no root record",
             [](fx::Image& i, const Where& w) {
                 const std::size_t e = drec_named(i.block(w.fs_root), "root");
                 i.block(w.fs_root)[entry_at(i.block(w.fs_root), e).first + 12] = 'R';
                 seal(i, w.fs_root);
             },
             says("APFS volume carries no root drec")},
            {"file-system keys out of order",
             [](fx::Image& i, const Where& w) {
                 // The first record's key names the largest id of all.
                 Bytes& b = i.block(w.fs_root);
                 const std::size_t k = entry_at(b, 0).first;
                 wire::store_u64(b.data() + k, (9ull << 60) | 0xFFFFFFFull);
                 seal(i, w.fs_root);
             },
             [](const Where& w) {
                 return fmt::format("APFS fs tree block {} holds its keys out of order", w.fs_root);
             }},
            {"a directory that lists its own ancestor",
             [](fx::Image& i, const Where& w) {
                 Bytes& b = i.block(w.fs_root);
                 const std::size_t users = drec_named(b, "Users");
                 const std::size_t stamp = drec_named(b, "2024-01-01-000000");
                 const std::uint64_t stamp_id =
                     wire::load_u64(b.data() + entry_at(b, stamp).second);
                 wire::store_u64(b.data() + entry_at(b, users).second, stamp_id);
                 seal(i, w.fs_root);
             },
             [](const Where&) {
                 // Ids: the stamp folder is 16, Users 17 (the writer numbers folders in order).
                 return std::string("APFS directory 16 lists its own ancestor 16");
             }},
            {"a directory listed in two places",
             [](fx::Image& i, const Where& w) {
                 Bytes& b = i.block(w.fs_root);
                 const std::size_t users = drec_named(b, "Users");
                 const std::size_t other = drec_named(b, "2024-01-02-000000");
                 const std::uint64_t id = wire::load_u64(b.data() + entry_at(b, users).second);
                 wire::store_u64(b.data() + entry_at(b, other).second, id);
                 seal(i, w.fs_root);
             },
             says("APFS directory 17 is listed twice, and a directory has one parent")},
            {"a volume object map whose root leads to itself",
             [](fx::Image& i, const Where& w) {
                 set16(i, w.volume_omap_tree, 32, 1 | 4);
                 set16(i, w.volume_omap_tree, 34, 1);
                 const Bytes& b = i.block(w.volume_omap_tree);
                 const std::size_t voff = wire::load_u16(b.data() + 58);
                 set64(i, w.volume_omap_tree, 4096 - 40 - voff, w.volume_omap_tree);
             },
             says("APFS omap descent longer than any real tree")},
            {"a file-system root that leads to itself",
             [](fx::Image& i, const Where& w) {
                 // Every record of the root names the root's own virtual oid as its child.
                 Bytes& b = i.block(w.fs_root);
                 const std::uint64_t oid = wire::load_u64(b.data() + 8);
                 wire::store_u16(b.data() + 34, 1);
                 wire::store_u16(b.data() + 32, 1);
                 const std::uint32_t n = wire::load_u32(b.data() + 36);
                 for (std::uint32_t e = 0; e < n; ++e) {
                     const std::size_t v = entry_at(b, e).second;
                     if (wire::load_u16(b.data() + 56 + 8 * e + 6) >= 8) {
                         wire::store_u64(b.data() + v, oid);
                     }
                 }
                 seal(i, w.fs_root);
             },
             says("APFS fs tree deeper than any real volume")},
        });
}

TEST(ApfsRefusals, SnapshotsAndTheirLayout) {
    auto img = make({snapshot_volume()});
    if (!img) GTEST_SKIP() << "mkapfs is not installed";
    EXPECT_EQ(outcome(*img), "ok 2");
    const auto meta_value = [](fx::Image& i, const Where& w, std::size_t record) {
        return entry_at(i.block(w.snap_tree), record).second;
    };
    run_cases(
        *img,
        {
            {"a reported count the tree does not list",
             [](fx::Image& i, const Where& w) { set64(i, w.vsb, 216, 3); },
             says(
                 "unsupported volume format: the bundle's APFS volume in slot 0 reports 3 "
                 "snapshots "
                 "and its snapshot metadata tree lists 2 snapshots: the two must agree, so nothing "
                 "in this bundle is indexed")},
            {"a count without a tree",
             [](fx::Image& i, const Where& w) { set64(i, w.vsb, 152, 0); },
             says("unsupported volume format: the bundle's APFS volume reports 2 snapshots and "
                  "names "
                  "no snapshot metadata tree, so the snapshots it says it holds cannot be listed")},
            {"a pending-dataless snapshot",
             [&](fx::Image& i, const Where& w) {
                 set32(i, w.snap_tree, meta_value(i, w, 1) + 44, 1);
             },
             says("unsupported volume format: the bundle's APFS volume holds snapshot "
                  "com.apple.TimeMachine.2024-01-02-000000.backup in a pending-dataless state: its "
                  "record sets the pending-dataless flag (0x1), and this index reads a snapshot "
                  "only "
                  "where the volume holds its blocks")},
            {"records that do not rise by xid",
             [](fx::Image& i, const Where& w) {
                 Bytes& b = i.block(w.snap_tree);
                 wire::store_u64(b.data() + entry_at(b, 1).first, (1ull << 60) | w.snap_xids[0]);
                 seal(i, w.snap_tree);
             },
             [](const Where& w) {
                 return fmt::format(
                     "APFS snapshot metadata tree lists snapshot {} after snapshot {}, "
                     "and its records must rise by xid",
                     w.snap_xids[0], w.snap_xids[0]);
             }},
            {"a name that is not UTF-8",
             [&](fx::Image& i, const Where& w) {
                 i.block(w.snap_tree)[meta_value(i, w, 0) + 50] = 0xFF;
                 seal(i, w.snap_tree);
             },
             [](const Where& w) {
                 return fmt::format("APFS snapshot record {} carries a name that is not UTF-8",
                                    w.snap_xids[0]);
             }},
            {"a name past its record",
             [&](fx::Image& i, const Where& w) {
                 set16(i, w.snap_tree, meta_value(i, w, 0) + 48, 90);
             },
             [](const Where& w) {
                 return fmt::format(
                     "APFS snapshot record {} names 90 bytes of name past the 97 its "
                     "record holds",
                     w.snap_xids[0]);
             }},
            {"a record too short for its name",
             [](fx::Image& i, const Where& w) {
                 Bytes& b = i.block(w.snap_tree);
                 wire::store_u16(b.data() + 56 + 6, 40);
                 seal(i, w.snap_tree);
             },
             [](const Where& w) {
                 return fmt::format(
                     "APFS snapshot record {} carries 40 bytes of value, short of the "
                     "50 its name begins at",
                     w.snap_xids[0]);
             }},
            {"a snapshot superblock newer than the checkpoint",
             [](fx::Image& i, const Where& w) { set64(i, w.sblocks[1], 16, w.xid + 5); },
             [](const Where& w) {
                 return fmt::format(
                     "APFS snapshot 2024-01-02-000000 of slot 0 opens no generation at "
                     "block {}: APFS snapshot superblock at block {} carries xid {}, "
                     "past the newest checkpoint's {}",
                     w.sblocks[1], w.sblocks[1], w.xid + 5, w.xid);
             }},
            {"a snapshot superblock that is none",
             [](fx::Image& i, const Where& w) {
                 Bytes& b = i.block(w.snap_tree);
                 wire::store_u64(b.data() + entry_at(b, 0).second + 8, w.volume_omap_tree);
                 seal(i, w.snap_tree);
             },
             [](const Where& w) {
                 return fmt::format(
                     "APFS snapshot 2024-01-01-000000 of slot 0 opens no generation at "
                     "block {}: APFS block {} is not a volume superblock",
                     w.volume_omap_tree, w.volume_omap_tree);
             }},
            {"a snapshot metadata tree that leads to itself",
             [](fx::Image& i, const Where& w) {
                 Bytes& b = i.block(w.snap_tree);
                 wire::store_u16(b.data() + 34, 1);
                 wire::store_u16(b.data() + 32, 1);
                 wire::store_u64(b.data() + entry_at(b, 0).second, w.snap_tree);
                 seal(i, w.snap_tree);
             },
             [](const Where& w) {
                 return fmt::format(
                     "APFS snapshot metadata tree reaches block {} twice, and a tree "
                     "never does",
                     w.snap_tree);
             }},
        });
}

TEST(ApfsRefusals, BackupLayouts) {
    if (!fx::empty_container()) GTEST_SKIP() << "mkapfs is not installed";
    const auto expect = [](const std::vector<fx::Volume>& vols, const std::string& message) {
        auto img = make(vols);
        ASSERT_TRUE(img);
        EXPECT_EQ(outcome(*img), message);
    };
    {
        fx::Volume v;
        v.snapshots = {tm("2024-01-01-000000", {"2023-12-01-000000", "2023-12-02-000000"})};
        v.live = v.snapshots[0].tree;
        expect({v},
               "unsupported volume format: the bundle's APFS snapshot "
               "com.apple.TimeMachine.2024-01-01-000000.backup lists two <stamp>.previous scope "
               "directories (2023-12-01-000000.previous and 2023-12-02-000000.previous), and a "
               "backup's files sit under one, so nothing in this snapshot is indexed");
    }
    {
        fx::Volume v;
        v.snapshots = {tm("2024-01-01-000000")};
        v.snapshots[0].tree = {{"plain"}, {{"plain/x", text("x"), 1}}, {}};
        v.live = v.snapshots[0].tree;
        expect({v},
               "unsupported volume format: the bundle's APFS snapshot "
               "com.apple.TimeMachine.2024-01-01-000000.backup lists no <stamp>.previous scope "
               "directory at its root, and a backup's files sit under that one directory, so "
               "nothing in this snapshot is indexed");
    }
    {
        fx::Volume v;
        v.snapshots = {tm("2024-01-01-000000")};
        v.live.dirs = {"2024-01-01-000000"};
        v.live.files = {{"2024-01-01-000000/x", text("x"), 1}};
        expect({v},
               "unsupported volume format: the bundle's APFS volume in slot 0 lists the dated "
               "backup directory 2024-01-01-000000 at its root and holds a snapshot named for "
               "that same stamp: one backup cannot be both a dated directory and a snapshot, so "
               "nothing in this bundle is indexed");
    }
    {
        fx::Volume v;
        v.snapshots = {tm("2024-01-01-000000")};
        v.snapshots[0].name = "weekly";
        v.live.files = {{"backup_manifest.plist", text("<plist/>"), 1}};
        expect({v},
               "unsupported volume format: the bundle's APFS volume in slot 0 lists "
               "backup_manifest.plist and no dated backup directory: its superblock reports 1 "
               "snapshot, its snapshot metadata tree lists none named like a Time Machine backup, "
               "and its root lists backup_manifest.plist, so nothing in this bundle is indexed");
    }
    {
        fx::Volume v;
        v.live.dirs = {"2024-01-01-000000"};
        expect({v},
               "ok 0");  // the walk writes nothing; the walker says so in its own words
    }
}

TEST(ApfsRefusals, DirectoryDepth) {
    if (!fx::empty_container()) GTEST_SKIP() << "mkapfs is not installed";
    // The root and the stamp folder are the first two ancestors, so a chain of 254 folders
    // below the stamp is walked and one of 255 is refused.
    for (int depth : {254, 255}) {
        fx::Volume v;
        std::string path = "2024-01-01-000000";
        v.live.dirs = {path};
        for (int i = 0; i < depth; ++i) {
            path += "/d";
            v.live.dirs.push_back(path);
        }
        v.live.files = {{path + "/deep.txt", text("deep"), 1}};
        auto img = make({v});
        ASSERT_TRUE(img);
        EXPECT_EQ(outcome(*img), depth == 254
                                     ? std::string("ok 1")
                                     : std::string("APFS directory tree nests deeper than any "
                                                   "real volume"));
    }
}

}  // namespace

namespace {

TEST(ApfsRefusals, IndexNodesOfDeepTrees) {
    fx::Volume v;
    v.live.dirs = {"2024-03-01-101010", "2024-03-01-101010/big"};
    for (int i = 0; i < 300; ++i) {
        v.live.files.push_back(
            {"2024-03-01-101010/big/f" + std::to_string(i), text("x"), 1709287810});
    }
    v.snapshots = {tm("2024-01-01-000000"), tm("2024-01-02-000000")};
    auto img = make({v});
    if (!img) GTEST_SKIP() << "mkapfs is not installed";
    EXPECT_EQ(outcome(*img), "ok 302");
    run_cases(
        *img,
        {
            {"an index node without keys",
             [](fx::Image& i, const Where& w) { set32(i, w.fs_root, 36, 0); },
             [](const Where& w) {
                 return fmt::format("APFS fs tree block {} is an index node that names no child",
                                    w.fs_root);
             }},
            {"a child that does not open at its index entry's key",
             [](fx::Image& i, const Where& w) {
                 Bytes& b = i.block(w.fs_root);
                 const std::uint64_t first = wire::load_u64(b.data() + entry_at(b, 0).first);
                 wire::store_u64(b.data() + entry_at(b, 1).first, first);
                 seal(i, w.fs_root);
             },
             [](const Where& w) {
                 return fmt::format("APFS fs tree block {} does not open at its index entry's key",
                                    w.fs_child1);
             }},
            {"an index entry that leads back into the leaf before",
             [](fx::Image& i, const Where& w) {
                 // Entry 2 repeats entry 1: the scan that leaves the second leaf enters it again.
                 // Its keys are all one folder's records, equal in (id, type), so only the rule
                 // that a scan never meets a leaf twice stops it.
                 Bytes& b = i.block(w.fs_root);
                 const auto [k1, v1] = entry_at(b, 1);
                 const auto [k2, v2] = entry_at(b, 2);
                 std::memcpy(b.data() + k2, b.data() + k1, 8);
                 std::memcpy(b.data() + v2, b.data() + v1, 8);
                 seal(i, w.fs_root);
             },
             [](const Where& w) {
                 return fmt::format(
                     "APFS fs tree block {} is reached twice in one scan, and a tree never is",
                     w.fs_child1);
             }},
            {"volume object map keys out of order",
             [](fx::Image& i, const Where& w) {
                 // The map holds the live root and the two snapshot roots; the first key turns
                 // into the largest oid.
                 Bytes& b = i.block(w.volume_omap_tree);
                 const std::size_t kstart = 56 + wire::load_u16(b.data() + 42);
                 wire::store_u64(b.data() + kstart + wire::load_u16(b.data() + 56), 1ull << 40);
                 seal(i, w.volume_omap_tree);
             },
             [](const Where& w) {
                 return fmt::format("APFS omap block {} holds its keys out of order",
                                    w.volume_omap_tree);
             }},
            {"a container object map child whose block carries another oid",
             [](fx::Image& i, const Where& w) {
                 set16(i, w.container_omap_tree, 32, 1 | 4);
                 set16(i, w.container_omap_tree, 34, 1);
                 const Bytes& b = i.block(w.container_omap_tree);
                 const std::size_t voff = wire::load_u16(b.data() + 58);
                 set64(i, w.container_omap_tree, 4096 - 40 - voff, w.fs_root);
             },
             [](const Where& w) {
                 return fmt::format("APFS omap index entry names oid {} whose block carries oid {}",
                                    w.fs_root, w.fs_root_oid);
             }},
        });
}

}  // namespace

namespace {

// File bodies: whole, cut at the limit, a hole, an extent past the address space, an empty
// data stream.
TEST(ApfsRefusals, FileBodies) {
    fx::Volume v;
    v.live.dirs = {"2024-01-01-000000"};
    fx::Bytes big(3 * 4096 + 10);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
    v.live.files = {{"2024-01-01-000000/big.bin", big, 1}, {"2024-01-01-000000/e", text("e"), 1}};
    auto img = make({v});
    if (!img) GTEST_SKIP() << "mkapfs is not installed";
    const Where w = where(*img);
    const auto body = [](const fx::Image& i, const std::string& name,
                         std::uint64_t limit) -> std::string {
        auto source = std::make_shared<fx::ImageBands>(i, kBand);
        auto c = *volume::Container::open(source, kBand, 0);
        auto vol = *c.volume(c.volume_oids[0]);
        walk::NodeCache cache;
        const auto root = **vol.find_child(cache, 1, "root");
        auto got = vol.read_below(cache, root, {"2024-01-01-000000", name}, limit);
        if (!got.ok()) return got.error().text();
        if (!*got) return "none";
        return fmt::format("{} bytes", (*got)->size());
    };
    EXPECT_EQ(body(*img, "big.bin", 1 << 20), "12298 bytes");
    EXPECT_EQ(body(*img, "big.bin", 5000), "5000 bytes");
    EXPECT_EQ(body(*img, "big.bin", 0), "0 bytes");
    {
        auto source = std::make_shared<fx::ImageBands>(*img, kBand);
        auto c = *volume::Container::open(source, kBand, 0);
        auto vol = *c.volume(c.volume_oids[0]);
        walk::NodeCache cache;
        const auto root = **vol.find_child(cache, 1, "root");
        auto got = vol.read_below(cache, root, {"2024-01-01-000000", "big.bin"}, 1 << 20);
        ASSERT_TRUE(got.ok() && *got);
        EXPECT_EQ(**got, big);
    }
    const auto extent_of = [](const Bytes& b, std::uint64_t id) {
        return find_entry(b, [&](const std::uint8_t* k, std::size_t, const std::uint8_t*) {
            return wire::load_u64(k) == ((8ull << 60) | id);
        });
    };
    // big.bin is object 17 (the stamp folder is 16).
    {
        fx::Image i = *img;
        Bytes& b = i.block(w.fs_root);
        wire::store_u64(b.data() + entry_at(b, extent_of(b, 17)).first + 8, 4096);
        seal(i, w.fs_root);
        EXPECT_EQ(body(i, "big.bin", 1 << 20), "none");  // a hole before the limit
    }
    {
        fx::Image i = *img;
        Bytes& b = i.block(w.fs_root);
        wire::store_u64(b.data() + entry_at(b, extent_of(b, 17)).second + 8, 1ull << 52);
        seal(i, w.fs_root);
        EXPECT_EQ(body(i, "big.bin", 1 << 20), "APFS extent address overflows");
    }
    {
        // The data stream of e says size 0: no body.
        fx::Image i = *img;
        Bytes& b = i.block(w.fs_root);
        const std::size_t inode =
            find_entry(b, [](const std::uint8_t* k, std::size_t, const std::uint8_t*) {
                return wire::load_u64(k) == ((3ull << 60) | 18);
            });
        const std::size_t v0 = entry_at(b, inode).second;
        // Descriptors: name (4) then data stream (8); the name "e\0" pads to 8 bytes.
        ASSERT_EQ(b[v0 + 96 + 4], 8);
        wire::store_u64(b.data() + v0 + 96 + 8 + 8, 0);
        seal(i, w.fs_root);
        EXPECT_EQ(body(i, "e", 100), "none");
    }
}

}  // namespace

namespace {

std::optional<fx::Image> make_two(const std::vector<fx::Volume>& volumes) {
    static std::optional<fx::Image> base = fx::empty_container(1ull << 30);
    if (!base) return {};
    std::string why;
    auto img = fx::build(*base, volumes, &why);
    EXPECT_TRUE(img) << why;
    return img;
}

TEST(ApfsRefusals, ChoosingAmongVolumes) {
    fx::Volume plain;
    plain.live.files = {{"notes.txt", text("n"), 1}};
    fx::Volume manifest;
    manifest.live.files = {{"backup_manifest.plist", text("m"), 1}};
    auto img = make_two({plain, plain});
    if (!img) GTEST_SKIP() << "mkapfs is not installed";
    EXPECT_EQ(outcome(*img),
              "unsupported volume format: no APFS volume of the bundle's container lists a dated "
              "backup directory, a snapshot named like a Time Machine backup, or "
              "backup_manifest.plist: slot 0's root lists notes.txt; slot 1's root lists "
              "notes.txt; nothing in this bundle is indexed");
    {
        // A slot that cannot be read is named with its error, and the refusal is a fault.
        fx::Image i = *img;
        const Where w = where(i);
        set64(i, w.vsb, 56, 0x20);
        EXPECT_EQ(outcome(i),
                  "the reader found no dated backup directory and no snapshot named like a Time "
                  "Machine backup in the bundle's APFS container: slot 0 could not be read "
                  "(unsupported volume format: the bundle's APFS volume is sealed: its superblock "
                  "sets the sealed feature bit (incompat 0x20), and this index reads unsealed "
                  "APFS volumes only); slot 1's root lists notes.txt; nothing in this bundle is "
                  "indexed");
    }
    img = make_two({plain, manifest});
    ASSERT_TRUE(img);
    EXPECT_EQ(outcome(*img),
              "unsupported volume format: the bundle's APFS volume in slot 1 lists "
              "backup_manifest.plist and no dated backup directory: its superblock reports 0 "
              "snapshots, its snapshot metadata tree lists none named like a Time Machine backup, "
              "and its root lists backup_manifest.plist, so nothing in this bundle is indexed");
}

TEST(ApfsRefusals, ReportedSnapshotsWithoutRecords) {
    auto img = make({dated_volume()});
    if (!img) GTEST_SKIP() << "mkapfs is not installed";
    const Where w = where(*img);
    set64(*img, w.vsb, 216, 1);
    EXPECT_EQ(outcome(*img),
              "unsupported volume format: the bundle's APFS volume in slot 0 reports 1 snapshot "
              "and its snapshot metadata tree lists no record, and its root lists "
              "2024-01-01-000000: nothing in this bundle is indexed");
}

}  // namespace
