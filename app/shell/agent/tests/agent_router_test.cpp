// The router and the seven commands in process, against a model of three destinations over the
// scripted control port: the request cases, the pages, the bucket lookups, budgets, verification,
// the surfaces and removal (with the exact name, an explicit yes and the daemon's answer).
#include <gtest/gtest.h>

#include "app/shell/agent/agent_router.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/tests/shell_fixture.hpp"

namespace brantel_shell_test {
namespace {

using namespace Brantel;

// Sends request lines through AgentRouter::handle on the test's own thread. The model and the
// scripted daemon start with the same three destinations, and the command surfaces are replaced by
// recorders, so a test can check which command was asked for without a window.
class RouterFixture : public ShellFixture {
  protected:
    void SetUp() override {
        port->statusScript.always(status());
        model = testModel(false);
        // The names are chosen for the lookups: "tm" is a full name and also the start of "tm-2",
        // while "work" shares no prefix with either.
        list = {destination("tm", "tm"), destination("tm-2", "tm-2"), destination("work", "work")};
        list[0].provider = CW::Provider::r2;
        list[0].usedBytes = 1500000000;
        // This is 200 × 1073741824 bytes, the value that "budget set" with gb 200 sends.
        list[1].quotaBytes = 214748364800;
        model->setDestinations(list);
        // A command that reads the list back from the daemon gets these same three, until a test
        // scripts another answer.
        port->destinationsScript.always(list);
        recorded.clear();
        saved = AgentCommands::surfaces();
        // The first function receives the command to run. The second says whether the Time Machine
        // settings could be opened, which a test controls through the timeMachine flag.
        AgentCommands::surfaces() = {
            [this](AppCommand c, const std::shared_ptr<AppModel>&) { recorded.push_back(c); },
            [this] { return timeMachine; }};
    }
    // The surfaces are static and their lambdas hold this fixture's address, so the saved ones
    // must go back before the fixture is destroyed.
    void TearDown() override {
        AgentCommands::surfaces() = saved;
        ShellFixture::TearDown();
    }
    // Runs one raw request line to its end and returns the reply text. The coroutine is spawned,
    // then drain() lets it finish; a request without a reply by then fails the test and names its
    // line. With withModel false the router gets a null model, as it does while the application is
    // starting.
    std::string handle(const std::string& line, bool withModel = true) {
        std::optional<std::string> out;
        // The task and the result slot are parameters, not captures, because a coroutine's
        // parameters are held in its own frame while captures stay in the lambda object.
        auto wrap = [](BrantelRuntime::Task<std::string> t,
                       std::optional<std::string>& o) -> BrantelRuntime::Task<void> {
            o = co_await std::move(t);
        };
        BrantelRuntime::spawn(
            wrap(AgentRouter::handle(line, withModel ? model : nullptr), out));
        drain();
        EXPECT_TRUE(out.has_value()) << line;
        return out.value_or("");
    }
    // Builds the request from its parts and parses the reply, for tests that care about values
    // more than exact text. The callers pass argument values as strings, numbers and yes/no
    // included.
    Json reply(const std::string& command, const Json& args = Json::object()) {
        return Json::parse(handle(JSON::string({{"command", command}, {"args", args}})));
    }
    // The full reply expected for a failure, built with the production AgentError::json, so that
    // comparing with it checks the code, the message and the ok flag together.
    static Json error(const std::string& code, const std::string& message) {
        return AgentError{code, message, 0}.json();
    }

    std::shared_ptr<AppModel> model;
    std::vector<CW::Destination> list;
    std::vector<AppCommand> recorded;
    bool timeMachine = false;
    AgentCommands::Surfaces saved;
};

TEST_F(RouterFixture, RequestLines) {
    // The rows that expect this do name a bucket. One argument value that is not a string (5 or
    // null here) makes the router drop the whole args object, so the first thing found missing is
    // the bucket.
    const std::string missingBucket =
        R"({"error":{"code":"usage","message":"missing --bucket"},"ok":false})";
    struct Row {
        std::string line;
        std::string reply;  // "" : only the code is checked
        std::string code;
    };
    // Two kinds of bad input are told apart. An object or array without a usable command string is
    // "usage"; a bare string or number, an empty line or broken JSON is "invalid". Command names
    // are matched with their letter case.
    const std::vector<Row> rows{
        {R"({"command":"budget get","args":{"bucket":"work","limit":5}})", missingBucket, "usage"},
        {R"({"command":"budget get","args":{"bucket":"work","x":null}})", missingBucket, "usage"},
        {R"({"command":"Status"})",
         R"({"error":{"code":"usage","message":"unknown command \"Status\". Run `brantel help`"},"ok":false})",
         "usage"},
        {R"([{"command":"status"}])",
         R"({"error":{"code":"usage","message":"bad request"},"ok":false})", "usage"},
        {R"({"args":{}})", R"({"error":{"code":"usage","message":"bad request"},"ok":false})", "usage"},
        {R"({"command":7})", R"({"error":{"code":"usage","message":"bad request"},"ok":false})", "usage"},
        {R"("status")", "", "invalid"},
        {"42", "", "invalid"},
        {"", "", "invalid"},
        {"\n", "", "invalid"},
        {"{\"command\":", "", "invalid"},
    };
    for (const auto& row : rows) {
        const std::string got = handle(row.line);
        // The text is compared as it stands, so key order and escaping are checked as well as the
        // values.
        if (!row.reply.empty()) {
            EXPECT_EQ(got, row.reply) << row.line;
        }
        const Json parsed = Json::parse(got);
        EXPECT_EQ(parsed["ok"], false) << row.line;
        EXPECT_EQ(parsed["error"]["code"], row.code) << row.line;
    }
    // No "args", and a trailing line end: the command runs.
    EXPECT_EQ(Json::parse(handle("{\"command\":\"status\"}\n"))["ok"], true);
    // Before the model: a known command waits for the application, an unknown one is usage.
    EXPECT_EQ(handle(R"({"command":"status"})", false),
              R"({"error":{"code":"app_unavailable","message":"the app is still starting. Try again"},"ok":false})");
    // The name is checked before the model, so a mistyped command is not told to try again later.
    EXPECT_EQ(Json::parse(handle(R"({"command":"nope"})", false))["error"]["code"], "usage");
}

// The raw comparison fixes the alphabetical key order of the reply. Until the model has a status,
// daemon is false and version is "unknown".
TEST_F(RouterFixture, StatusAndSortedReply) {
    EXPECT_EQ(handle(R"({"command":"status"})"),
              R"({"ok":true,"result":{"daemon":false,"destinations":3,"phase":")" +
                  model->phase().pillTitle().toStdString() + R"(","running":true,"version":"unknown"}})");
    model->setStatus(status());
    const Json s = reply("status")["result"];
    EXPECT_EQ(s["daemon"], true);
    EXPECT_EQ(s["version"], "1.0.0");
}

TEST_F(RouterFixture, Pages) {
    struct Row {
        Json args;
        std::vector<std::string> buckets;
        // The nextOffset expected in the reply; none means that the key must be absent, not null.
        std::optional<int> next;
    };
    // Traced over three destinations: limit 2 ends at 0 + 2 = 2, which is below 3, so nextOffset
    // is 2. Starting from 2 leaves one entry and no next page. An offset past the end gives an
    // empty page, not an error. Limit 0 at offset 1 returns nothing and points at 1 again, so a
    // caller following it would not advance.
    const std::vector<Row> rows{
        {Json::object(), {"tm", "tm-2", "work"}, {}},
        {{{"limit", "2"}}, {"tm", "tm-2"}, 2},
        {{{"limit", "2"}, {"offset", "2"}}, {"work"}, {}},
        {{{"offset", "5"}}, {}, {}},
        {{{"limit", "0"}, {"offset", "1"}}, {}, 1},
    };
    for (const auto& row : rows) {
        const Json r = reply("destinations list", row.args)["result"];
        std::vector<std::string> got;
        for (const auto& d : r["destinations"]) got.push_back(d["bucket"]);
        EXPECT_EQ(got, row.buckets) << row.args;
        // The total counts the whole list, whatever page was asked for.
        EXPECT_EQ(r["total"], 3);
        EXPECT_EQ(r.contains("nextOffset"), row.next.has_value()) << row.args;
        if (row.next) {
            EXPECT_EQ(r["nextOffset"], *row.next);
        }
    }
    // An empty value is refused like any other non-number; it does not fall back to the default.
    for (const char* bad : {"-1", "x", ""}) {
        EXPECT_EQ(reply("destinations list", {{"limit", bad}}),
                  error("usage", std::string("--limit must be a whole number, not \"") + bad + "\""));
        EXPECT_EQ(reply("destinations list", {{"offset", bad}})["error"]["code"], "usage");
    }
}

TEST_F(RouterFixture, LookupsAndDestinationObject) {
    // "tm" also begins "tm-2", yet it is not ambiguous, because a full name wins over a prefix. A
    // destination without a quota reports budgetGb as null, and 1500000000 bytes read as 1.5.
    EXPECT_EQ(reply("budget get", {{"bucket", "tm"}})["result"],
              Json::parse(R"({"bucket":"tm","budgetGb":null,"connected":true,"provider":"r2","usedGb":1.5})"));
    // "tm-" fits one destination only, so the prefix is enough. Sizes are reported in units of
    // 10^9 bytes: 214748364800 becomes 214.7483648.
    EXPECT_EQ(reply("budget get", {{"bucket", "tm-"}})["result"]["budgetGb"], 214.7483648);
    EXPECT_EQ(reply("budget get", {{"bucket", "w"}})["result"]["bucket"], "work");
    // A prefix that fits several destinations is refused with their number, and no first match is
    // taken.
    EXPECT_EQ(reply("budget get", {{"bucket", "t"}}),
              error("usage", "2 destinations start with \"t\". Use the full bucket name"));
    EXPECT_EQ(reply("budget get", {{"bucket", "TM"}}),
              error("not_found", "no destination with bucket TM. Destinations: tm, tm-2, work"));
    model->setDestinations({});
    EXPECT_EQ(reply("verify", {{"bucket", "tm"}}),
              error("not_found", "no destination with bucket tm. Destinations: (none)"));
}

TEST_F(RouterFixture, Budgets) {
    EXPECT_EQ(reply("budget set", {{"bucket", "work"}, {"gb", "200"}})["result"],
              Json::parse(R"({"bucket":"work","budgetGb":200,"lifted":false})"));
    ASSERT_EQ(port->sentSpecs.size(), 1u);
    // Budgets are set in units of 2^30 bytes: 200 × 1073741824 = 214748364800.
    EXPECT_EQ(port->sentSpecs[0].quotaBytes, 214748364800);

    // Lifting: gb 0, a negative gb, and no gb at all remove the budget of tm-2.
    for (const Json& args : {Json{{"bucket", "tm-2"}, {"gb", "0"}}, Json{{"bucket", "tm-2"}, {"gb", "-5"}},
                             Json{{"bucket", "tm-2"}}}) {
        // The daemon's next list shows tm-2 without a quota, as it would after a real removal.
        auto without = list;
        without[1].quotaBytes.reset();
        port->destinationsScript.always(without);
        // The previous pass lifted the budget in the model, so it is put back for this one.
        model->setDestinations(list);
        port->budgetRemovals.clear();
        EXPECT_EQ(reply("budget set", args)["result"], Json::parse(R"({"bucket":"tm-2","lifted":true})"));
        EXPECT_EQ(port->budgetRemovals, std::vector<std::string>{"tm-2"});
    }
    // A removal the daemon did not make is no success.
    port->destinationsScript.always(list);
    // The daemon's list still carries the quota of tm-2, and this makes the command fail: success
    // is judged by the list that comes back.
    model->setDestinations(list);
    EXPECT_EQ(reply("budget set", {{"bucket", "tm-2"}, {"gb", "0"}}),
              error("invalid",
                    "the daemon refused the storage budget. Check the number (whole GB, or 0 to "
                    "remove the budget)"));
    // Too large for the byte count: refused before the model.
    port->sentSpecs.clear();
    port->clearCalls();
    // 8589934592 is 2^33, and times 2^30 that is 2^63, one more than a signed 64-bit count can
    // hold. 8589934591 still fits.
    EXPECT_EQ(reply("budget set", {{"bucket", "work"}, {"gb", "8589934592"}}),
              error("usage", "--gb must be at most 8589934591, not \"8589934592\""));
    EXPECT_EQ(port->calls().size(), 0u);
    EXPECT_EQ(reply("budget set", {{"bucket", "work"}, {"gb", "2.5"}}),
              error("usage", "--gb must be a whole number, not \"2.5\""));
    EXPECT_TRUE(port->sentSpecs.empty());
}

TEST_F(RouterFixture, Verify) {
    port->verifyScript.push(CW::VerifyResult{true, 42});
    EXPECT_EQ(reply("verify", {{"bucket", "work"}})["result"],
              Json::parse(R"({"bucket":"work","detail":"Durable. The bucket answered in 42 ms.","verified":true})"));
    // A check that cannot reach the daemon is still a successful request: the reply has a result
    // with verified false and the advice as its detail, not an error.
    port->verifyScript.push(brantel_engine::Err{BrantelKit::ControlError::offline()});
    const Json down = reply("verify", {{"bucket", "work"}})["result"];
    EXPECT_EQ(down["verified"], false);
    EXPECT_EQ(down["detail"], BrantelKit::ControlError::offline().userAdvice());
}

TEST_F(RouterFixture, Surfaces) {
    // The surface words differ from the command names in two cases: "popover" runs show and
    // "connect" runs changeStorage.
    for (const auto& [surface, command] :
         std::vector<std::pair<std::string, AppCommand>>{{"popover", AppCommand::show},
                                                         {"settings", AppCommand::settings},
                                                         {"connect", AppCommand::changeStorage}}) {
        recorded.clear();
        EXPECT_EQ(reply("open", {{"surface", surface}})["result"], Json({{"surface", surface}}));
        EXPECT_EQ(recorded, std::vector<AppCommand>{command});
    }
    recorded.clear();
    EXPECT_EQ(reply("open", {{"surface", "Settings"}}),
              error("usage", "no surface \"Settings\". Surfaces: popover, settings, connect, time-machine"));
    EXPECT_EQ(reply("open"), error("usage", "missing --surface"));
    // Neither refused request may have reached the command surface.
    EXPECT_TRUE(recorded.empty());
    EXPECT_EQ(reply("open", {{"surface", "time-machine"}}),
              error("invalid", "Time Machine settings are not available on this system"));
    timeMachine = true;
    EXPECT_EQ(reply("open", {{"surface", "time-machine"}})["result"]["surface"], "time-machine");
}

TEST_F(RouterFixture, ConnectIsTheChangeStorageStep) {
    // The application's own path: the popover's screen becomes connect (no status bar here, so
    // nothing is shown).
    AgentCommands::surfaces() = AgentCommands::Surfaces::production();
    // Starts from another screen, so that the change to connect can be seen.
    model->setPopover(PopoverScreen::running);
    EXPECT_EQ(reply("open", {{"surface", "connect"}})["result"]["surface"], "connect");
    EXPECT_EQ(model->popover(), PopoverScreen::connect);
    EXPECT_EQ(reply("open", {{"surface", "popover"}})["result"]["surface"], "popover");
}

// This desktop has no Time Machine settings: the agent is told so, and the person sees it too.
TEST_F(RouterFixture, TimeMachineAnswersTheAgentAndTheScreen) {
    AgentCommands::surfaces() = AgentCommands::Surfaces::production();
    ProductionWorkspace desktop;
    // This static pointer refers to a local object, so it is cleared again before the test
    // returns.
    Brantel::AppRoot::workspace = &desktop.workspace;
    EXPECT_EQ(reply("open", {{"surface", "time-machine"}}),
              error("invalid", "Time Machine settings are not available on this system"));
    EXPECT_TRUE(closesAlertSaying("Time Machine Settings aren't available on this system."));
    Brantel::AppRoot::workspace = nullptr;
}

TEST_F(RouterFixture, Removal) {
    // The destination as the agent sees it. The dry run and the real removal must both report this
    // same object.
    const Json work = Json::parse(R"({"bucket":"work","budgetGb":null,"connected":true,"provider":"other","usedGb":0.0})");
    // The dry run, with no yes or an explicit no.
    for (const Json& args : {Json{{"bucket", "work"}}, Json{{"bucket", "work"}, {"yes", "false"}}}) {
        EXPECT_EQ(reply("destination remove", args)["result"],
                  Json({{"removed", false}, {"wouldRemove", work}, {"hint", "add --yes to remove it"}}));
    }
    EXPECT_TRUE(port->deletedIds.empty());
    // Only the full name, and only an explicit yes.
    EXPECT_EQ(reply("destination remove", {{"bucket", "wor"}, {"yes", "true"}}),
              error("not_found", "no destination with bucket wor. Destinations: tm, tm-2, work"));
    // An empty or unknown value is an error, not a quiet no, so a caller never mistakes it for a
    // dry run.
    EXPECT_EQ(reply("destination remove", {{"bucket", "work"}, {"yes", ""}}),
              error("usage", "--yes must be true or false, not \"\""));
    EXPECT_EQ(reply("destination remove", {{"bucket", "work"}, {"yes", "maybe"}}),
              error("usage", "--yes must be true or false, not \"maybe\""));
    EXPECT_TRUE(port->deletedIds.empty());

    // The daemon keeps it: a failure with the model's advice.
    port->plainScript.push(brantel_engine::Err{BrantelKit::ControlError::http(409, "immutable_field")});
    // "1" counts as yes, so this attempt does go to the daemon, which answers 409.
    const Json kept = reply("destination remove", {{"bucket", "work"}, {"yes", "1"}});
    EXPECT_EQ(kept["error"]["code"], "invalid");
    EXPECT_EQ(kept["error"]["message"], model->connectionError().value_or("?"));

    // Gone: removed, with the object as it was.
    port->destinationsScript.always(std::vector<CW::Destination>{list[0], list[1]});
    // "YES" shows that letter case does not matter here. The destination in the reply is the one
    // from before the removal, since the list no longer holds it.
    EXPECT_EQ(reply("destination remove", {{"bucket", "work"}, {"yes", "YES"}})["result"],
              Json({{"removed", true}, {"destination", work}}));
    EXPECT_EQ(port->deletedIds.back(), "work");
}

}  // namespace
}  // namespace brantel_shell_test
