#include "engine/share/handles.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "engine/ntstatus.hpp"
#include "engine/tests/test_support.hpp"
#include "tests/support/temp_dir.hpp"

using namespace brantel_engine::handles;
namespace fs = std::filesystem;

namespace {

Handle make(const char* path, Kind kind = Kind::File, bool doc = false,
            std::optional<std::string> stream = std::nullopt) {
    Handle h;
    h.host_path = path;
    h.kind = kind;
    h.delete_on_close = doc;
    h.stream = std::move(stream);
    return h;
}

}  // namespace

TEST(HandleTable, IdsCountUpAndAreNeverReused) {
    HandleTable t;
    auto a = t.insert(make("/s/a"));
    EXPECT_EQ(a, (FileId{1, 1}));
    EXPECT_EQ(t.insert(make("/s/b")), (FileId{2, 1}));
    ASSERT_TRUE(t.take(a).has_value());
    EXPECT_FALSE(t.take(a).has_value());
    EXPECT_EQ(t.insert(make("/s/c")), (FileId{3, 1}));
    EXPECT_EQ(t.get(FileId{2, 0}), nullptr);  // the volatile half must match
    ASSERT_NE(t.get(FileId{2, 1}), nullptr);
    EXPECT_EQ(t.ids(), (std::vector<FileId>{{2, 1}, {3, 1}}));
}

TEST(HandleTable, DeleteVerdicts) {
    struct Case {
        const char* what;
        std::vector<Handle> others;
        Handle taken;
        DeleteVerdict want;
    };
    const Case cases[] = {
        {"not marked", {make("/s/a")}, make("/s/a"), DeleteVerdict::Keep},
        {"second handle open",
         {make("/s/a", Kind::File, true)},
         make("/s/a", Kind::File, true),
         DeleteVerdict::OthersOpen},
        {"last handle", {make("/s/b")}, make("/s/a", Kind::File, true), DeleteVerdict::DeleteNow},
        {"file while its stream is open",
         {make("/s/a", Kind::FileStream, false, "x")},
         make("/s/a", Kind::File, true),
         DeleteVerdict::OthersOpen},
        {"stream while only the file is open",
         {make("/s/a")},
         make("/s/a", Kind::FileStream, true, "x"),
         DeleteVerdict::DeleteNow},
        {"stream while the same stream is open",
         {make("/s/a", Kind::FileStream, false, "x")},
         make("/s/a", Kind::FileStream, true, "x"),
         DeleteVerdict::OthersOpen},
        {"doubled and trailing separators",
         {make("/s//a/")},
         make("/s/a", Kind::File, true),
         DeleteVerdict::OthersOpen},
    };
    for (const auto& c : cases) {
        HandleTable t;
        for (const auto& o : c.others) t.insert(o);
        auto id = t.insert(c.taken);
        auto got = t.take(id);
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(got->second, c.want) << c.what;
    }

    // Two marked handles on one file: the first CLOSE keeps it, the second deletes.
    HandleTable t;
    auto a = t.insert(make("/s/a", Kind::File, true));
    auto b = t.insert(make("/s/a", Kind::File, true));
    EXPECT_EQ(t.take(a)->second, DeleteVerdict::OthersOpen);
    EXPECT_EQ(t.take(b)->second, DeleteVerdict::DeleteNow);
}

// A file the host removed, or replaced by a rename, leaves the open files with it: a new file
// that the host gives its inode number is an object of its own, under its own name.
TEST(OpenFiles, ANewFileGivenAGoneFilesInodeNumberIsAnObjectOfItsOwn) {
    using brantel_test::TempDir;
    struct Way {
        const char* what;
        Kind kind;  // of the last handle, which asks for the delete
        std::function<void(OpenFiles&, const Handle&, const TempDir&)> go;
    };
    const Way ways[] = {
        {"removed at its last CLOSE", Kind::File,
         [](OpenFiles& open, const Handle& h, const TempDir&) {
             ASSERT_TRUE(open.release(h).remove_object);
             EXPECT_FALSE(open.remove(h.host_path, false, h.object));
         }},
        {"replaced by a rename while the removal of its stream holds it", Kind::FileStream,
         [](OpenFiles& open, const Handle& h, const TempDir& t) {
             ASSERT_TRUE(open.release(h).remove_stream);
             std::error_code failed;
             EXPECT_EQ(open.rename(t.write("src", "s"), h.host_path, "\\t", failed),
                       brantel_engine::ntstatus::success);
             EXPECT_FALSE(failed);
         }},
    };
    for (const auto& way : ways) {
        // Another process may take the freed number first: then the file goes again, anew.
        bool reused = false;
        for (int round = 0; round < 5 && !reused; ++round) {
            TempDir t;
            OpenFiles open;
            Handle h = make((t / "t").c_str(), way.kind, true,
                            way.kind == Kind::FileStream ? std::optional<std::string>("s") : std::nullopt);
            h.share_relative = "\\t";
            struct stat gone {};
            t.write("t", "t");
            ASSERT_EQ(::stat(h.host_path.c_str(), &gone), 0);
            ASSERT_EQ(open.attach(h, gone.st_dev, gone.st_ino), brantel_engine::ntstatus::success);
            way.go(open, h, t);
            reused = brantel_test::make_until_reused(gone, [&](int n) {
                const fs::path path = t.write("n" + std::to_string(n), "");
                struct stat st {};
                EXPECT_EQ(::stat(path.c_str(), &st), 0);
                Handle fresh = make(path.c_str());
                fresh.share_relative = "\\n" + std::to_string(n);
                EXPECT_EQ(open.attach(fresh, st.st_dev, st.st_ino), brantel_engine::ntstatus::success)
                    << way.what;
                EXPECT_EQ(fresh.host_path, path) << way.what;
                EXPECT_NE(fresh.object.get(), h.object.get()) << way.what;
                return path;
            });
        }
        if (!reused) GTEST_SKIP() << "the file system gave no new file the gone file's number";
    }
}

namespace {

using brantel_engine::vfs::OpenFolder;

OpenFolder open_folder(const fs::path& path) {
    auto open = OpenFolder::open(path);
    EXPECT_TRUE(open.ok()) << path;
    return std::move(*open);
}

// Every name of the folder through the store, `most` at a time, as a listing begun at `begun`
// takes them; a listing that repeats or goes back is a failed check.
std::vector<std::string> walk(ListingCaches& caches, const OpenFolder& folder,
                              std::uint64_t begun, std::size_t most, std::uint64_t session = 1) {
    std::vector<std::string> all;
    for (int pages = 0; pages < 10000; ++pages) {
        auto next = caches.after(folder, all.empty() ? std::string() : all.back(), begun, session,
                                 most);
        EXPECT_TRUE(next.ok());
        if (!next.ok()) break;
        EXPECT_LE(next->names.size(), most);
        for (const auto& name : next->names) {
            if (!all.empty() && brantel_engine::vfs::listing_compare(all.back(), name) >= 0) {
                ADD_FAILURE() << name << " comes after " << all.back();
                return all;
            }
            all.push_back(name);
        }
        if (next->end) return all;
        if (next->names.empty()) {
            ADD_FAILURE() << "no names and no end";
            return all;
        }
    }
    ADD_FAILURE() << "the walk never ends";
    return all;
}

std::vector<std::string> on_disk(const fs::path& folder) {
    return *brantel_engine::vfs::ShareRoot::names(folder);
}

}  // namespace

// Folders are read once for all their listings: past a session's share its own runs go first, the
// oldest first, and other sessions keep theirs; past the whole budget the one used longest ago of
// any session goes. A folder whose run went is read again at its next page.
TEST(ListingCaches, EachSessionPaysForItsOwnRunsFirst) {
    brantel_test::TempDir t;
    std::vector<OpenFolder> folders;
    for (int f = 0; f < 6; ++f) {
        const std::string folder = "f" + std::to_string(f);
        t.mkdir(folder);
        for (int i = 0; i < 20; ++i) t.write(folder + "/name-" + std::to_string(100 + i), "");
        folders.push_back(open_folder(t / folder));
    }
    std::size_t run = 0;  // what one folder's run costs
    {
        ListingCaches probe;
        ASSERT_TRUE(probe.after(folders[0], {}, probe.begin(), 1, 1).ok());
        run = probe.bytes();
    }
    ASSERT_GT(run, 20u * 9);
    ListingCaches caches({.total = 5 * run, .per_session = 3 * run, .per_listing = 1024});
    const auto page = [&](std::uint64_t session, int f) {
        auto next = caches.after(folders[f], {}, caches.begin(), session, 1);
        ASSERT_TRUE(next.ok());
        EXPECT_EQ(next->names, std::vector<std::string>{"name-100"});
    };
    page(2, 5);
    for (int f : {0, 1, 2, 3}) page(1, f);
    // The fourth passed session 1's share: its oldest went, session 2's stayed.
    EXPECT_EQ(caches.reads(), 5u);
    EXPECT_EQ(caches.bytes_of(1), 3 * run);
    EXPECT_EQ(caches.bytes_of(2), run);
    page(1, 0);
    EXPECT_EQ(caches.reads(), 6u);  // read again, session 1's f1 going instead
    page(2, 5);
    page(1, 2);
    EXPECT_EQ(caches.reads(), 6u);

    // Past the whole budget the run used longest ago goes, whoever read it: f3.
    page(3, 4);
    page(3, 1);
    EXPECT_EQ(caches.reads(), 8u);
    EXPECT_EQ(caches.bytes(), 5 * run);
    for (int f : {0, 2, 5, 4, 1}) page(7, f);
    EXPECT_EQ(caches.reads(), 8u);
    page(7, 3);
    EXPECT_EQ(caches.reads(), 9u);
    EXPECT_EQ(caches.dropped(), 4u);
}

// One read keeps at most a listing's share of the budget, however much the session's share or the
// whole budget would hold: a folder larger than that is read a stretch at a time, each stretch
// kept for the next pages, and a walk through it gives every name once, in order.
TEST(ListingCaches, AReadKeepsNoMoreThanOneListingsShare) {
    brantel_test::TempDir t;
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
        // Mixed lengths (12 to 50 bytes), so that a read's end falls between names of any length.
        names.push_back("n" + std::to_string(1000 + i) + std::string(7 + i * 13 % 39, 'x'));
        t.write(names.back(), "");
    }
    std::sort(names.begin(), names.end());
    const OpenFolder folder = open_folder(t.path());
    const ListingLimits limits{.total = 1u << 20, .per_session = 64u << 10, .per_listing = 1024};
    ListingCaches caches(limits);
    auto first = caches.after(folder, {}, caches.begin(), 1, 3);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->names, std::vector<std::string>(names.begin(), names.begin() + 3));
    // One run: its names, their places (4 bytes each) and its ends.
    EXPECT_GT(caches.bytes(), limits.per_listing / 2);
    EXPECT_LE(caches.bytes(), limits.per_listing * 3 / 2 + ListingCaches::kEntryCost + 100);

    std::size_t bytes = 0;
    for (const auto& name : names) bytes += name.size() + 1;
    EXPECT_EQ(walk(caches, folder, caches.begin(), 7), names);
    const std::uint64_t reads = caches.reads();
    EXPECT_GE(reads, bytes / limits.per_listing);
    EXPECT_LE(reads, bytes / (limits.per_listing - 51) + 1);
    // Kept: walking it again reads nothing.
    EXPECT_EQ(walk(caches, folder, caches.begin(), 50), names);
    EXPECT_EQ(caches.reads(), reads);
}

// Names that show the same text (invalid UTF-8 shown as U+FFFD) each come once wherever a read's
// end falls among them, and so do names that differ only by case or by NFC and NFD.
TEST(ListingCaches, NamesOfTheSameTextComeOnceWhereverAReadEnds) {
    brantel_test::TempDir t;
    for (const char* name : {"a", "bad-\xc3", "bad-\xef\xbf\xbd", "bad-\xfe", "bad-\xff", "Case-A.dat",
                             "case-a.dat", "CASE-A.DAT", "k-caf\xc3\xa9.dat", "k-cafe\xcc\x81.dat",
                             "zz-\xfe\xff", "zz-\xff\xfe", "zzz"})
        t.write(name, "");
    const OpenFolder folder = open_folder(t.path());
    const auto names = on_disk(t.path());
    ASSERT_EQ(names.size(), 13u);
    for (std::size_t per_listing = 1; per_listing <= 40; ++per_listing) {
        SCOPED_TRACE(per_listing);
        ListingCaches caches({.total = 1u << 20, .per_session = 1u << 20, .per_listing = per_listing});
        EXPECT_EQ(walk(caches, folder, caches.begin(), 1), names);
        EXPECT_EQ(walk(caches, folder, caches.begin(), 2), names);
    }
}

// The runs of a watched folder follow it, whoever changes it and wherever the change falls: names
// made, removed, renamed within it and out of it, folders made in it, names swapped with others
// (a file with a file, a file with a folder, one of another folder's: both stay); a listing that
// begins after a change takes the names the folder holds then, without reading it again.
TEST(ListingCaches, RunsFollowTheFolderWhoeverChangesIt) {
    brantel_test::TempDir t;
    t.mkdir("d");
    t.mkdir("elsewhere");
    for (int i = 100; i < 400; ++i) t.write("d/n" + std::to_string(i), "");
    const OpenFolder folder = open_folder(t / "d");
    ListingCaches caches({.total = 1u << 20, .per_session = 1u << 20, .per_listing = 1024});
    ASSERT_EQ(walk(caches, folder, caches.begin(), 16), on_disk(t / "d"));
    const std::uint64_t reads = caches.reads();
    ASSERT_GT(reads, 1u);  // several runs

    const auto changes = [&](int round) {
        const std::string k = std::to_string(round);
        t.write("d/a" + k, "");
        t.write("d/n" + std::to_string(100 + 30 * round) + "-" + k, "");
        t.mkdir("d/z" + k);
        fs::remove(t / "d" / ("n" + std::to_string(110 + 30 * round)));
        fs::rename(t / "d" / ("n" + std::to_string(120 + 30 * round)), t / "d" / ("m" + k));
        fs::rename(t / "d" / ("n" + std::to_string(125 + 30 * round)), t / "elsewhere" / k);
        t.write("elsewhere/x" + k, "");
        for (const auto& [one, other] :
             {std::pair{t / "d" / ("a" + k), t / "d" / ("n" + std::to_string(105 + 30 * round))},
              std::pair{t / "d" / ("z" + k), t / "d" / ("n" + std::to_string(115 + 30 * round))},
              std::pair{t / "elsewhere" / ("x" + k), t / "d" / ("n" + std::to_string(128 + 30 * round))}})
            ASSERT_EQ(::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0)
                << std::strerror(errno);
    };
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        changes(round);
        EXPECT_EQ(walk(caches, folder, caches.begin(), 1 + round * 5), on_disk(t / "d"));
    }
    EXPECT_EQ(caches.reads(), reads);
    // Made later, the share's own folder stays out of listings as it does out of reads.
    t.mkdir("d/" + std::string(brantel_engine::vfs::kSidecarFolder));
    EXPECT_EQ(walk(caches, folder, caches.begin(), 40), on_disk(t / "d"));
}

// What changes while a stretch of a folder is read goes into it: a listing that begins later takes
// a name made meanwhile and not one removed meanwhile, and both of two names swapped, reading
// nothing again; so for changes on either side of where the read stands.
TEST(ListingCaches, WhatChangesWhileAFolderIsReadGoesIntoWhatTheReadKeeps) {
    brantel_test::TempDir t;
    for (int i = 100; i < 300; ++i) t.write("n" + std::to_string(i), "");
    const OpenFolder folder = open_folder(t.path());
    ListingCaches caches({.total = 1u << 20, .per_session = 1u << 20, .per_listing = 512});
    int round = 0;
    caches.after_reads_for_test([&] {
        const std::string k = std::to_string(round++);
        t.write("a" + k, "");
        t.write("n150-" + k, "");
        t.write("z" + k, "");
        fs::remove(t / ("n" + std::to_string(200 + round)));
        // Two names swapped: both stay.
        const fs::path one = t / ("n150-" + k), other = t / ("n" + std::to_string(120 + round));
        ASSERT_EQ(::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0)
            << std::strerror(errno);
    });
    walk(caches, folder, caches.begin(), 50);
    caches.after_reads_for_test({});
    const std::uint64_t reads = caches.reads();
    ASSERT_GT(reads, 1u);  // several reads, each with changes
    EXPECT_EQ(walk(caches, folder, caches.begin(), 9), on_disk(t.path()));
    EXPECT_EQ(caches.reads(), reads);
}

// A folder whose changes cannot be watched: a run serves the listings that began before it was
// read, and a listing that begins later reads the folder again and takes what it holds then.
TEST(ListingCaches, AFolderNotWatchedIsReadAgainForEachListingThatBeginsLater) {
    brantel_test::TempDir t;
    for (int i = 100; i < 200; ++i) t.write("n" + std::to_string(i), "");
    const OpenFolder folder = open_folder(t.path());
    ListingCaches caches;
    caches.watch_nothing_for_test();
    const std::uint64_t one = caches.begin();
    auto first = caches.after(folder, {}, one, 1, 10);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(caches.reads(), 1u);
    t.write("n1500", "");
    // The listing that began before the read goes on from it.
    auto next = caches.after(folder, first->names.back(), one, 1, 100);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->names.size(), 90u);
    EXPECT_TRUE(next->end);
    EXPECT_EQ(caches.reads(), 1u);
    // One that begins now reads again, and finds the new name.
    EXPECT_EQ(walk(caches, folder, caches.begin(), 7), on_disk(t.path()));
    EXPECT_EQ(caches.reads(), 2u);
}
