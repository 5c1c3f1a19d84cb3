// The assistant against the real brantel-daemon with real backups indexed. Run by the peer script
// tests/peer/62-askvesk.sh, which starts the daemon and names the stage; skipped otherwise.
//   BRANTEL_ASKVESK_PEER_STAGE  "unindexed", "indexed" or "stopped"
//   BRANTEL_ASKVESK_PEER_PORT   the daemon's control port on 127.0.0.1
//   BRANTEL_ASKVESK_PEER_TOKEN  the daemon's control-token file
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/shell/askvesk/askvesk_copy.hpp"
#include "app/shell/askvesk/askvesk_model.hpp"
#include "app/shell/askvesk/tests/askvesk_test_support.hpp"
#include "app/runtime/testing/scripted_language_model.hpp"

namespace Brantel {
namespace {

using BrantelKit::ControlClient;
using BrantelRuntime::testing::ScriptedLanguageModel;
using nlohmann::json;
using AnswerState = AskVeskModel::AnswerState;

// The two backups the daemon must have indexed, newest first, and a file that lies in both. The
// expectations below pin the order: a search gives kApfs before kHfs, while the snapshot list
// gives kHfs first.
const std::string kApfs = "2024-05-01-120000";
const std::string kHfs = "2024-04-01-090000";
const std::string kAnother = "Macintosh HD/a_directory/another_file";

// An unset variable reads as an empty string, because building a std::string from getenv's null
// would be undefined; SetUp takes unset and empty alike as no stage.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class AskVeskPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("BRANTEL_ASKVESK_PEER_STAGE").empty())
            GTEST_SKIP() << "run by tests/peer/62-askvesk.sh against the daemon";
    }
    // The installed model outlives the fixture, so a scripted one left in place would answer the
    // next test's questions; PlainFind expects a plain search from ask().
    void TearDown() override {
        BrantelRuntime::setSystemLanguageModelForTesting(
            std::make_shared<BrantelRuntime::UnavailableLanguageModel>());
    }
    // PlainFind takes a stage other than "unindexed" and "stopped" as indexed, and ModelTurns
    // takes one other than "indexed" as having no answers, so a new stage name needs a look at
    // both.
    bool stage(const char* name) const { return env("BRANTEL_ASKVESK_PEER_STAGE") == name; }
    static ControlClient client() {
        const std::string tokenFile = env("BRANTEL_ASKVESK_PEER_TOKEN");
        // std::stoll throws on an empty or non-numeric port, so the port must be set whenever a
        // stage is. The token callback holds the file name by value, since it outlives this
        // function, and opens the file at each call, not once here.
        return ControlClient(std::stoll(env("BRANTEL_ASKVESK_PEER_PORT")),
                             [tokenFile]() -> std::optional<std::string> {
                                 std::ifstream in(tokenFile);
                                 std::string token;
                                 // Only the first line counts, and getline strips its line break.
                                 // A file that is absent or has an empty first line gives no token
                                 // rather than an empty one.
                                 if (!std::getline(in, token) || token.empty()) return std::nullopt;
                                 return token;
                             });
    }
    std::shared_ptr<ScriptedLanguageModel> installModel() {
        auto model = std::make_shared<ScriptedLanguageModel>();
        BrantelRuntime::setSystemLanguageModelForTesting(model);
        return model;
    }
    static AnswerState find(const std::string& text) {
        AskVeskModel model(client());
        EXPECT_TRUE(testing::finish(model.runFind(text)));
        return model.fallbackState.get();
    }
    static AskVeskModel::Message answer(AskVeskModel& model, const std::string& question) {
        EXPECT_TRUE(testing::finish(model.ask(question)));
        // A first question that got no answer leaves only itself in the list; an empty message is
        // given then, so a caller does not compare the question's text with the answer it expects.
        if (model.messages.get().size() < 2) return {};
        return model.messages.get().back();
    }
};

TEST_F(AskVeskPeer, PlainFind) {
    AskVeskModel model(client());
    // The find field tells failures apart and the conversation does not: here and in the stopped
    // stage it gives the one refusedAsAsked line.
    if (stage("unindexed")) {
        // A running daemon that has indexed nothing yet: the kit's advice, not "unreachable".
        EXPECT_EQ(find("another"),
                  AnswerState::refused(BrantelKit::ControlError::indexUnavailable().userAdvice()));
        EXPECT_EQ(answer(model, "another").text, AskVeskCopy::refusedAsAsked());
        return;
    }
    if (stage("stopped")) {
        EXPECT_EQ(find("another"), AnswerState::refused(AskVeskCopy::engineUnreachable()));
        EXPECT_EQ(answer(model, "another").text, AskVeskCopy::refusedAsAsked());
        return;
    }
    const auto found = find("another");
    ASSERT_TRUE(std::holds_alternative<AnswerState::Rows>(found.value));
    const auto& rows = std::get<AnswerState::Rows>(found.value).rows;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].snapshot, kApfs);
    EXPECT_EQ(rows[1].snapshot, kHfs);
    EXPECT_EQ(rows[0].path, kAnother);
    EXPECT_EQ(rows[1].path, kAnother);

    // No model is installed here, so the question itself becomes the search terms and the answer
    // is built from the rows.
    const auto found2 = answer(model, "another");
    EXPECT_EQ(found2.text, AskVeskCopy::foundPrefix());
    ASSERT_EQ(found2.citations.size(), 2u);
    const auto& apfs = found2.citations[0];
    // A file citation's id is stamp, bar, path: the same file in two backups gives two ids, which
    // keeps both citations.
    EXPECT_EQ(apfs.id, kApfs + "|" + kAnother);
    EXPECT_EQ(apfs.name, "another_file");
    EXPECT_EQ(apfs.cite, kApfs + " \u00b7 May 1, 2024");
    EXPECT_TRUE(apfs.openable);
    EXPECT_EQ(apfs.target, (AskVeskModel::TimeMachineTarget{kApfs, kAnother, rows[0].mtime}));
    EXPECT_EQ(found2.citations[1].id, kHfs + "|" + kAnother);
    // The conversation's plain search also stores its result in fallbackState, equal in full to
    // what the find field got.
    EXPECT_EQ(model.fallbackState.get(), found);

    EXPECT_EQ(find("nothing-like-this"), AnswerState::notFound());
    EXPECT_EQ(answer(model, "nothing-like-this").text, AskVeskCopy::notFound());

    // Only line breaks: the daemon refuses the terms (422).
    EXPECT_EQ(find("\n\n"), AnswerState::refused(AskVeskCopy::refusedAsAsked()));
    EXPECT_EQ(answer(model, "\n\n").text, AskVeskCopy::refusedAsAsked());
}

TEST_F(AskVeskPeer, ModelTurns) {
    auto lm = installModel();
    AskVeskModel model(client());
    if (!stage("indexed")) {
        // The daemon is not there to answer: the tool fails, and so does the turn.
        lm->script.push_back({{{"search_files", {{"terms", "another"}}}}, std::string("x")});
        answer(model, "Where is another_file?");
        EXPECT_EQ(model.messages.get().size(), 1u);
        EXPECT_EQ(model.errorLine.get(), AskVeskCopy::answerFailed());
        return;
    }

    // Search, versions of the same file and an open: rows in order, duplicates dropped, the
    // opened target, and the opened citation as the action.
    lm->script.push_back({{{"search_files", {{"terms", "another"}}},
                           {"file_versions", {{"name", "another_file"}}},
                           {"open_in_time_machine", {{"snapshot", kApfs}, {"path", kAnother}}}},
                          std::string("another_file is in both backups.")});
    auto a = answer(model, "Where is another_file?");
    EXPECT_EQ(a.text, "another_file is in both backups.");
    std::vector<std::string> ids;
    for (const auto& c : a.citations) ids.push_back(c.id);
    // Search and versions name the same two files, whose repeats are dropped; the open adds a
    // third citation, whose id joins stamp and path with hyphens.
    const std::string opened = "open-" + kApfs + "-" + kAnother;
    EXPECT_EQ(ids, (std::vector<std::string>{kApfs + "|" + kAnother, kHfs + "|" + kAnother, opened}));
    ASSERT_TRUE(a.action);
    EXPECT_EQ(a.action->id, opened);
    EXPECT_EQ(a.action->name, "another_file");
    // 1714564800 is 2024-05-01 12:00 UTC, the instant that the stamp 2024-05-01-120000 names.
    EXPECT_EQ(a.action->target,
              (AskVeskModel::TimeMachineTarget{kApfs, kAnother, 1714564800}));

    // The model was given the instructions, the five tools and default options.
    ASSERT_EQ(lm->sessions().size(), 1u);
    // Each question that reaches the model makes a session of its own, so the indexes below follow
    // the turns: 1 the snapshot list, 2 the first preview, 3 search with preview, 4 the refused
    // path. A turn put in between shifts them.
    const auto& s = lm->sessions()[0];
    EXPECT_EQ(s.instructions, AskVeskModel::instructions());
    // The byte count with the first 29 and last 39 characters pins the text; an edit to the
    // instructions must change these numbers here and in the scripted tests.
    EXPECT_EQ(s.instructions.size(), 586u);
    EXPECT_EQ(s.instructions.substr(0, 29), "You are Ask Vesk, helping som");
    EXPECT_EQ(s.instructions.substr(s.instructions.size() - 39),
              "\nKeep answers short and in plain words.");
    EXPECT_EQ(s.toolNames, (std::vector<std::string>{"list_snapshots", "search_files", "file_versions",
                                                     "preview_text", "open_in_time_machine"}));
    EXPECT_EQ(s.toolDescriptions[1],
              "Search backup file names for the words given. Returns the newest matching files "
              "with their snapshot stamps and dates.");
    EXPECT_EQ(s.toolSchemas[2], (BrantelRuntime::ToolSchema{
                                    {"name", BrantelRuntime::ToolArgument::Type::string,
                                     "The exact file name"}}));
    EXPECT_EQ(s.options, (std::vector<BrantelRuntime::GenerationOptions>{{}}));
    EXPECT_EQ(s.prompts, (std::vector<std::string>{"Where is another_file?"}));

    // Only the snapshot list: two snapshot citations, not openable.
    lm->script.push_back({{{"list_snapshots", json::object()}}, std::string("Two backups.")});
    a = answer(model, "Which backups are there?");
    ASSERT_EQ(a.citations.size(), 2u);
    EXPECT_EQ(a.citations[0].id, "snap-" + kHfs);
    EXPECT_EQ(a.citations[1].id, "snap-" + kApfs);
    EXPECT_FALSE(a.citations[0].openable);
    EXPECT_FALSE(a.action);
    ASSERT_EQ(lm->sessions().size(), 2u);
    ASSERT_EQ(lm->sessions()[1].calls.size(), 1u);
    EXPECT_EQ(lm->sessions()[1].calls[0].output.value(),
              kHfs + " \u2014 Apr 1, 2024 \u2014 3 files\n" + kApfs + " \u2014 May 1, 2024 \u2014 3 files");

    // Only a preview ran: nothing recorded, so nothing is claimed.
    lm->script.push_back({{{"preview_text", {{"path", kApfs + "/Macintosh HD/a_directory/a_file"},
                                             {"maxBytes", 100}}}},
                          std::string("It says hello.")});
    // The model's own sentence gives way to the not-found text, as a preview leaves nothing to
    // cite.
    EXPECT_EQ(answer(model, "What does a_file say?").text, AskVeskCopy::notFound());
    // The file has 53 bytes, under the 100 asked for, so the text comes whole.
    EXPECT_EQ(lm->sessions()[2].calls[0].output.value(),
              "This is a text file.\n\nWe should be able to parse it.\n");

    // A preview of a path as a search row gives it reads the file's snapshot copy.
    lm->script.push_back({{{"search_files", {{"terms", "another_file"}}},
                           {"preview_text", {{"path", kAnother}, {"maxBytes", 4096}}}},
                          std::string("It is another file.")});
    a = answer(model, "What is in another_file?");
    EXPECT_EQ(a.text, "It is another file.");
    ASSERT_EQ(lm->sessions()[3].calls.size(), 2u);
    EXPECT_EQ(lm->sessions()[3].calls[1].output.value(), "This is another file.\n");

    // A refused path is a line for the model, not a failed turn.
    lm->script.push_back({{{"preview_text", {{"path", "/etc/hosts"}, {"maxBytes", 10}}}},
                          std::string("Refused.")});
    EXPECT_EQ(answer(model, "Read /etc/hosts").text, AskVeskCopy::notFound());
    // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
    // daemon's wording after the code open.
    EXPECT_EQ(lm->sessions()[4].calls[0].output.value().rfind("The engine refused that request (path_escape: ", 0), 0u);

    // The model fails: the question stays without an answer.
    const size_t before = model.messages.get().size();
    lm->script.push_back({{}, BrantelKit::Err{BrantelRuntime::LanguageModelError{"guardrail"}}});
    EXPECT_TRUE(testing::finish(model.ask("Anything?")));
    EXPECT_EQ(model.messages.get().size(), before + 1);
    EXPECT_EQ(model.errorLine.get(), AskVeskCopy::answerFailed());

    // The stronger-model toggle: no session, the line, the toggle off; asked again, the model
    // answers.
    const size_t sessions = lm->sessions().size();
    model.cloud.set(true);
    EXPECT_TRUE(testing::finish(model.ask("Where is another_file?")));
    EXPECT_EQ(lm->sessions().size(), sessions);
    EXPECT_EQ(model.errorLine.get(), AskVeskCopy::cloudLaneNotSet());
    EXPECT_FALSE(model.cloud.get());
    // The turn must end as answered though no answer came: left at asking, the machine would
    // refuse the next question.
    EXPECT_EQ(model.machine.get().turn, AskVeskSessionMachine::TurnPhase::answered);
    lm->script.push_back({{{"search_files", {{"terms", "another"}}}}, std::string("Found it.")});
    EXPECT_EQ(answer(model, "Where is another_file?").text, "Found it.");
    EXPECT_EQ(lm->sessions().size(), sessions + 1);
    EXPECT_FALSE(model.errorLine.get());
}

}  // namespace
}  // namespace Brantel
