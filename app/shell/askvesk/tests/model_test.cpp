// The assistant model against the kit's scripted HTTP server: the plain-find lane in both of its
// callers, the turn and find guards, and the language-model lane with the scripted model.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scripted_server.hpp"
#include "app/shell/askvesk/askvesk_copy.hpp"
#include "app/shell/askvesk/askvesk_model.hpp"
#include "app/shell/askvesk/tests/askvesk_test_support.hpp"
#include "app/runtime/testing/scripted_language_model.hpp"

namespace Brantel {
namespace {

using BrantelKit::ControlClient;
using brantel_test::ScriptedServer;
using BrantelRuntime::testing::ScriptedLanguageModel;
using nlohmann::json;
using AnswerState = AskVeskModel::AnswerState;
using Role = AskVeskModel::Message::Role;
using M = AskVeskSessionMachine;

// The name is what follows the last slash: "Macintosh HD/d/report.txt" gives "report.txt". Without
// a slash rfind gives npos, npos + 1 wraps to 0, and the name is the whole path.
std::string rowJson(const std::string& stamp, const std::string& path, int64_t mtime) {
    const std::string name = path.substr(path.rfind('/') + 1);
    return json{{"snapshot", stamp}, {"path", path}, {"name", name}, {"size", 10},
                {"mtime", mtime}}
        .dump();
}

class AskVeskModelTest : public ::testing::Test {
  protected:
    void TearDown() override {
        BrantelRuntime::setSystemLanguageModelForTesting(
            std::make_shared<BrantelRuntime::UnavailableLanguageModel>());
    }
    ControlClient client() const {
        return ControlClient(server.port(), [] { return std::optional<std::string>("t"); });
    }
    std::shared_ptr<ScriptedLanguageModel> installModel() {
        auto model = std::make_shared<ScriptedLanguageModel>();
        BrantelRuntime::setSystemLanguageModelForTesting(model);
        return model;
    }
    ScriptedServer server;
};

TEST_F(AskVeskModelTest, PlainSearchOutcomesInBothLanes) {
    // A hits reply of thirty rows, joined by a comma before each but the first. The names f0 to
    // f29 differ, so no two citations get the same id.
    std::string thirty = R"({"answer":"hits","rows":[)";
    for (int i = 0; i < 30; ++i)
        thirty += (i ? "," : "") + rowJson("2024-05-01-120000", "Macintosh HD/f" + std::to_string(i), 1714564800);
    thirty += "]}";
    struct Case {
        std::string what;
        ScriptedServer::Reply reply;
        AnswerState find;           // the find field's state
        std::string answer;         // the conversation's answer
        // Nonzero also picks how the find state is checked: by its row count, with `find` left
        // uncompared. That is why the thirty-row case can hold an empty list there.
        size_t citations;
    };
    // Each reply is judged twice, because the lanes word it differently: the find field tells an
    // unreachable engine, a missing index and an answer of the wrong kind apart, and the
    // conversation gives refusedAsAsked for all three. A 503 is sorted by its code, "starting" or
    // "index_unavailable", and hits without rows count as not found.
    const std::vector<Case> cases{
        {"thirty rows", ScriptedServer::answer(200, thirty), AnswerState::rows({}),
         AskVeskCopy::foundPrefix(), 30},
        {"hits without rows", ScriptedServer::answer(200, R"({"answer":"hits","rows":[]})"),
         AnswerState::notFound(), AskVeskCopy::notFound(), 0},
        {"not found", ScriptedServer::answer(200, R"({"answer":"not_found"})"),
         AnswerState::notFound(), AskVeskCopy::notFound(), 0},
        {"a refusal's detail is not shown",
         ScriptedServer::answer(200, R"({"answer":"refused","detail":"blank terms"})"),
         AnswerState::refused(AskVeskCopy::refusedAsAsked()), AskVeskCopy::refusedAsAsked(), 0},
        {"the daemon's 422 refusal", ScriptedServer::error(422, "refused", "blank terms"),
         AnswerState::refused(AskVeskCopy::refusedAsAsked()), AskVeskCopy::refusedAsAsked(), 0},
        {"versions to a search", ScriptedServer::answer(200, R"({"answer":"versions","rows":[]})"),
         AnswerState::refused(AskVeskCopy::unexpectedAnswer()), AskVeskCopy::refusedAsAsked(), 0},
        {"still starting", ScriptedServer::error(503, "starting", "wait"),
         AnswerState::refused(AskVeskCopy::engineUnreachable()), AskVeskCopy::refusedAsAsked(), 0},
        {"no index yet", ScriptedServer::error(503, "index_unavailable", "no index"),
         AnswerState::refused(BrantelKit::ControlError::indexUnavailable().userAdvice()),
         AskVeskCopy::refusedAsAsked(), 0},
    };
    for (const auto& c : cases) {
        AskVeskModel model(client());
        server.push(c.reply);
        ASSERT_TRUE(testing::finish(model.runFind("x"))) << c.what;
        const auto& state = model.fallbackState.get();
        if (c.citations) {
            ASSERT_TRUE(std::holds_alternative<AnswerState::Rows>(state.value)) << c.what;
            EXPECT_EQ(std::get<AnswerState::Rows>(state.value).rows.size(), c.citations);
            EXPECT_FALSE(std::get<AnswerState::Rows>(state.value).more);
        } else {
            EXPECT_EQ(state, c.find) << c.what;
        }
        EXPECT_TRUE(model.messages.get().empty()) << c.what;
        // A state begins in the conversation lane, so this shows that runFind moved to the find
        // lane itself before it began; beginFind refuses from the other lane.
        EXPECT_EQ(model.machine.get(), (M::State{M::Lane::structuredFind, M::TurnPhase::idle,
                                                 M::FindPhase::answered}));

        // The same answer to a question: one answer message, and the find state replaced.
        AskVeskModel asked(client());
        server.push(c.reply);
        ASSERT_TRUE(testing::finish(asked.ask("x"))) << c.what;
        ASSERT_EQ(asked.messages.get().size(), 2u) << c.what;
        const auto& answer = asked.messages.get()[1];
        EXPECT_EQ(answer.role, Role::vesk);
        EXPECT_EQ(answer.text, c.answer) << c.what;
        EXPECT_EQ(answer.citations.size(), c.citations) << c.what;
        EXPECT_FALSE(answer.action);
        // Comparing with the first model's state covers the thirty rows in full too, which the
        // count above does not.
        EXPECT_EQ(asked.fallbackState.get(), model.fallbackState.get()) << c.what;
        EXPECT_FALSE(asked.errorLine.get());
        // The search done for a question counts as a turn, not a find: the find phase stays idle
        // although fallbackState has changed.
        EXPECT_EQ(asked.machine.get(), (M::State{M::Lane::conversation, M::TurnPhase::answered,
                                                 M::FindPhase::idle}));
    }
}

TEST_F(AskVeskModelTest, WorkInFlightHoldsBothLanes) {
    AskVeskModel model(client());
    QSignalSpy stateChanges(&model.fallbackState, &BrantelRuntime::ObservableSignal::changed);
    // A question is being answered (the server holds its answer back a little).
    server.push(ScriptedServer::Reply{
        {"HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n", R"({"answer":"not_found"})"},
        std::chrono::milliseconds(200), false});
    // The first question is spawned and not waited for, so the next calls meet it unfinished.
    // runInto writes through a reference, so the flag must outlive the task.
    bool firstDone = false;
    BrantelRuntime::spawn(testing::runInto(model.ask("first"), firstDone));
    EXPECT_EQ(model.machine.get().turn, M::TurnPhase::asking);
    ASSERT_TRUE(testing::finish(model.ask("second")));  // dropped at once
    ASSERT_TRUE(testing::finish(model.runFind("find")));  // dropped at once
    EXPECT_EQ(model.messages.get().size(), 1u);
    // Still the initial state: the dropped find stored nothing, and the first answer is held for
    // 200 ms, which must be longer than the two dropped calls take.
    EXPECT_EQ(model.fallbackState.get(), AnswerState{});
    EXPECT_EQ(model.machine.get().lane, M::Lane::conversation);
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstDone; }, 20000));
    EXPECT_EQ(model.messages.get().size(), 2u);
    EXPECT_EQ(server.requests().size(), 1u);

    // The same result stored twice still tells the window both times.
    stateChanges.clear();
    server.push(ScriptedServer::answer(200, R"({"answer":"not_found"})"));
    ASSERT_TRUE(testing::finish(model.runFind("again")));
    server.push(ScriptedServer::answer(200, R"({"answer":"not_found"})"));
    ASSERT_TRUE(testing::finish(model.runFind("again")));
    // The first question already stored not found, so a store that skipped equal values would
    // count 0 here, not 2.
    EXPECT_EQ(stateChanges.count(), 2);
}

TEST_F(AskVeskModelTest, ReleasedModelIsNotTouchedByItsPendingTurn) {
    // The model lives in storage of the test's own, which a second model takes over as soon as
    // the first is released, its own question still out: a turn that wrote to the released model
    // would land in the second one (or crash on it).
    alignas(AskVeskModel) std::array<unsigned char, sizeof(AskVeskModel)> storage;
    // Placement new gives the test control of the lifetime and the address: the destructor is
    // called by hand, and nothing may be freed, as the array owns the bytes.
    auto* model = new (storage.data()) AskVeskModel(client());
    // The body {"answer":"not_found"} is 22 bytes, which Content-Length has to match; `ms` is how
    // long the server holds it.
    const auto slow = [](int ms) {
        return ScriptedServer::Reply{
            {"HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n", R"({"answer":"not_found"})"},
            std::chrono::milliseconds(ms),
            false};
    };
    // The first answer ends the released model's turn while the second is still held for about two
    // seconds; the checks on the second model have to fit in that gap.
    server.push(slow(100));
    server.push(slow(2000));  // answered one after the other: the second waits for the first
    bool done = false;
    BrantelRuntime::spawn(testing::runInto(model->ask("q"), done));
    // The replies pair with the questions in the order they reach the server: the released
    // model's must come first. Its question goes out from the worker pool; waiting for it without
    // turning the event loop also keeps its answer from landing before the release.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polling sleeps and runs no Qt events, and gives up after 20 seconds so that a lost request
    // fails the next line instead of hanging.
    while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(server.requests().size(), 1u);
    ASSERT_NE(server.requests()[0].body.find(R"("terms":"q")"), std::string::npos);
    // Still asking at release: had the answer landed already, the rest of the test would prove
    // nothing.
    ASSERT_EQ(model->machine.get().turn, M::TurnPhase::asking);
    model->~AskVeskModel();
    // The second model takes the same address. The deleter only runs the destructor, since delete
    // on stack storage would be undefined, and the array is declared earlier so that it outlives
    // this pointer.
    const std::unique_ptr<AskVeskModel, void (*)(AskVeskModel*)> next(
        new (storage.data()) AskVeskModel(client()), [](AskVeskModel* m) { m->~AskVeskModel(); });
    bool nextDone = false;
    BrantelRuntime::spawn(testing::runInto(next->ask("r"), nextDone));
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 20000));
    // The question still reached the engine (a release does not stop the turn) ...
    EXPECT_GE(server.requests().size(), 1u);
    // ... and its answer left the storage alone: the second model still waits for its own.
    EXPECT_FALSE(nextDone);
    // A stray write from the first turn would show in one of these: the phase would be answered, a
    // second message would follow "r", or fallbackState would hold not found.
    EXPECT_EQ(next->machine.get().turn, M::TurnPhase::asking);
    ASSERT_EQ(next->messages.get().size(), 1u);
    EXPECT_EQ(next->messages.get()[0].text, "r");
    EXPECT_EQ(next->fallbackState.get(), AnswerState{});
    ASSERT_TRUE(QTest::qWaitFor([&] { return nextDone; }, 20000));
    EXPECT_EQ(next->messages.get().size(), 2u);
}

TEST_F(AskVeskModelTest, ModelLaneCitesWhatTheToolsRecorded) {
    auto lm = installModel();
    const std::string apfs = rowJson("2024-05-01-120000", "Macintosh HD/d/report.txt", 1714564800);
    const std::string hfs = rowJson("2024-04-01-090000", "Macintosh HD/d/report.txt", 1711962000);
    // The replies are used in order, so they follow the tool calls scripted below: search,
    // versions, open, snapshots. A swap would hand a tool an answer of another kind.
    server.push(ScriptedServer::answer(200, R"({"answer":"hits","rows":[)" + apfs + "]}"));
    server.push(ScriptedServer::answer(200, R"({"answer":"versions","rows":[)" + hfs + "," + apfs + "]}"));
    server.push(ScriptedServer::answer(
        200, R"({"answer":"open_time_machine","snapshot":"2024-05-01-120000","path":"Macintosh HD/d/report.txt","moment":1714564800})"));
    server.push(ScriptedServer::answer(
        200, R"({"answer":"snapshots","rows":[{"snapshot":"2024-04-01-090000","moment":1711962000,"files":3}]})"));
    lm->script.push_back({{{"search_files", {{"terms", "report"}}},
                           {"file_versions", {{"name", "report.txt"}}},
                           {"open_in_time_machine",
                            {{"snapshot", "2024-05-01-120000"}, {"path", "Macintosh HD/d/report.txt"}}},
                           {"list_snapshots", json::object()}},
                          std::string("Your report is in two backups.")});
    AskVeskModel model(client());
    ASSERT_TRUE(testing::finish(model.ask("Where is my report?")));
    ASSERT_EQ(model.messages.get().size(), 2u);
    const auto& answer = model.messages.get()[1];
    EXPECT_EQ(answer.text, "Your report is in two backups.");
    std::vector<std::string> ids;
    for (const auto& c : answer.citations) ids.push_back(c.id);
    // Five results come back, 1 + 2 + 1 + 1, and four are cited: the versions reply repeats the
    // May row, which keeps its first place, and the rest follow the order of the calls.
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "2024-05-01-120000|Macintosh HD/d/report.txt",
                       "2024-04-01-090000|Macintosh HD/d/report.txt",
                       "open-2024-05-01-120000-Macintosh HD/d/report.txt",
                       "snap-2024-04-01-090000"}));
    EXPECT_EQ(answer.citations[0].cite, "2024-05-01-120000 \u00b7 May 1, 2024");
    // A snapshot has no file to open: the stamp serves as its name, the day alone as its cite, and
    // the target is empty.
    EXPECT_EQ(answer.citations[3],
              (AskVeskModel::Citation{"snap-2024-04-01-090000", "2024-04-01-090000", "Apr 1, 2024",
                                      false, std::nullopt}));
    ASSERT_TRUE(answer.action);
    EXPECT_EQ(*answer.action, answer.citations[2]);
    EXPECT_EQ(answer.action->name, "report.txt");
    EXPECT_EQ(model.fallbackState.get(), AnswerState{});  // the model lane leaves the find alone

    // Arguments that do not decode: no tool is called and the turn fails with the error line.
    const size_t requests = server.requests().size();
    // maxBytes is missing, and the schema asks for it; the unchanged request count shows that the
    // call failed before the tool ran.
    lm->script.push_back({{{"preview_text", {{"path", "Macintosh HD/d/report.txt"}}}},
                          std::string("ignored")});
    ASSERT_TRUE(testing::finish(model.ask("Show me")));
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_EQ(model.messages.get().size(), 3u);
    EXPECT_EQ(model.errorLine.get(), AskVeskCopy::answerFailed());
}

TEST_F(AskVeskModelTest, WithoutTheFrameworkTheToggleChangesNothing) {
    // This system's stand-in: no framework, no model, and a session made anyway fails.
    auto system = BrantelRuntime::systemLanguageModel();
    EXPECT_FALSE(system->frameworkPresent());
    EXPECT_FALSE(system->availability().available);
    EXPECT_FALSE(system->availability().reason.empty());
    auto session = system->makeSession({}, AskVeskModel::instructions());
    auto refused = testing::result(session->respond("q", {}));
    // An empty optional means that the task did not finish in time; a value that is not ok means
    // that it finished and failed.
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->ok());

    AskVeskModel model(client());
    // With a scripted model installed this toggle would stop the turn and switch itself off;
    // without the framework it is ignored, and the plain search answers.
    model.cloud.set(true);
    server.push(ScriptedServer::answer(200, R"({"answer":"not_found"})"));
    ASSERT_TRUE(testing::finish(model.ask("x")));
    EXPECT_EQ(model.messages.get().back().text, AskVeskCopy::notFound());
    EXPECT_TRUE(model.cloud.get());
    EXPECT_FALSE(model.errorLine.get());
}

TEST(ScriptedLanguageModelDecoding, ArgumentsMustFitTheSchema) {
    using A = BrantelRuntime::ToolArgument;
    const BrantelRuntime::ToolSchema schema{{"path", A::Type::string, "p"},
                                              {"maxBytes", A::Type::integer, "m"}};
    EXPECT_FALSE(ScriptedLanguageModel::decodingFailure(schema, {{"path", "a"}, {"maxBytes", 3}}));
    // One fault each: not an object, maxBytes missing, path a number, maxBytes a string, maxBytes
    // a fraction. Neither "3" nor 2.5 is turned into an integer, and a failure gives a value where
    // a fit gives none.
    for (const json& wrong : std::vector<json>{json::array(),
                                               {{"path", "a"}},
                                               {{"path", 5}, {"maxBytes", 3}},
                                               {{"path", "a"}, {"maxBytes", "3"}},
                                               {{"path", "a"}, {"maxBytes", 2.5}}})
        EXPECT_TRUE(ScriptedLanguageModel::decodingFailure(schema, wrong)) << wrong.dump();
}

TEST_F(AskVeskModelTest, TextsHaveTheirExactCharacters) {
    EXPECT_EQ(AskVeskCopy::askPlaceholder(), "Ask your backups\u2026");
    EXPECT_EQ(AskVeskCopy::findPlaceholder(), "Find files by name\u2026");
    EXPECT_EQ(AskVeskCopy::answerFailed(),
              "Couldn't answer on this Mac. Try again \u2014 or use the find field in this window.");
    for (const auto& entry : AskVeskCopy::table()) {
        EXPECT_EQ(entry.key.substr(0, 8), "askvesk.");
        // Apostrophes in the texts are the straight kind, as in "Couldn't" above; a typographic
        // U+2019 fails here with its key named.
        EXPECT_EQ(std::string(entry.english).find("\u2019"), std::string::npos) << entry.key;
    }
    // size() counts bytes, and the peer test pins the same 586, so the two change together.
    EXPECT_EQ(AskVeskModel::instructions().size(), 586u);
}

}  // namespace
}  // namespace Brantel
