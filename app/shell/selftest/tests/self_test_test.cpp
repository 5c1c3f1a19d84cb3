// The self-test's own pieces: the start guard's decisions, the recorder's lines, the main-menu
// walk and its Ctrl+comma audit, the in-memory destination store, the helper expectation, and the
// lane marker's check, skipped (never passed) outside a scripted run.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <sstream>

#include "app/shell/selftest/destination_store.hpp"
#include "app/shell/selftest/self_test.hpp"
#include "tests/support/env_var.hpp"

namespace Brantel {
namespace {

// The guard returns nothing when the run may start, otherwise a line to print and an exit code: 1
// for a missing store or model, 77 for an address it refuses.
TEST(SelfTestGuard, RefusalsAndStart) {
    // This is the complete line, not just its start. An unset address and an empty one must both
    // give it, including the "(unset)" wording.
    const std::string bare =
        "SELFTEST refused: BRANTEL_CONTROL_ADDR=(unset \u2014 bare default) resolves to 4280, the "
        "daemon's default port \u2014 the installed daemon owns it on this machine; a self-test "
        "pointed at it mutates foreign state. Point it at a private test daemon instead (the "
        "42062+ lane range), e.g. BRANTEL_CONTROL_ADDR=127.0.0.1:42063";
    struct Case {
        bool store;
        std::optional<std::string> address;
        std::optional<std::string> linePrefix;  // none: the run starts
        int exitCode;
    };
    // Stands in for the question whether a port can be used, so the result doesn't depend on what
    // runs on the machine. Port 42070 plays the one that is taken.
    const auto free = [](int64_t port) { return port >= 1 && port <= 65535 && port != 42070; };
    // A port that is no number falls back to 4280 and is refused as the default: "http" and the
    // empty port do so. 0, 70000 and -5 are numbers, so they reach the predicate above and are
    // refused there with the number in brackets. A bare "42063" and "+42063::" both resolve to
    // 42063 and start.
    const Case cases[] = {
        {false, "127.0.0.1:42063", "SELFTEST refused: set APP_STORE to a file in /tmp", 1},
        {true, std::nullopt, bare, 77},
        {true, "", bare, 77},
        {true, "127.0.0.1:4280", "SELFTEST refused: BRANTEL_CONTROL_ADDR=127.0.0.1:4280 resolves to 4280", 77},
        {true, "127.0.0.1:http", "SELFTEST refused: BRANTEL_CONTROL_ADDR=127.0.0.1:http resolves to 4280", 77},
        {true, "127.0.0.1:", "SELFTEST refused: BRANTEL_CONTROL_ADDR=127.0.0.1: resolves to 4280", 77},
        {true, "127.0.0.1:0", "SELFTEST refused: BRANTEL_CONTROL_ADDR=127.0.0.1:0 (0) is owned by another daemon \u2014", 77},
        {true, "127.0.0.1:70000", "SELFTEST refused: BRANTEL_CONTROL_ADDR=127.0.0.1:70000 (70000) is owned by another daemon", 77},
        {true, "127.0.0.1:-5", "SELFTEST refused: BRANTEL_CONTROL_ADDR=127.0.0.1:-5 (-5) is owned", 77},
        {true, "127.0.0.1:42070", "SELFTEST refused: BRANTEL_CONTROL_ADDR=127.0.0.1:42070 (42070) is owned", 77},
        {true, "127.0.0.1:42063", std::nullopt, 0},
        {true, "42063", std::nullopt, 0},
        {true, "127.0.0.1:+42063::", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const auto refused = SelfTestRoute::refusal(c.store, true, c.address, 4280, free);
        // A row without a prefix expects a start, so it ends here; the checks below read the
        // refusal and need one to exist.
        if (!c.linePrefix) {
            EXPECT_FALSE(refused) << c.address.value_or("(unset)");
            continue;
        }
        ASSERT_TRUE(refused) << c.address.value_or("(unset)");
        // rfind with position 0 matches only at the start of the line, which makes this a prefix
        // test that ignores whatever follows.
        EXPECT_EQ(refused->line.rfind(*c.linePrefix, 0), 0u) << refused->line;
        EXPECT_EQ(refused->exitCode, c.exitCode);
        // The refusal must stay on one line, whatever address was put into it.
        EXPECT_EQ(refused->line.find('\n'), std::string::npos);
    }
    // No model is refused like no store.
    EXPECT_EQ(SelfTestRoute::refusal(true, false, "127.0.0.1:42063", 4280, free)->exitCode, 1);
    // "+-5" and "--5" are not numbers: the port falls back.
    EXPECT_EQ(SelfTestRoute::portOf("127.0.0.1:+-5", 4280), 4280);
    // Twenty digits don't fit in a 64-bit integer. Such a port falls back to the default like text
    // does, with no wrapped or clamped value.
    EXPECT_EQ(SelfTestRoute::portOf("127.0.0.1:99999999999999999999", 4280), 4280);
}

// The formatting functions are tested first without recording anything; the second half records
// two checks and watches output and counters together.
TEST(SelfTestRecorder, LinesAndSummary) {
    // A passing check drops its detail, so callers can hand one over without testing the result
    // first.
    EXPECT_EQ(SelfTestChecks::line("daemon status arrives", true, "ignored"),
              "PASS daemon status arrives");
    // With an empty detail the colon is left out as well.
    EXPECT_EQ(SelfTestChecks::line("x", false, ""), "FAIL x");
    EXPECT_EQ(SelfTestChecks::line("x", false, "state=nil"), "FAIL x: state=nil");
    // The summary gives only the total when nothing failed, and the failures out of the total
    // otherwise.
    EXPECT_EQ(SelfTestChecks::summaryLine(45, 0), "SELFTEST PASS 45 checks");
    EXPECT_EQ(SelfTestChecks::summaryLine(70, 3), "SELFTEST FAIL 3 of 70 checks");

    // Other tests in this process record checks too, so the counters are compared by how far they
    // move.
    const int64_t count = SelfTestChecks::count();
    const int64_t failures = SelfTestChecks::failures();
    testing::internal::CaptureStdout();
    SelfTestChecks::check("one", true, "no");
    SelfTestChecks::check("two", false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PASS one\nFAIL two\n");
    // Both calls add to the count, but only the failing one adds to the failures: +2 and +1.
    EXPECT_EQ(SelfTestChecks::count(), count + 2);
    EXPECT_EQ(SelfTestChecks::failures(), failures + 1);
}

TEST(SelfTestMenu, TitlesThreeLevelsAndCtrlComma) {
    // A missing menu is an ordinary input: it has no titles and no item that answers the shortcut.
    EXPECT_TRUE(SelfTestChecks::mainMenuTitles(nullptr).empty());
    EXPECT_FALSE(SelfTestChecks::performKeyEquivalentAudit(nullptr));

    // The tree goes one level deeper than the walk reads: More is on the first level, Deeper on
    // the second, Leaf and Fourth on the third, and Too deep on the fourth.
    QMenu menu;
    QAction* settings = menu.addAction("Settings\u2026");
    menu.addSeparator();
    QMenu* second = menu.addMenu("More");
    QMenu* third = second->addMenu("Deeper");
    third->addAction("Leaf");
    third->addMenu("Fourth")->addAction("Too deep");
    second->addAction("After");
    const std::vector<QString> titles = SelfTestChecks::mainMenuTitles(&menu);
    // The walk goes depth first, so a submenu's items follow its own title and After comes last.
    // The separator counts as an empty title. Fourth is listed because it sits on the third level,
    // but its content is not.
    EXPECT_EQ(titles, (std::vector<QString>{"Settings\u2026", "", "More", "Deeper", "Leaf",
                                            "Fourth", "After"}));

    // Without the shortcut nothing answers; with it (also inside a submenu) the item runs.
    QSignalSpy ran(settings, &QAction::triggered);
    // The item exists and is titled Settings, yet the audit fails: it goes by the shortcut and not
    // by the title.
    EXPECT_FALSE(SelfTestChecks::performKeyEquivalentAudit(&menu));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_TRUE(SelfTestChecks::performKeyEquivalentAudit(&menu));
    // The audit triggers the item it finds, exactly once, so a real settings item would open its
    // window during the audit.
    EXPECT_EQ(ran.count(), 1);
    // Without this the first-level item would still answer, and the nested one would prove
    // nothing.
    settings->setShortcut({});
    QAction* nested = third->addAction("Nested settings");
    nested->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_TRUE(SelfTestChecks::performKeyEquivalentAudit(&menu));
    // A disabled item doesn't count as an answer even though it still has the shortcut.
    nested->setEnabled(false);
    EXPECT_FALSE(SelfTestChecks::performKeyEquivalentAudit(&menu));
}

// Rows go in as property lists and are read back from the stored bytes, so this covers writing and
// reading in one round trip.
TEST(SelfTestStore, BinaryRowsAndAutoBackup) {
    SelfTestDestinationStore store;
    EXPECT_TRUE(store.rows().empty());
    EXPECT_FALSE(store.autoBackupIsSet());

    BrantelActivation::Plist row = BrantelActivation::Plist::dict();
    // The dictionary takes over the new string node, so it must not be freed here; row frees the
    // whole tree.
    plist_dict_set_item(row.get(), "DestinationID", plist_new_string("AAAAAAAA-BBBB"));
    // The same row twice gives two stored rows: the store doesn't merge duplicates, even with
    // equal ids.
    ASSERT_TRUE(store.storeDestinations({row, row}).ok());
    const auto bytes = store.bytes();
    ASSERT_TRUE(bytes);
    // A binary property list begins with these eight bytes; the XML form would start differently.
    EXPECT_EQ(bytes->substr(0, 8), "bplist00");
    const auto rows = store.loadDestinations();
    ASSERT_TRUE(rows.ok());
    // This has to stop the test on failure, because the second row is indexed right below.
    ASSERT_EQ(rows.value().size(), 2u);
    std::string id;
    EXPECT_TRUE(rows.value()[1].text("DestinationID", id));
    EXPECT_EQ(id, "AAAAAAAA-BBBB");

    // Bytes that are not a property list, or a list of something else, give no rows.
    store.setBytesForTesting(std::string("not a property list"));
    EXPECT_TRUE(store.rows().empty());
    // Storing an empty list also replaces the unreadable bytes set above and still counts as a
    // success.
    ASSERT_TRUE(store.storeDestinations({}).ok());
    EXPECT_TRUE(store.rows().empty());

    // Any stored value counts as set, false too.
    store.setAutoBackup(false);
    EXPECT_TRUE(store.autoBackupIsSet());
    // The value is optional, so a stored false differs from nothing stored; both would look the
    // same as a plain bool.
    EXPECT_EQ(store.autoBackup(), std::optional<bool>(false));
}

TEST(SelfTestStore, RegistrarWritesTheRecordAndKeepsAutoBackup) {
    BrantelActivation::ActivationRequest request;
    request.port = 445;
    request.share = "BrantelTM";
    request.user = "selftest";
    // The sixteen bytes are written in the groups of the text form, so they can be compared by eye
    // with the id expected below.
    const BrantelActivation::TMDestinationRegistrar::UUID id{0xAA, 0xAA, 0xAA, 0xAA, 0xBB, 0xBB,
                                                             0xCC, 0xCC, 0xDD, 0xDD, 0xEE, 0xEE,
                                                             0xEE, 0xEE, 0xEE, 0xEE};
    SelfTestDestinationStore store;
    auto record = BrantelActivation::TMDestinationRegistrar::registerDestination(
        request, BrantelActivation::TMAlias::Facts::zero(), id, store);
    ASSERT_TRUE(record.ok());
    // The address carries the user and the share, while the port 445 from the request doesn't
    // appear in it.
    EXPECT_EQ(record.value().networkURL, "smb://selftest@127.0.0.1/BrantelTM");
    ASSERT_EQ(store.rows().size(), 1u);
    std::string stored;
    EXPECT_TRUE(store.rows()[0].text("DestinationID", stored));
    // The stored id is in upper-case hex, grouped 8-4-4-4-12, without braces.
    EXPECT_EQ(stored, "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    // Nothing was set before, so registering turns automatic backup on.
    EXPECT_EQ(store.autoBackup(), std::optional<bool>(true));

    // A value set before (false) stays.
    SelfTestDestinationStore off;
    // This must come before the registration: the registrar fills in the value only where none is
    // set, and false counts as set.
    off.setAutoBackup(false);
    ASSERT_TRUE(BrantelActivation::TMDestinationRegistrar::registerDestination(
                    request, BrantelActivation::TMAlias::Facts::zero(), id, off)
                    .ok());
    EXPECT_EQ(off.autoBackup(), std::optional<bool>(false));
}

TEST(SelfTestHelperGate, Expectation) {
    struct Case {
        int64_t protocol;
        const char* installed;
        const char* bundled;
        bool expected;
    };
    // With protocol 5 the installed version may equal or exceed the bundled one: 52 against 51
    // holds, 50 against 51 doesn't. Protocol 4 fails even with equal versions. Versions must be
    // plain digits, so an empty text, "51a", "5.1" and "+51" fail on whichever side they stand.
    const Case cases[] = {
        {5, "51", "51", true},  {5, "52", "51", true},  {5, "50", "51", false},
        {4, "51", "51", false}, {5, "51", "", false},   {5, "", "51", false},
        {5, "51a", "51", false}, {5, "51", "5.1", false}, {5, "+51", "51", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SelfTestHelperGate::expectation(c.protocol, c.installed, c.bundled), c.expected)
            << c.protocol << " " << c.installed << " " << c.bundled;
}

TEST(SelfTestHelperGate, TheLaneMarkerIsSkippedOutsideAScriptedRun) {
    const std::string marker = "a scripted self-test run carries BRANTEL_LANE_RUN=1 (T-525)";
    struct Row {
        const char* scripted;  // BRANTEL_SELFTEST_SCRIPTED
        const char* lane;      // BRANTEL_LANE_RUN
        std::string line;
        int64_t counted;  // checks recorded by the stretch
    };
    // The stretch records one other check in every row. A skipped marker adds nothing, so the
    // direct run counts 1; a passed or failed marker makes it 2.
    const Row rows[] = {
        {nullptr, nullptr,
         "SKIP " + marker +
             ": direct run, product context \u2014 launched without tools/selftest; the marker arm "
             "is proven by the unit suite and the scripted gate run",
         1},
        {"1", "1", "PASS " + marker, 2},
        {"1", nullptr, "FAIL " + marker, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Both variables are held by objects local to the loop body, and must be in place before
        // the stretch starts, since it reads them as it runs.
        brantel_test::EnvVar scripted("BRANTEL_SELFTEST_SCRIPTED", row.scripted);
        brantel_test::EnvVar lane("BRANTEL_LANE_RUN", row.lane);
        SelfTestContext context;
        const int64_t before = SelfTestChecks::count();
        bool done = false;
        testing::internal::CaptureStdout();
        // The lambda captures nothing and takes references as parameters, because the lambda
        // object is gone after this statement while the coroutine may still be suspended.
        // Parameters are kept in the coroutine's frame; captures would not be.
        BrantelRuntime::spawn([](SelfTestContext& c, bool& d) -> BrantelRuntime::Task<void> {
            co_await SelfTestStretches::helperLaneGate(c);
            // Reached only after the whole stretch has finished, so the wait below can't end on a
            // half-run stretch.
            d = true;
        }(context, done));
        (void)QTest::qWaitFor([&] { return done; }, 5000);
        // The capture is ended before the assertion that may leave the test; otherwise a timeout
        // would keep stdout captured for the tests after it.
        std::istringstream out(testing::internal::GetCapturedStdout());
        ASSERT_TRUE(done);
        std::vector<std::string> lines;
        for (std::string l; std::getline(out, l);)
            if (l.find(marker) != std::string::npos) lines.push_back(l);
        // Comparing the whole list also proves that the marker is reported exactly once.
        EXPECT_EQ(lines, std::vector<std::string>{row.line});
        EXPECT_EQ(SelfTestChecks::count() - before, row.counted);
    }
}

}  // namespace
}  // namespace Brantel
