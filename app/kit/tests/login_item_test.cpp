// The login item as an XDG autostart entry in a folder of the test's own.
#include "app/kit/login_item.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace BrantelKit {
namespace {

class LoginItemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a writable array and
        // not a string literal.
        char templ[] = "/tmp/kit-login-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root = templ;
        // The space and the dollar sign in the program path are there to exercise the quoting of
        // the Exec line. The autostart folder is not created here, so enabling has to make it.
        LoginItem::setPathsForTesting(
            LoginItem::Paths{root / "autostart", "/opt/Bran tel/bin/brantel$1"});
    }
    // Both overrides outlive the test object. Left in place, they would point the next test at a
    // deleted folder or a stale probe.
    void TearDown() override {
        LoginItem::setPathsForTesting(std::nullopt);
        LoginItem::setStatusProbeForTesting(nullptr);
        std::filesystem::remove_all(root);
    }
    // A missing entry gives an empty string, so the searches on it fail without a separate check.
    std::string entry() const {
        std::ifstream in(root / "autostart" / LoginItem::kEntryName);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path root;
};

TEST_F(LoginItemTest, EnableAndDisable) {
    EXPECT_EQ(LoginItem::status(), LoginItem::Status::notRegistered);
    EXPECT_EQ(LoginItem::statusText(), "Brantel does not open at login.");
    // Switching off what is off succeeds.
    EXPECT_TRUE(LoginItem::setEnabled(false).ok());

    ASSERT_TRUE(LoginItem::setEnabled(true).ok());
    EXPECT_TRUE(LoginItem::isEnabled());
    EXPECT_EQ(LoginItem::statusText(), "Brantel opens at login.");
    // Two layers of escaping meet here: quoting the argument turns $ into \$, and writing it as a
    // desktop entry string doubles the backslash. The file therefore holds \\$1, and the C++
    // literal doubles each backslash once more.
    EXPECT_NE(entry().find("Exec=\"/opt/Bran tel/bin/brantel\\\\$1\"\n"), std::string::npos)
        << entry();
    // Searching backwards from position 0 can match just at the start, so this checks that the
    // group header comes first.
    EXPECT_EQ(entry().rfind("[Desktop Entry]\n", 0), 0u);
    // Writing again replaces the entry.
    ASSERT_TRUE(LoginItem::setEnabled(true).ok());

    ASSERT_TRUE(LoginItem::setEnabled(false).ok());
    EXPECT_FALSE(LoginItem::isEnabled());
    EXPECT_FALSE(std::filesystem::exists(root / "autostart" / LoginItem::kEntryName));
}

TEST_F(LoginItemTest, EntrySwitchedOffByTheDesktop) {
    ASSERT_TRUE(LoginItem::setEnabled(true).ok());
    // The temporary stream closes at the end of the statement, so the added line is on disk before
    // the status is read. The file still exists, yet it has to count as off.
    std::ofstream(root / "autostart" / LoginItem::kEntryName, std::ios::app) << "Hidden=true\n";
    EXPECT_EQ(LoginItem::status(), LoginItem::Status::notRegistered);
}

TEST_F(LoginItemTest, UnwritablePathsAreRefused) {
    // A newline in the path would end the Exec line and let the rest pass as a key of its own,
    // here Hidden=true. A relative path is refused as well, and neither attempt may leave an entry
    // behind that counts as registered.
    LoginItem::setPathsForTesting(LoginItem::Paths{root / "autostart", "/opt/a\nHidden=true"});
    EXPECT_FALSE(LoginItem::setEnabled(true).ok());
    LoginItem::setPathsForTesting(LoginItem::Paths{root / "autostart", "relative/brantel"});
    EXPECT_FALSE(LoginItem::setEnabled(true).ok());
    EXPECT_EQ(LoginItem::status(), LoginItem::Status::notRegistered);
}

TEST_F(LoginItemTest, StatusProbeAndSentences) {
    // The probe takes the place of reading the entry, and statusText() without an argument goes
    // through it too. Waiting for approval does not count as enabled.
    LoginItem::setStatusProbeForTesting([] { return LoginItem::Status::requiresApproval; });
    EXPECT_FALSE(LoginItem::isEnabled());
    EXPECT_EQ(LoginItem::statusText(),
              "Brantel's login item needs approval in System Settings \u203a General \u203a Login "
              "Items.");
    // Passing null brings back the reading of the real entry, which this test never wrote.
    LoginItem::setStatusProbeForTesting(nullptr);
    EXPECT_EQ(LoginItem::status(), LoginItem::Status::notRegistered);
    EXPECT_EQ(LoginItem::statusText(LoginItem::Status::notFound),
              "Brantel does not open at login.");
    EXPECT_EQ(LoginItem::statusText(LoginItem::Status::unknown),
              "Brantel's login item status is unknown.");
}

}  // namespace
}  // namespace BrantelKit
