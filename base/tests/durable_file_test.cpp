/*
 * Runs the durable file calls against a real temporary folder that each test makes for itself,
 * then checks the outcome through separate helpers and plain file system calls, so a write is
 * never judged by its own report alone. The write tests cover replacement, links and a missing
 * folder; the read test covers what is refused.
 */
#include "base/durable_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.hpp"

namespace {

namespace df = brantel_platform::durable_file;
using brantel_test::TempDir;

TEST(DurableFile, WritesExactModeReplacesWholeAndLeavesNoTemporary) {
    TempDir dir;
    auto p = dir / "record";
    // The first content is longer and its mode wider than the second, so leftover bytes or a kept
    // mode would show in the checks below.
    ASSERT_TRUE(df::write(p, "first version, long", {.mode = 0640, .owner = std::nullopt}).ok());
    ASSERT_TRUE(df::write(p, "second", {.mode = 0600, .owner = std::nullopt}).ok());
    EXPECT_EQ(brantel_test::slurp(p), "second");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    // A temporary file left beside the record would make this two.
    EXPECT_EQ(entries, 1);
}

TEST(DurableFile, ReplacesALinkInsteadOfWritingThroughIt) {
    TempDir dir;
    brantel_test::spit(dir / "target", "keep");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    ASSERT_TRUE(df::write(dir / "link", "new", {.mode = 0600, .owner = std::nullopt}).ok());
    EXPECT_EQ(brantel_test::slurp(dir / "target"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
}

TEST(DurableFile, ReadNoFollowRefusesLinksAndFolders) {
    TempDir dir;
    brantel_test::spit(dir / "plain", "text");
    std::filesystem::create_symlink(dir / "plain", dir / "link");
    EXPECT_EQ(df::read_no_follow(dir / "plain"), std::optional<std::string>("text"));
    EXPECT_FALSE(df::read_no_follow(dir / "link").has_value());
    EXPECT_FALSE(df::read_no_follow(dir.path()).has_value());
    EXPECT_FALSE(df::read_no_follow(dir / "missing").has_value());
}

TEST(DurableFile, MissingFolderIsAnError) {
    TempDir dir;
    auto r = df::write(dir / "no" / "such", "x");
    // Stops the test on success, because the next line needs an error to look at.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().step, "create");
}

}  // namespace
