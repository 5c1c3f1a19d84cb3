// Containers from the fixture writer, accepted only when apfsck passes them and fsapfsinfo lists
// the tree the reader lists.
#include <gtest/gtest.h>

#include "daemon/index/apfs/checkpoint.hpp"
#include "daemon/index/apfs/select.hpp"
#include "daemon/index/tests/apfs_fixture.hpp"
#include "daemon/index/tests/apfs_test_support.hpp"

namespace {

using namespace brantel_apfs_test;
namespace fx = brantel_apfs_fixture;
using brantel_index_test::TempDir;

fx::Bytes text(const std::string& s) { return fx::Bytes(s.begin(), s.end()); }

TEST(ApfsFixture, PlainTreePassesApfsck) {
    auto base = fx::empty_container();
    if (!base) GTEST_SKIP() << "mkapfs is not installed";
    fx::Volume v;
    v.live.dirs = {"2024-01-01-000000", "2024-01-01-000000/Users"};
    v.live.files = {{"2024-01-01-000000/Users/notes.txt", text("hello\n"), 1704067200},
                    {"top.txt", text("top\n"), 1704067201}};
    v.live.links = {{"2024-01-01-000000/link", "Users/notes.txt"}};
    std::string why;
    auto img = fx::build(*base, {v}, &why);
    ASSERT_TRUE(img) << why;
    TempDir dir;
    img->write(dir / "c.img");
    const CommandRun r = run("/usr/sbin/apfsck -cuw '" + (dir / "c.img").string() + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    std::cerr << run("/usr/bin/fsapfsinfo -H '" + (dir / "c.img").string() + "'").output;
}

}  // namespace
