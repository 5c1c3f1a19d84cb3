// The pure parts of the helper and its client: currency, the version readers, the requirement
// texts, the occupancy table, the idle exit with a recording schedule, and the gate.
#include <gtest/gtest.h>

#include <fstream>
#include <plist/plist.h>

#include "app/activation/code_signing.hpp"
#include "app/activation/helper_connection.hpp"
#include "app/activation/helper_listener.hpp"
#include "scratch_root.hpp"

namespace {

using namespace BrantelActivation;
using R = HelperCurrency::Verdict::Reason;
using V = HelperCurrency::Verdict;

// Builds a reply with just the two fields these rows vary; whatever else ProbeReply holds keeps
// its default.
ProbeReply answer(int64_t protocol, std::string version) {
    ProbeReply p;
    p.protocolVersion = protocol;
    p.bundleVersion = std::move(version);
    return p;
}

// Each row pairs a lane flag, an optional probe reply and an optional carried version with the
// expected verdict. The rows also pin precedence: the lane flag wins even with no probe, and
// protocol 4 is a mismatch although both versions are "51".
TEST(HelperCurrency, RowsInOrder) {
    struct Case {
        bool lane;
        std::optional<ProbeReply> probe;
        std::optional<std::string> carried;
        V verdict;
    };
    // An empty installed version is current when nothing, or an empty string, is carried, but
    // predates a carried "51". Otherwise the comparison is numeric, so "9" is older than "10"
    // although it sorts after it as text. A version that can't be read on either side compares as
    // equal and so counts as current: "51a" against "51", "50" against "51b", and the twenty-digit
    // value, which exceeds int64_t.
    const Case cases[] = {
        {true, std::nullopt, "51", V::current()},
        {false, std::nullopt, "51", V::notCurrentBecause(R::probeFailed)},
        {false, std::nullopt, std::nullopt, V::notCurrentBecause(R::probeFailed)},
        {false, answer(4, "51"), "51", V::notCurrentBecause(R::protocolMismatch)},
        {false, answer(5, ""), std::nullopt, V::current()},
        {false, answer(5, ""), "", V::current()},
        {false, answer(5, ""), "51", V::notCurrentBecause(R::installedPredatesVersion)},
        {false, answer(5, "50"), "51", V::notCurrentBecause(R::olderThanBundled)},
        {false, answer(5, "51"), "51", V::current()},
        {false, answer(5, "52"), "51", V::current()},
        {false, answer(5, "9"), "10", V::notCurrentBecause(R::olderThanBundled)},
        {false, answer(5, "+51"), "51", V::current()},
        {false, answer(5, "051"), "51", V::current()},
        {false, answer(5, "51a"), "51", V::current()},
        {false, answer(5, "5.1"), "51", V::current()},
        {false, answer(5, "50"), "51b", V::current()},
        {false, answer(5, "12345678901234567890"), "51", V::current()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperCurrency::resolve(c.lane, c.probe, c.carried), c.verdict)
            << (c.probe ? c.probe->bundleVersion : "no probe") << " against "
            << c.carried.value_or("none");
        // The boolean shortcut must agree with the full verdict on the same inputs, so a rule
        // changed in one place can't drift from the other.
        EXPECT_EQ(HelperCurrency::current(c.lane, c.probe, c.carried), c.verdict.isCurrent());
    }
}

TEST(HelperCurrency, NumericCompareReadsSignedDecimalsOnly) {
    // The result is the sign of left against right. A leading plus or minus is read, and the
    // lowest int64_t value still fits.
    EXPECT_EQ(HelperConnection::numericCompare("9", "10"), -1);
    EXPECT_EQ(HelperConnection::numericCompare("10", "9"), 1);
    EXPECT_EQ(HelperConnection::numericCompare("-3", "2"), -1);
    EXPECT_EQ(HelperConnection::numericCompare("+51", "51"), 0);
    EXPECT_EQ(HelperConnection::numericCompare("-9223372036854775808", "0"), -1);
    // Unreadable text yields 0, the same answer as equality. The right side is 99999 so that a
    // lenient reader would be caught: "51a" read as 51 or "" read as 0 would give -1, and the
    // value one past the int64_t maximum, if clamped, would give 1.
    for (const char* unread : {"", "+", " 1", "1 ", "5.1", "51a", "9223372036854775808", "0x10"})
        EXPECT_EQ(HelperConnection::numericCompare(unread, "99999"), 0) << unread;
}

TEST(HelperCurrency, LaneRunIsExactlyOne) {
    EXPECT_FALSE(HelperConnection::isLaneRun({}));
    EXPECT_TRUE(HelperConnection::isLaneRun({{"BRANTEL_LANE_RUN", "1"}}));
    // The match is on the exact text, so "01" and " 1" fail although a number parser could take
    // them as one.
    for (const char* v : {"0", "01", "true", " 1", ""})
        EXPECT_FALSE(HelperConnection::isLaneRun({{"BRANTEL_LANE_RUN", v}})) << v;
}

class BundledVersion : public ::testing::Test {
  protected:
    // Writes the bytes under the scratch directory and returns the path. The stream is a
    // temporary, destroyed at the end of its statement, so the file is flushed and closed before a
    // caller reads it.
    std::string write(const std::string& name, const std::string& bytes) {
        auto p = (scratch_ / name).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Serialises the tree and then frees it, so a caller must not touch the node it passed in.
    std::string plistOf(plist_t dict, bool binary) {
        char* out = nullptr;
        uint32_t len = 0;
        if (binary) plist_to_bin(dict, &out, &len);
        else plist_to_xml(dict, &out, &len);
        // The length is passed explicitly because a binary property list can contain zero bytes,
        // which would cut short a string built from the pointer alone.
        std::string s(out, len);
        std::free(out);
        plist_free(dict);
        return s;
    }
    // Hands the path over through a callable, as bundledHelperVersion expects; nullopt stands for
    // having no path to read.
    std::optional<std::string> read(const std::optional<std::string>& path) {
        return HelperConnection::bundledHelperVersion([path] { return path; });
    }
    BrantelActivationTest::ScratchRoot scratch_;
};

TEST_F(BundledVersion, XmlBinaryAndTheWaysToHaveNone) {
    // The dictionary takes ownership of the value, so the single plist_free in plistOf releases
    // both. A null value leaves the key out.
    auto dict = [](plist_t value) {
        plist_t d = plist_new_dict();
        if (value) plist_dict_set_item(d, "CFBundleVersion", value);
        return d;
    };
    EXPECT_EQ(read(write("xml", plistOf(dict(plist_new_string("51")), false))), "51");
    EXPECT_EQ(read(write("bin", plistOf(dict(plist_new_string("52")), true))), "52");
    // An empty string is returned as a present value, distinct from nullopt. The currency rows
    // above take both forms of the carried version.
    EXPECT_EQ(read(write("empty", plistOf(dict(plist_new_string("")), false))), "");
    // The key exists here but holds an integer, and a number is not converted to text. From here
    // down, a wrong type, missing key, non-dictionary root, unparsable bytes, absent file and
    // absent path end alike in nullopt.
    EXPECT_EQ(read(write("number", plistOf(dict(plist_new_uint(51)), false))), std::nullopt);
    EXPECT_EQ(read(write("missing", plistOf(dict(nullptr), false))), std::nullopt);
    plist_t array = plist_new_array();
    EXPECT_EQ(read(write("array", plistOf(array, false))), std::nullopt);
    EXPECT_EQ(read(write("garbage", "not a property list")), std::nullopt);
    EXPECT_EQ(read((scratch_ / "absent").string()), std::nullopt);
    EXPECT_EQ(read(std::nullopt), std::nullopt);
}

TEST(CodeSigningRequirements, TextsAndTeamRule) {
    EXPECT_EQ(*CodeSigningRequirements::caller("7KQ4MZW9PL"),
              "anchor apple generic and identifier \"com.brantel.app\" and certificate "
              "leaf[subject.OU] = \"7KQ4MZW9PL\"");
    EXPECT_EQ(*CodeSigningRequirements::helper("7KQ4MZW9PL"),
              "anchor apple generic and identifier \"com.brantel.helper\" and certificate "
              "leaf[subject.OU] = \"7KQ4MZW9PL\"");
    // In turn: empty, lowercase, nine characters, eleven characters, and ten characters ending in
    // a quote. That quote would close the quoted team value early in the requirement text.
    for (const char* bad : {"", "7kq4mzw9pl", "7KQ4MZW9P", "7KQ4MZW9PLX", "7KQ4MZW9P\""}) {
        auto r = CodeSigningRequirements::caller(bad);
        // An assertion rather than an expectation, since error() is read next and has meaning only
        // when the result failed.
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().kind, CodeSigningRequirements::RequirementError::Kind::badTeam);
        EXPECT_EQ(r.error().team, bad);
    }
}

// Checks the transition function alone, with no timers. A step holds the next state and what to do
// with the timer; nullopt means the event has no transition from that state.
TEST(ListenerOccupancy, WholeTable) {
    using O = ListenerOccupancy;
    using E = O::Event;
    using T = O::TimerAction;
    struct Case {
        O state;
        E event;
        std::optional<O::Step> step;
    };
    // Only the close that takes the count from 1 to empty arms the timer; closes from 3 or 2 leave
    // it alone. The idle window ends the process only from empty, and exiting accepts no event.
    const Case cases[] = {
        {O::occupied(1), E::opened, O::Step{O::occupied(2), T::cancel}},
        {O::occupied(3), E::closed, O::Step{O::occupied(2), T::leave}},
        {O::occupied(2), E::closed, O::Step{O::occupied(1), T::leave}},
        {O::occupied(1), E::closed, O::Step{O::empty(), T::arm}},
        {O::occupied(1), E::idleWindowElapsed, std::nullopt},
        {O::empty(), E::opened, O::Step{O::occupied(1), T::cancel}},
        {O::empty(), E::closed, std::nullopt},
        {O::empty(), E::idleWindowElapsed, O::Step{O::exiting(), T::exitProcess}},
        {O::exiting(), E::opened, std::nullopt},
        {O::exiting(), E::closed, std::nullopt},
        {O::exiting(), E::idleWindowElapsed, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(O::transition(c.state, c.event), c.step);
}

TEST(HelperIdleExit, StaleTimersDoNothingAndTheLastOneExits) {
    // The fake scheduler stores each delay and work item instead of waiting, so the test decides
    // when a timer fires, even one that has been superseded.
    std::vector<std::pair<double, HelperIdleExit::WorkItem>> scheduled;
    int exits = 0;
    auto idle = HelperIdleExit::make(
        7, [&](double delay, HelperIdleExit::WorkItem w) { scheduled.emplace_back(delay, std::move(w)); },
        [&] { ++exits; });

    idle->connectionOpened();
    idle->connectionOpened();
    idle->connectionClosed();  // one still open: no timer
    EXPECT_TRUE(scheduled.empty());
    EXPECT_EQ(idle->occupancy(), ListenerOccupancy::occupied(1));
    idle->connectionClosed();  // the last: armed
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].first, 7);
    idle->connectionOpened();  // a new caller inside the window
    idle->connectionClosed();
    ASSERT_EQ(scheduled.size(), 2u);
    // The state is empty again at this point, just as when the first timer was armed, so occupancy
    // alone can't show that this item is stale. It has to be told apart by which arming it came
    // from.
    scheduled[0].second();  // the first timer is stale
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(idle->occupancy(), ListenerOccupancy::empty());
    scheduled[1].second();
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(idle->occupancy(), ListenerOccupancy::exiting());
    idle->connectionOpened();  // nothing leaves exiting
    EXPECT_EQ(idle->occupancy(), ListenerOccupancy::exiting());
}

TEST(HelperIdleExit, ArmedAtStartAndHarmlessOnceGone) {
    std::vector<HelperIdleExit::WorkItem> scheduled;
    int exits = 0;
    auto idle = HelperIdleExit::make(
        1, [&](double, HelperIdleExit::WorkItem w) { scheduled.push_back(std::move(w)); }, [&] { ++exits; });
    // Arms the timer before any connection has opened, so a process that no caller reaches can
    // still exit.
    idle->armAtStart();
    ASSERT_EQ(scheduled.size(), 1u);
    idle->connectionOpened();  // the caller came: the start timer is stale
    scheduled[0]();
    EXPECT_EQ(exits, 0);
    idle->connectionClosed();
    ASSERT_EQ(scheduled.size(), 2u);
    // Drops the owner while its second timer is pending. The stored work item must neither keep
    // the object working nor reach into it once it is gone.
    idle.reset();
    scheduled[1]();  // the object is gone: nothing
    EXPECT_EQ(exits, 0);
}

TEST(HelperGate, AdmitsOneAtATime) {
    // The state lives with the caller and is changed in place by admit and leave. A refused admit
    // leaves it busy, and one leave is enough to let the next caller in.
    auto state = HelperGate::State::idle;
    EXPECT_EQ(HelperGate::admit(state), HelperGate::Admission::admitted);
    EXPECT_EQ(HelperGate::admit(state), HelperGate::Admission::refusedBusy);
    EXPECT_EQ(state, HelperGate::State::busy);
    HelperGate::leave(state);
    EXPECT_EQ(HelperGate::admit(state), HelperGate::Admission::admitted);
}

}  // namespace
