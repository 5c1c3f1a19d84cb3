// The five tools: what each sends, the text of every kind of answer, and what it records. The
// daemon's side is the kit's scripted HTTP server, for answers the real daemon never gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/listeners.hpp"
#include "tests/support/scripted_server.hpp"
#include "app/shell/askvesk/day_text.hpp"
#include "app/shell/askvesk/tests/askvesk_test_support.hpp"
#include "app/shell/askvesk/tools.hpp"

namespace Brantel {
namespace {

using BrantelKit::ControlClient;
using brantel_test::ScriptedServer;
using nlohmann::json;

// Only the start of the refusal text: the expected strings add the detail and then "); nothing was
// read." to it.
const std::string kRefusalPrefix = "The engine refused that request (";
const std::string kNothingWasFound = "Nothing was found for that request.";

// Gives one answer row as JSON text, not as an object, so that tests can splice it between the
// string pieces of a scripted reply.
std::string fileRowJson(const std::string& stamp, const std::string& path, int64_t size,
                        int64_t mtime) {
    // The name is what follows the last slash: "Macintosh HD/a" gives "a". A path without a slash
    // is its own name.
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return json{{"snapshot", stamp}, {"path", path}, {"name", name}, {"size", size},
                {"mtime", mtime}}
        .dump();
}

class AskVeskToolsTest : public ::testing::Test {
  protected:
    // The port is read from this test's own server, and the token is the fixed text "t", so no
    // token file is needed.
    ControlClient client() const {
        return ControlClient(server.port(), [] { return std::optional<std::string>("t"); });
    }
    // Calls tool `index` of `set` with `arguments` against one scripted reply.
    BrantelRuntime::ToolOutput call(AskVeskToolSet& set, size_t index, json arguments,
                                      ScriptedServer::Reply reply) {
        // The reply is queued before the call, so it is already there when the tool's request
        // arrives.
        server.push(std::move(reply));
        // The element is copied out because the vector from all() is a temporary that ends with
        // this statement. at() throws on a wrong index instead of reading past the end.
        auto tool = set.all().at(index);
        auto out = testing::result(tool->call(std::move(arguments)));
        EXPECT_TRUE(out.has_value());
        return out.value_or(BrantelRuntime::ToolOutput{std::string("(no answer)")});
    }
    json lastBody() {
        auto requests = server.requests();
        // With no request received the helper returns JSON null, so a comparison with an expected
        // body fails; back() on an empty vector would be undefined.
        if (requests.empty()) return nullptr;
        return json::parse(requests.back().body);
    }
    ScriptedServer server;
};

// The values are positions in all(), so they must keep the order that
// AnnouncedInOrderWithTheirSchemas checks. The enum is unscoped so that a value converts to an
// index without a cast.
enum Tool : size_t { list, search, versions, preview, open };

TEST(AskVeskToolLines, RowLinesDaysAndCuts) {
    // The moment 1714564800 is noon UTC on May 1, 2024, a time that falls on the same calendar day
    // from UTC-12 to UTC+11.
    FileRow row{"2024-05-01-120000", "Macintosh HD/a_directory/report.pdf", "report.pdf", 2048,
                1714564800};
    EXPECT_EQ(AskVeskTools::rowLine(row),
              "report.pdf \u2014 Macintosh HD/a_directory/report.pdf \u2014 2024-05-01-120000 "
              "\u2014 May 1, 2024 \u2014 2048 bytes");
    // This is 09:00 UTC on April 1, 2024, and the expected day is written without a leading zero.
    EXPECT_EQ(dayText(1711962000), "Apr 1, 2024");
    EXPECT_EQ(AskVeskTools::lines({}), "Nothing found.");
    EXPECT_EQ(AskVeskTools::lines({"a", "b"}), "a\nb");

    // User-perceived characters: an e with a combining acute (two code points), a family emoji
    // (seven code points joined) and a flag (two), never split.
    const std::string accent = "e\u0301", family = "\U0001F468\u200D\U0001F469\u200D\U0001F467",
                      flag = "\U0001F1EB\U0001F1F7";
    // 500 groups of three characters make 1500, so a cut at 1200 must keep exactly 400 groups. One
    // group takes 29 bytes in UTF-8 (3 + 18 + 8), so a cut that counted bytes would stop inside
    // the 42nd group.
    std::string text, expected;
    for (int i = 0; i < 500; ++i) text += accent + family + flag;
    for (int i = 0; i < 400; ++i) expected += accent + family + flag;
    const std::string cut = AskVeskTools::firstCharacters(text, 1200);
    // The sizes are compared first because they print as two short numbers, 11600 when right. The
    // next check uses EXPECT_TRUE so that a failure does not print both long strings.
    EXPECT_EQ(cut.size(), expected.size());
    EXPECT_TRUE(cut == expected);
    EXPECT_EQ(AskVeskTools::firstCharacters("short", 1200), "short");

    // Pairs of what is given and what is sent, on both sides of each limit: -5 rises to 0, 4096
    // stays, and 4097 falls to 4096.
    for (auto [given, sent] : std::vector<std::pair<int64_t, int64_t>>{
             {-5, 0}, {0, 0}, {7, 7}, {4096, 4096}, {4097, 4096}, {5000, 4096}})
        EXPECT_EQ(AskVeskTools::clampMaxBytes(given), sent) << given;
}

TEST_F(AskVeskToolsTest, AnnouncedInOrderWithTheirSchemas) {
    AskVeskToolSet set(client());
    auto all = set.all();
    // ASSERT, because the schema checks below index the vector and would read past its end if
    // tools were absent.
    ASSERT_EQ(all.size(), 5u);
    std::vector<std::string> names;
    for (auto& t : all) names.push_back(t->name());
    EXPECT_EQ(names, (std::vector<std::string>{"list_snapshots", "search_files", "file_versions",
                                               "preview_text", "open_in_time_machine"}));
    std::vector<std::string> descriptions;
    for (auto& t : all) descriptions.push_back(t->description());
    // The descriptions are compared word for word, so a change of wording in a tool has to be made
    // here as well.
    EXPECT_EQ(descriptions,
              (std::vector<std::string>{
                  "List the backup snapshots this Mac has, oldest first, with each one's date.",
                  "Search backup file names for the words given. Returns the newest matching files "
                  "with their snapshot stamps and dates.",
                  "List every backup snapshot that holds a file with the given exact name, oldest "
                  "first, with dates and sizes.",
                  "Read the first few lines of a backed-up text file, from its snapshot copy on "
                  "this Mac. The path must come from a search result.",
                  "Open Time Machine at one backed-up file's path and moment, from a search "
                  "result. This only opens Time Machine; it never restores anything."}));
    using A = BrantelRuntime::ToolArgument;
    // The listing takes no arguments, which is why the other tests call it with an empty JSON
    // object.
    EXPECT_TRUE(all[list]->schema().empty());
    // The argument is announced as maxBytes, while the body sent to the daemon spells it
    // max_bytes, as RequestsCarryTheArgumentsAsGenerated checks.
    EXPECT_EQ(all[preview]->schema(),
              (BrantelRuntime::ToolSchema{
                  {"path", A::Type::string,
                   "The file's path from a search result, relative to the backup volume"},
                  {"maxBytes", A::Type::integer, "How many bytes to read at most"}}));
    EXPECT_EQ(all[open]->schema(),
              (BrantelRuntime::ToolSchema{
                  {"snapshot", A::Type::string, "The snapshot stamp to open"},
                  {"path", A::Type::string, "The file's path inside that snapshot"}}));
}

TEST_F(AskVeskToolsTest, AnswersBecomeTheModelsText) {
    const std::string a = fileRowJson("2024-05-01-120000", "Macintosh HD/a", 2048, 1714564800);
    // Longer than the 1200 characters a preview keeps, so both long preview rows below must end in
    // first1200, whatever the reply's truncated flag says.
    const std::string threeThousand(3000, 'x');
    const std::string first1200(1200, 'x');
    struct Case {
        std::string what;
        Tool tool;
        json arguments;
        ScriptedServer::Reply reply;
        std::string text;
    };
    // Inside the raw strings a backslash before a quote belongs to the JSON, so the decoded detail
    // holds plain quotes. A refusal reads the same whether it comes as a 200 answer or as a 422
    // error, and a not_found that carries a detail takes the refusal text too.
    const std::vector<Case> cases{
        {"a refusal keeps its detail as it came", search, {{"terms", "x"}},
         ScriptedServer::answer(200, R"({"answer":"refused","detail":"blank (\"terms\") ü"})"),
         kRefusalPrefix + "blank (\"terms\") \u00fc); nothing was read."},
        {"the daemon's 422 refusal reads the same", preview,
         {{"path", "../etc"}, {"maxBytes", 10}},
         ScriptedServer::error(422, "refused", "path_escape: ../etc"),
         kRefusalPrefix + "path_escape: ../etc); nothing was read."},
        {"not found without a detail", versions, {{"name", "x"}},
         ScriptedServer::answer(200, R"({"answer":"not_found"})"), kNothingWasFound},
        {"not found with a detail", versions, {{"name", "x"}},
         ScriptedServer::answer(200, R"({"answer":"not_found","detail":"gone"})"),
         kRefusalPrefix + "gone); nothing was read."},
        {"an unexpected kind without a detail", list, json::object(),
         ScriptedServer::answer(200, R"({"answer":"hits","rows":[]})"), kNothingWasFound},
        {"hits with no rows", search, {{"terms", "x"}},
         ScriptedServer::answer(200, R"({"answer":"hits","rows":[]})"), "Nothing found."},
        {"a row of 2048 bytes", search, {{"terms", "a"}},
         ScriptedServer::answer(200, R"({"answer":"hits","rows":[)" + a + "]}"),
         "a \u2014 Macintosh HD/a \u2014 2024-05-01-120000 \u2014 May 1, 2024 \u2014 2048 bytes"},
        {"versions ignore their truncation flag", versions, {{"name", "a"}},
         ScriptedServer::answer(200, R"({"answer":"versions","truncated":true,"rows":[)" + a + "]}"),
         "a \u2014 Macintosh HD/a \u2014 2024-05-01-120000 \u2014 May 1, 2024 \u2014 2048 bytes"},
        {"a long preview is cut without a note", preview, {{"path", "p"}, {"maxBytes", 4096}},
         ScriptedServer::answer(200, json{{"answer", "preview"}, {"text", threeThousand},
                                          {"truncated", false}}.dump()),
         first1200},
        {"a truncated preview gets the note", preview, {{"path", "p"}, {"maxBytes", 4096}},
         ScriptedServer::answer(200, json{{"answer", "preview"}, {"text", threeThousand},
                                          {"truncated", true}}.dump()),
         first1200 + "\n(continued \u2014 truncated)"},
        {"an empty truncated preview is the note alone", preview,
         {{"path", "p"}, {"maxBytes", 1}},
         ScriptedServer::answer(200, R"({"answer":"preview","text":"","truncated":true})"),
         "\n(continued \u2014 truncated)"},
        {"an empty preview", preview, {{"path", "p"}, {"maxBytes", 1}},
         ScriptedServer::answer(200, R"({"answer":"preview","text":""})"),
         "Nothing readable in that file's head."},
        {"an open answer", open, {{"snapshot", "s"}, {"path", "p/q"}},
         ScriptedServer::answer(
             200, R"({"answer":"open_time_machine","snapshot":"s2","path":"p/r","moment":5})"),
         "Time Machine is ready to open at p/r, snapshot s2."},
    };
    for (const auto& c : cases) {
        // A new set for each row, because a set keeps the rows its searches returned and these can
        // change the path a later preview sends.
        AskVeskToolSet set(client());
        auto out = call(set, c.tool, c.arguments, c.reply);
        // ASSERT, since the next line reads value(), which a failed output does not have.
        ASSERT_TRUE(out.ok()) << c.what << ": " << out.error().text();
        EXPECT_EQ(out.value(), c.text) << c.what;
    }
}

TEST_F(AskVeskToolsTest, RequestsCarryTheArgumentsAsGenerated) {
    AskVeskToolSet set(client());
    // These calls are made for their requests only, so the shortest answer will do. It brings no
    // rows, so nothing recorded can alter the preview paths further down.
    const auto notFound = [] { return ScriptedServer::answer(200, R"({"answer":"not_found"})"); };
    (void)call(set, search, {{"terms", "  my report  "}}, notFound());
    // The whole body is compared, so an extra key fails as well. The spaces around the terms stay:
    // the tool does not trim what the model generated.
    EXPECT_EQ(lastBody(), (json{{"verb", "search_files"}, {"terms", "  my report  "}}));
    (void)call(set, versions, {{"name", "a_file"}}, notFound());
    EXPECT_EQ(lastBody(), (json{{"verb", "file_versions"}, {"name", "a_file"}}));
    (void)call(set, open, {{"snapshot", "s"}, {"path", "p"}}, notFound());
    EXPECT_EQ(lastBody(), (json{{"verb", "open_in_time_machine"}, {"snapshot", "s"}, {"path", "p"}}));
    (void)call(set, list, json::object(), notFound());
    // The listing sends its verb and nothing else.
    EXPECT_EQ(lastBody(), (json{{"verb", "list_snapshots"}}));
    // The limit is applied before sending: 5000 leaves as 4096 and -5 as 0, so the daemon is not
    // asked for a size outside that range.
    for (auto [given, sent] : std::vector<std::pair<int64_t, int64_t>>{
             {-5, 0}, {5000, 4096}, {4096, 4096}}) {
        (void)call(set, preview, {{"path", "2024-05-01-120000/x"}, {"maxBytes", given}}, notFound());
        EXPECT_EQ(lastBody(), (json{{"verb", "preview_text"},
                                    {"path", "2024-05-01-120000/x"},
                                    {"max_bytes", sent}}))
            << given;
    }
}

TEST_F(AskVeskToolsTest, PreviewOfASearchRowNamesItsNewestSnapshot) {
    // One set serves all the calls of this test, because the preview looks for its path among the
    // rows that the earlier search and versions calls recorded.
    AskVeskToolSet set(client());
    const std::string older = fileRowJson("2024-04-01-090000", "Macintosh HD/n.txt", 1, 1);
    const std::string newer = fileRowJson("2024-05-01-120000", "Macintosh HD/n.txt", 1, 2);
    // This row has the latest stamp of the three but another path, so the preview can only come
    // out right if rows are matched by path before the newest is picked.
    const std::string other = fileRowJson("2024-06-01-120000", "Macintosh HD/other.txt", 1, 3);
    (void)call(set, search, {{"terms", "n"}},
         ScriptedServer::answer(200, R"({"answer":"hits","rows":[)" + older + "," + other + "]}"));
    (void)call(set, versions, {{"name", "n.txt"}},
         ScriptedServer::answer(200, R"({"answer":"versions","rows":[)" + newer + "]}"));
    const auto notFound = [] { return ScriptedServer::answer(200, R"({"answer":"not_found"})"); };
    (void)call(set, preview, {{"path", "Macintosh HD/n.txt"}, {"maxBytes", 100}}, notFound());
    // The search recorded the path under 2024-04-01-090000 and the versions call under
    // 2024-05-01-120000. The later stamp wins, even though it came from the other tool, and goes
    // in front of the path with a slash.
    EXPECT_EQ(lastBody()["path"], "2024-05-01-120000/Macintosh HD/n.txt");
    // A path that names its snapshot, or one no row holds, goes as generated.
    (void)call(set, preview, {{"path", "2024-04-01-090000/Macintosh HD/n.txt"}, {"maxBytes", 1}},
         notFound());
    // A stamp the model wrote itself is kept, although a newer snapshot of the same file is on
    // record.
    EXPECT_EQ(lastBody()["path"], "2024-04-01-090000/Macintosh HD/n.txt");
    (void)call(set, preview, {{"path", "Macintosh HD/n"}, {"maxBytes", 1}}, notFound());
    // "Macintosh HD/n" is only the beginning of a recorded path. It gets no stamp, so the match is
    // on whole paths.
    EXPECT_EQ(lastBody()["path"], "Macintosh HD/n");
}

TEST_F(AskVeskToolsTest, RecordsHoldTheLatestExpectedAnswer) {
    AskVeskToolSet set(client());
    // Twelve snapshots: twelve lines, eight recorded.
    json rows = json::array();
    // The days run from 01 to 12, with a zero in front while i is below 9, and each moment is
    // 86400 seconds after the one before, so stamp and date stay in step.
    for (int i = 0; i < 12; ++i)
        rows.push_back({{"snapshot", "2024-05-" + std::string(i < 9 ? "0" : "") +
                                         std::to_string(i + 1) + "-120000"},
                        {"moment", 1714564800 + i * 86400},
                        {"files", i}});
    auto out = call(set, list, json::object(),
                    ScriptedServer::answer(200, json{{"answer", "snapshots"}, {"rows", rows}}.dump()));
    ASSERT_TRUE(out.ok());
    // The line breaks stand between lines and not after the last one, so twelve lines hold eleven
    // of them.
    EXPECT_EQ(std::count(out.value().begin(), out.value().end(), '\n'), 11);
    EXPECT_EQ(out.value().substr(0, out.value().find('\n')),
              "2024-05-01-120000 \u2014 May 1, 2024 \u2014 0 files");
    // The size is asserted before index 7 is read. The eight kept are the first eight, so the last
    // of them is May 8 and not May 12.
    ASSERT_EQ(set.listSnapshots.record->cited.size(), 8u);
    EXPECT_EQ(set.listSnapshots.record->cited[7],
              (ListSnapshotsToolRecord::Cited{"2024-05-08-120000", "May 8, 2024"}));

    // Search rows are replaced by a later search with no rows, and survive an unexpected kind.
    const std::string a = fileRowJson("2024-05-01-120000", "Macintosh HD/a", 1, 1);
    (void)call(set, search, {{"terms", "a"}}, ScriptedServer::answer(200, R"({"answer":"hits","rows":[)" + a + "]}"));
    ASSERT_EQ(set.searchFiles.record->answered.size(), 1u);
    out = call(set, search, {{"terms", "a"}},
               ScriptedServer::answer(200, R"({"answer":"versions","rows":[]})"));
    // An answer of another kind is still a successful output with a text, not an error, which is
    // why value() can be read here.
    EXPECT_EQ(out.value(), kNothingWasFound);
    EXPECT_EQ(set.searchFiles.record->answered.size(), 1u);
    (void)call(set, search, {{"terms", "a"}}, ScriptedServer::answer(200, R"({"answer":"hits","rows":[]})"));
    EXPECT_TRUE(set.searchFiles.record->answered.empty());

    // An open answer without a target records nothing; one with a target records it.
    (void)call(set, open, {{"snapshot", "s"}, {"path", "p"}},
         ScriptedServer::answer(200, R"({"answer":"open_time_machine","snapshot":"s"})"));
    // The reply names a snapshot but has neither path nor moment, and a partial target is not
    // recorded.
    EXPECT_FALSE(set.openInTimeMachine.record->opened);
    (void)call(set, open, {{"snapshot", "s"}, {"path", "p"}},
         ScriptedServer::answer(200, R"({"answer":"open_time_machine","snapshot":"s","path":"p","moment":9})"));
    EXPECT_EQ(set.openInTimeMachine.record->opened,
              (OpenInTimeMachineToolRecord::Opened{"s", "p", 9}));

    // Nothing listening: every tool fails with the client's error and no record changes.
    AskVeskToolSet gone(ControlClient(brantel_test::closed_port(), [] {
        return std::optional<std::string>();
    }));
    // A row is planted by hand, because an empty record could not show that a failed search leaves
    // it alone.
    gone.searchFiles.record->answered = {FileRow{"s", "p", "p", 1, 1}};
    // One entry for each tool, in the order of all(), since the loop below pairs them by index. A
    // sixth tool would need a sixth entry.
    const std::vector<json> arguments{json::object(), {{"terms", "a"}}, {{"name", "a"}},
                                      {{"path", "p"}, {"maxBytes", 1}},
                                      {{"snapshot", "s"}, {"path", "p"}}};
    auto tools = gone.all();
    for (size_t i = 0; i < tools.size(); ++i) {
        // The tool is called directly: the call helper would queue a reply on a server that this
        // client never reaches.
        auto failed = testing::result(tools[i]->call(arguments[i]));
        ASSERT_TRUE(failed.has_value());
        ASSERT_FALSE(failed->ok()) << tools[i]->name();
        // The client has no token either, yet the error is still the offline one for every tool.
        EXPECT_EQ(failed->error(), BrantelKit::ControlError::offline()) << tools[i]->name();
    }
    EXPECT_EQ(gone.searchFiles.record->answered.size(), 1u);
    EXPECT_TRUE(gone.listSnapshots.record->cited.empty());
    EXPECT_FALSE(gone.openInTimeMachine.record->opened);
}

}  // namespace
}  // namespace Brantel
