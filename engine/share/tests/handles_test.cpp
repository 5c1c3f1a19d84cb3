#include "engine/share/handles.hpp"

#include <gtest/gtest.h>

using namespace brantel_engine::handles;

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
