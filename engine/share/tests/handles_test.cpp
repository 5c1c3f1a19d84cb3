#include "engine/share/handles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// What listings read ahead: past a session's share its own names go first, the oldest first, and
// other sessions keep theirs; past the whole budget the oldest of any session go. Names are taken
// out whole, and given up when their listing ends; a copied listing claims none.
TEST(ListingCaches, EachSessionPaysForItsOwnListingsFirst) {
    constexpr std::size_t kEntry = ListingCaches::kEntryCost;
    const auto names = [](char c) { return std::string(100, c); };  // 100 + kEntry bytes kept
    auto caches = std::make_shared<ListingCaches>(ListingLimits{
        .total = 5 * (100 + kEntry), .per_session = 3 * (100 + kEntry), .per_listing = 100});
    auto other = caches->keep(2, names('o'));
    std::vector<ListingCaches::Lease> mine;
    for (char c : {'a', 'b', 'c', 'd'}) mine.push_back(caches->keep(1, names(c)));
    // The fourth passed session 1's share: its oldest went, session 2's stayed.
    EXPECT_FALSE(caches->holds(mine[0]));
    EXPECT_TRUE(caches->holds(other));
    EXPECT_EQ(caches->bytes_of(1), 3 * (100 + kEntry));
    EXPECT_EQ(caches->take(mine[0]), "");

    // Past the whole budget the oldest of all goes: session 2's.
    auto more = caches->keep(3, names('m'));
    auto most = caches->keep(3, names('n'));
    EXPECT_FALSE(caches->holds(other));
    EXPECT_TRUE(caches->holds(mine[1]));
    EXPECT_EQ(caches->bytes(), 5 * (100 + kEntry));
    EXPECT_EQ(caches->dropped(), 2u);

    // Taken out whole, the lease then empty; names larger than a session's share are not kept.
    EXPECT_EQ(caches->take(mine[2]), names('c'));
    EXPECT_FALSE(caches->holds(mine[2]));
    EXPECT_FALSE(caches->holds(caches->keep(4, std::string(3 * (100 + kEntry), 'x'))));

    // A copy claims nothing; the leases give their names up as they go.
    const ListingCaches::Lease copy = mine[1];
    EXPECT_FALSE(caches->holds(copy));
    mine.clear();
    more = {};
    EXPECT_EQ(caches->bytes(), 100 + kEntry);
    EXPECT_EQ(caches->take(most), names('n'));
    EXPECT_EQ(caches->bytes(), 0u);
}
