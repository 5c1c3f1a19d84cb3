#include "engine/share/vfs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/log.hpp"
#include "engine/share/platform_fs.hpp"
#include "tests/support/temp_dir.hpp"

using namespace brantel_engine;
using brantel_test::TempDir;
using Kind = vfs::VfsError::Kind;

namespace {

std::vector<std::string> names_of(const std::vector<vfs::DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

}  // namespace

TEST(VfsNames, SplitAndValidate) {
    EXPECT_EQ(*vfs::split_name("a\\b/c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(*vfs::split_name("a//./b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(vfs::split_name("a/../b").error().kind, Kind::EscapesRoot);

    struct Case {
        std::string component;
        bool ok;
        Kind kind;
    };
    const Case cases[] = {
        {std::string(255, 'x'), true, {}},
        {std::string(256, 'x'), false, Kind::InvalidName},
        {"a:b", false, Kind::InvalidName},
        {"a\tb", false, Kind::InvalidName},
        {"a\x7f", false, Kind::InvalidName},
        {"a\xc2\x85", false, Kind::InvalidName},  // U+0085, a C1 control
        {"", false, Kind::InvalidName},
        {"..", false, Kind::EscapesRoot},
        {"caf\xc3\xa9", true, {}},
    };
    for (const auto& c : cases) {
        auto r = vfs::validate_component(c.component);
        EXPECT_EQ(r.ok(), c.ok) << c.component;
        if (!c.ok) {
            EXPECT_EQ(r.error().kind, c.kind) << c.component;
        }
    }
    EXPECT_EQ(vfs::validate_name("ok\\bad:x").error().text(), "invalid name \"bad:x\"");
    EXPECT_EQ(vfs::validate_component("t\tx").error().text(), "invalid name \"t\\tx\"");
}

TEST(VfsNames, SplitStream) {
    struct Case {
        const char* name;
        const char* base;
        std::optional<std::string> stream;
    };
    const Case cases[] = {
        {"a:s:$DATA", "a", "s"},
        {"a::$DATA", "a", std::nullopt},
        {"a:$DATA", "a", std::nullopt},
        {"a:s", "a", "s"},
        {"a:::x", "a", "x"},
        {"a:x:y", "a", "x:y"},
        {"plain", "plain", std::nullopt},
        {"a:s:$data", "a", "s"},
    };
    for (const auto& c : cases) {
        auto s = vfs::split_stream(c.name);
        EXPECT_EQ(s.base, c.base) << c.name;
        EXPECT_EQ(s.stream, c.stream) << c.name;
    }
}

TEST(VfsNames, ErrorTexts) {
    EXPECT_EQ(vfs::VfsError::of(Kind::EscapesRoot).text(), "path escapes the share root");
    EXPECT_EQ(vfs::VfsError::of(Kind::Symlink).text(), "symlinked paths are not served");
    EXPECT_EQ(vfs::VfsError::of(Kind::NotFound).text(), "no such object");
    EXPECT_EQ(vfs::VfsError::of(Kind::ComponentNotFolder).text(),
              "a path component is not a directory");
    EXPECT_EQ(vfs::VfsError::of(Kind::NotFolder).text(), "not a directory");
    EXPECT_TRUE(vfs::VfsError::host_error(std::make_error_code(std::errc::io_error))
                    .text()
                    .starts_with("host file system error: "));
}

TEST(VfsMeta, TimesAndAttributes) {
    EXPECT_EQ(vfs::filetime(-5, 300), 116'444'736'000'000'000ULL);
    EXPECT_EQ(vfs::filetime(0, 999'999'999), 116'444'736'000'000'000ULL + 9'999'999);
    EXPECT_EQ(vfs::filetime(INT64_MAX, 0), UINT64_MAX);

    platform_fs::HostStat st;
    st.mode = S_IFREG | 0444;
    st.size = 100;
    st.blocks = 8;
    st.ino = 77;
    auto m = vfs::from_metadata(st, "._x");
    EXPECT_EQ(m.attributes, vfs::kAttrArchive | vfs::kAttrHidden | vfs::kAttrReadonly);
    EXPECT_EQ(m.end_of_file, 100u);
    EXPECT_EQ(m.allocation_size, 4096u);
    EXPECT_EQ(m.file_id, 77u);

    st.mode = S_IFDIR | 0750;
    m = vfs::from_metadata(st, "d");
    EXPECT_EQ(m.attributes, vfs::kAttrDirectory);
    EXPECT_EQ(m.end_of_file, 0u);
    EXPECT_EQ(m.allocation_size, 0u);
}

TEST(VfsResolve, CaseInsensitiveAndNeverEscapes) {
    TempDir t;
    t.mkdir("Backups.backupdb");
    t.write("outside-target", "x");
    vfs::ShareRoot root(t.path() / "share", true);
    std::filesystem::create_directories(root.root() / "Backups.backupdb");

    EXPECT_EQ(*root.resolve(""), root.root());
    EXPECT_EQ(*root.resolve("backups.BACKUPDB\\x"), root.root() / "Backups.backupdb" / "x");
    EXPECT_EQ(*root.resolve("\\missing\\deeper"), root.root() / "missing" / "deeper");
    vfs::ShareRoot exact(root.root(), false);
    EXPECT_EQ(*exact.resolve("backups.backupdb"), root.root() / "backups.backupdb");

    // Names that try to leave the share.
    EXPECT_EQ(root.resolve("..\\outside-target").error().kind, Kind::EscapesRoot);
    EXPECT_EQ(root.resolve("a/../../x").error().kind, Kind::EscapesRoot);
    // An absolute host path is just components under the root.
    auto abs = root.resolve(t.path().string() + "/outside-target");
    ASSERT_TRUE(abs.ok());
    EXPECT_TRUE(abs->string().starts_with(root.root().string() + "/"));

    // Links, matched exactly or through the case-insensitive match, are refused.
    std::filesystem::create_symlink(t.path(), root.root() / "Link");
    std::filesystem::create_symlink("/etc", root.root() / "etc");
    EXPECT_EQ(root.resolve("Link\\outside-target").error().kind, Kind::Symlink);
    EXPECT_EQ(root.resolve("link\\outside-target").error().kind, Kind::Symlink);
    EXPECT_EQ(root.resolve("etc/passwd").error().kind, Kind::Symlink);

    // Non-ASCII matches only byte for byte.
    std::filesystem::create_directories(root.root() / "\xc3\x89t\xc3\xa9");  // "Été"
    EXPECT_EQ(*root.resolve("\xc3\xa9t\xc3\xa9"), root.root() / "\xc3\xa9t\xc3\xa9");
}

TEST(VfsList, SortedWithoutLinksDotsOrSidecar) {
    TempDir t;
    vfs::ShareRoot root(t.path(), true);
    t.write("a", "1");
    t.write("B", "22");
    t.mkdir("dir");
    t.write("bad\xff", "");
    t.mkdir(std::string(vfs::kSidecarFolder));
    std::filesystem::create_symlink("/etc/passwd", t.path() / "link");
    log::CaptureForTest logs;
    auto entries = root.list(t.path());
    ASSERT_TRUE(entries.ok());
    EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"B", "a", "bad\xef\xbf\xbd", "dir"}));
    EXPECT_TRUE(logs.contains("symlink inside share skipped"));
    EXPECT_EQ((*entries)[0].meta.end_of_file, 2u);
    EXPECT_EQ((*entries)[3].meta.attributes, vfs::kAttrDirectory);
    EXPECT_EQ(root.list(t.path() / "nope").error().kind, Kind::Host);
}

// Listing order: by the text a name shows, then by its bytes, so names that show the same text
// (invalid UTF-8 shown as U+FFFD; the same letters in NFC and NFD are other text) each have a
// place of their own.
TEST(VfsList, ListingOrderIsTheTextThenTheBytes) {
    const std::vector<std::string> ordered = {
        "B", "Case-A.dat", "a",
        "bad-\xc3",  // every "bad-" name shows "bad-" and U+FFFD
        "bad-\xef\xbf\xbd", "bad-\xfe", "bad-\xff", "case-a.dat",
        "k-cafe\xcc\x81.dat",  // NFD: "e" and a combining accent
        "k-caf\xc3\xa9.dat",   // NFC
        "zz-\xfe\xff", "zz-\xff\xfe", "\xc3\xa9t\xc3\xa9"};
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        EXPECT_EQ(vfs::listing_compare(ordered[i], ordered[i]), 0) << i;
        for (std::size_t j = i + 1; j < ordered.size(); ++j) {
            EXPECT_LT(vfs::listing_compare(ordered[i], ordered[j]), 0) << i << " " << j;
            EXPECT_GT(vfs::listing_compare(ordered[j], ordered[i]), 0) << j << " " << i;
        }
    }
}

// A folder read a stretch at a time, each read going on from the first name the one before left
// out, gives every name once and in order, however the names' lengths and the bytes each read
// keeps fall: a short name after a long one left out, names of the same text on either side of a
// read's end.
TEST(VfsList, ReadsGoingOnFromEachCutGiveEveryNameOnce) {
    TempDir t;
    std::vector<std::string> made;
    for (int i = 0; i < 300; ++i) {
        // Lengths from 1 to 40 in an order unrelated to the names' order.
        std::string name = std::to_string(i * 7919 % 1000);
        name += std::string(static_cast<std::size_t>(i * 37 % 40), static_cast<char>('a' + i % 26));
        made.push_back(name);
    }
    for (const char* odd : {"bad-\xc3", "bad-\xef\xbf\xbd", "bad-\xfe", "bad-\xff", "zz-\xfe\xff",
                            "zz-\xff\xfe", "Case-A.dat", "case-a.dat", "k-caf\xc3\xa9.dat",
                            "k-cafe\xcc\x81.dat"})
        made.push_back(odd);
    for (const auto& name : made) t.write(name, "");
    t.mkdir(std::string(vfs::kSidecarFolder));
    std::sort(made.begin(), made.end(),
              [](const auto& a, const auto& b) { return vfs::listing_compare(a, b) < 0; });
    made.erase(std::unique(made.begin(), made.end()), made.end());
    ASSERT_EQ(*vfs::ShareRoot::names(t.path()), made);

    platform_fs::Fd folder(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::size_t bytes : {1, 8, 24, 40, 64, 200}) {
        SCOPED_TRACE(bytes);
        std::vector<std::string> all;
        std::string from;
        for (int reads = 0;; ++reads) {
            ASSERT_LT(reads, 1000) << "the reads never end";
            auto run = vfs::ShareRoot::names_from(folder.get(), from, {}, bytes);
            ASSERT_TRUE(run.ok());
            std::size_t held = 0;
            for (const auto& name : run->names) held += name.size() + 1;
            EXPECT_TRUE(held <= bytes || run->names.size() == 1) << held;
            all.insert(all.end(), run->names.begin(), run->names.end());
            if (!run->cut) break;
            from = *run->cut;
        }
        EXPECT_EQ(all, made);
    }
    // Bounded below too: from a name (itself included) to another (left out).
    auto stretch = vfs::ShareRoot::names_from(folder.get(), "bad-\xef\xbf\xbd", "bad-\xff", 1000);
    EXPECT_EQ(stretch->names, (std::vector<std::string>{"bad-\xef\xbf\xbd", "bad-\xfe"}));
    EXPECT_FALSE(stretch->cut);
}

TEST(VfsStreams, RoundTripSmallAndLarge) {
    TempDir t;
    vfs::ShareRoot root(t.path(), true);
    platform_fs::AttributeStore store(root.sidecar_dir());
    auto f = t.write("file", "base");

    wire::Bytes small{1, 2, 3};
    ASSERT_TRUE(vfs::write_stream(store, f, "small", small).ok());
    // The attribute carries the value under its documented name.
    auto raw = platform_fs::get_xattr(f, "user.DosStream.small:$DATA");
    ASSERT_TRUE(raw.ok() && raw->has_value());
    EXPECT_EQ(**raw, small);

    // Larger than the kernel's 64 KiB attribute limit: kept in a sidecar, read back whole.
    wire::Bytes big(vfs::kMaxStreamSize);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
    ASSERT_TRUE(vfs::write_stream(store, f, "big", big).ok());
    auto back = vfs::read_stream(store, f, "big");
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ(**back, big);
    EXPECT_EQ(*vfs::list_streams(store, f), (std::vector<std::string>{"big", "small"}));
    // The sidecar folder is never listed.
    EXPECT_EQ(names_of(*root.list(t.path())), (std::vector<std::string>{"file"}));

    // Shrinking back below the limit returns the value to the attribute and drops the file.
    ASSERT_TRUE(vfs::write_stream(store, f, "big", small).ok());
    EXPECT_EQ(**vfs::read_stream(store, f, "big"), small);
    EXPECT_TRUE(std::filesystem::is_empty(root.sidecar_dir()));

    ASSERT_TRUE(vfs::write_stream(store, f, "big", big).ok());
    EXPECT_TRUE(*vfs::delete_stream(store, f, "big"));
    EXPECT_FALSE(*vfs::delete_stream(store, f, "big"));
    EXPECT_FALSE(vfs::read_stream(store, f, "big")->has_value());
    EXPECT_TRUE(std::filesystem::is_empty(root.sidecar_dir()));
}

TEST(VfsStreams, ListIgnoresForeignAttributes) {
    TempDir t;
    platform_fs::AttributeStore store;
    auto f = t.write("file", "");
    ASSERT_TRUE(platform_fs::set_xattr(f, "user.other", wire::as_bytes("x")).ok());
    ASSERT_TRUE(platform_fs::set_xattr(f, "user.DosStream.:$DATA", wire::as_bytes("x")).ok());
    ASSERT_TRUE(platform_fs::set_xattr(f, "user.DosStream.b:$DATA", wire::as_bytes("x")).ok());
    ASSERT_TRUE(platform_fs::set_xattr(f, "user.DosStream.a", wire::as_bytes("x")).ok());
    EXPECT_EQ(*vfs::list_streams(store, f), (std::vector<std::string>{"a", "b"}));
}

TEST(PlatformFs, BirthTimeAndSync) {
    TempDir t;
    auto f = t.write("f", "abc");
    auto st = platform_fs::stat_nofollow(f);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->size, 3u);
    EXPECT_GT(st->btime.sec, 0);  // ext4 records birth times
    EXPECT_TRUE(platform_fs::sync_path(f).ok());
    EXPECT_TRUE(platform_fs::sync_parent(f).ok());
    EXPECT_TRUE(platform_fs::sync_path(t.path()).ok());
}
