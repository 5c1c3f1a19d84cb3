// The client half of the agent: argument reading, the JSON writer, the command line's parsing,
// help, usage, version and human-readable lines, and the Model Context Protocol server's answers,
// with a recording transport in place of the socket.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "app/shell/agent/agent_cli.hpp"
#include "app/shell/agent/agent_mcp.hpp"

namespace {

using namespace Brantel;

// Captures what one run prints and what it would send.
struct Capture {
    // Real temporary files stand in for standard output and standard error, because the command
    // line writes to FILE streams; closing them in the destructor also deletes them.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // Each request handed to the transport with its launch flag, in order; an empty vector proves
    // that a run never tried to reach the application.
    std::vector<std::pair<std::string, bool>> sent;
    std::string reply = R"({"ok":true,"result":{}})";
    ~Capture() {
        std::fclose(out);
        std::fclose(err);
    }
    AgentCLI::Io io() {
        AgentCLI::Io io;
        io.out = out;
        io.err = err;
        // The callback holds `this`, so the Capture has to outlive the Io made from it. The
        // request is recorded before the canned reply goes back, and a test may change `reply`
        // before it runs.
        io.send = [this](const std::string& request, bool launch) -> AgentResult<std::string> {
            sent.emplace_back(request, launch);
            return reply;
        };
        return io;
    }
    // Reads from the start, whatever was read before. The flush and rewind are needed because a
    // stream that was just written may not be read without repositioning.
    static std::string read(std::FILE* f) {
        std::fflush(f);
        std::rewind(f);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        return text;
    }
    // Puts a program name in front, as in argv, so tests list just the words a user types. The
    // result is the exit status, or none when the words are not meant for the command line.
    std::optional<int> run(std::vector<std::string> words) {
        words.insert(words.begin(), "/usr/bin/brantel");
        return AgentCLI::runIfRequested(words, io());
    }
};

Args one(const std::string& name, const std::string& value) {
    Args args;
    args.values[name] = value;
    return args;
}

// Covers both ends of the signed range and each way a text is refused. "9223372036854775808" fits
// the unsigned magnitude but is one above INT64_MAX, so it fails without a minus sign and passes
// with one. "+" fails because no digits remain once the sign is removed.
TEST(AgentArgs, IntegerValues) {
    struct Row {
        const char* text;
        std::optional<int64_t> value;  // none: usage
    };
    for (const Row& row : std::vector<Row>{{"+7", 7},
                                           {"007", 7},
                                           {"-3", -3},
                                           {"9223372036854775807", INT64_MAX},
                                           {"-9223372036854775808", INT64_MIN},
                                           {"7.0", {}},
                                           {" 7", {}},
                                           {"", {}},
                                           {"1e3", {}},
                                           {"+", {}},
                                           {"9223372036854775808", {}}}) {
        Args args{{{"limit", row.text}}};
        const auto got = args.integer("limit", 50);
        // Success must match whether the row has a value; ASSERT stops here because reading the
        // value or error of the wrong kind of result would make no sense.
        ASSERT_EQ(got.ok(), row.value.has_value()) << row.text;
        if (row.value) {
            EXPECT_EQ(got.value(), *row.value) << row.text;
        } else {
            EXPECT_EQ(got.error(), AgentError::usage(std::string("--limit must be a whole number, not \"") +
                                                     row.text + "\""));
        }
    }
    // The fallback belongs to a missing name alone; the empty text in the rows above is an error.
    EXPECT_EQ(Args{}.integer("limit", 50).value(), 50);
}

// The same empty text is read in two ways: as a boolean it means yes, as a required value it
// counts as missing.
TEST(AgentArgs, BooleanAndRequiredValues) {
    for (const char* yes : {"YES", "True", "", "1"})
        EXPECT_EQ(one("yes", yes).boolean("yes").value(), std::optional<bool>(true)) << yes;
    for (const char* no : {"No", "0", "false"})
        EXPECT_EQ(one("yes", no).boolean("yes").value(), std::optional<bool>(false)) << no;
    EXPECT_EQ(Args{}.boolean("yes").value(), std::nullopt);
    // The message quotes the text as typed, "Maybe", not the lowered copy used for the comparison.
    EXPECT_EQ(one("yes", "Maybe").boolean("yes").error(),
              AgentError::usage("--yes must be true or false, not \"Maybe\""));
    EXPECT_EQ(one("bucket", "").required("bucket").error(),
              AgentError::usage("missing --bucket"));
    EXPECT_EQ(Args{}.required("bucket").error().exit, 2);
    EXPECT_EQ(one("bucket", "tm").required("bucket").value(), "tm");
}

TEST(AgentWire, JsonIsCompactSortedAndKeepsSlashes) {
    EXPECT_EQ(JSON::string(Json{{"z", 1}, {"a", {{"y", "a/b"}, {"b", true}}}}),
              R"({"a":{"b":true,"y":"a/b"},"z":1})");
    EXPECT_EQ(JSON::string(AgentError::usage("bad request").json()),
              R"({"error":{"code":"usage","message":"bad request"},"ok":false})");
    // The byte FF can never occur in UTF-8, so the writer puts U+FFFD in its place, the bytes EF
    // BF BD, and keeps the rest of the text.
    EXPECT_EQ(JSON::string(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
    EXPECT_EQ(AgentError::exitFor("usage"), 2);
    EXPECT_EQ(AgentError::exitFor("not_found"), 3);
    EXPECT_EQ(AgentError::exitFor("app_unavailable"), 4);
    EXPECT_EQ(AgentError::exitFor("weird"), 1);
}

// None means the start is left to the application. The first word decides: a leading "--json" or
// "-psn_0_12345" is not a command, even with "status" after it. "selftest" is left alone too,
// while another unknown word such as "Status" is a usage error with exit status 2.
TEST(AgentCLI, ModeDecision) {
    Capture c;
    EXPECT_EQ(c.run({}), std::nullopt);
    for (const char* first : {"-psn_0_12345", "-NSDocumentRevisionsDebugMode", "--json", "--selftest",
                              "selftest"}) {
        EXPECT_EQ(c.run({first, "status"}), std::nullopt) << first;
    }
    EXPECT_TRUE(c.sent.empty());
}

TEST(AgentCLI, VersionLine) {
    using Keys = std::map<std::string, std::string, std::less<>>;
    // Without a version entry in the bundle information the line falls back to "dev", in the plain
    // and the JSON form alike.
    const brantel_platform::MapBundleInfo none(Keys{});
    const brantel_platform::MapBundleInfo named(Keys{{"CFBundleShortVersionString", "2.3"}});
    EXPECT_EQ(AgentCLI::versionLine(none, false), "brantel dev");
    EXPECT_EQ(AgentCLI::versionLine(none, true), R"({"version":"dev"})");
    EXPECT_EQ(AgentCLI::versionLine(named, true), R"({"version":"2.3"})");
    EXPECT_EQ(AgentCLI::versionLine(named, false), "brantel 2.3");
}

TEST(AgentCLI, ErrorsAreUsageAndSendNothing) {
    const std::string example = "brantel budget set brantel-tm --gb 200 --json";
    struct Row {
        std::vector<std::string> words;
        std::string message;
    };
    // Unknown commands are named by at most two words, so "budget x y" reports "budget x". A
    // missing positional is shown as <bucket> and a missing option as --gb, each with the
    // command's example. Names are case-sensitive, hence "Status".
    const std::vector<Row> rows{
        {{"budget"}, "unknown command \"budget\". Run `brantel help`"},
        {{"budget", "x", "y"}, "unknown command \"budget x\". Run `brantel help`"},
        {{"Status"}, "unknown command \"Status\". Run `brantel help`"},
        {{"verify", "brantel-tm", "--yes"},
         "verify has no option --yes. Run `brantel verify --help`"},
        {{"status", "--limit", "2"}, "status has no option --limit. Run `brantel status --help`"},
        {{"budget", "set", "brantel-tm", "--gb"}, "--gb needs a value"},
        {{"budget", "set", "brantel-tm"}, "missing --gb. Example: " + example},
        {{"budget", "set", "--gb", "5"}, "missing <bucket>. Example: " + example},
        {{"budget", "get", "a", "b"}, "unexpected \"b\". Run `brantel budget get --help`"},
        {{"status", "-x", "--no-launch"}, "unexpected \"-x\". Run `brantel status --help`"},
    };
    for (const auto& row : rows) {
        for (bool json : {false, true}) {
            Capture c;
            auto words = row.words;
            // For the row ending in "--gb" this yields "--gb --json", and the expected message is
            // still that --gb needs a value: --json is taken as the output switch, not as the
            // budget.
            if (json) words.push_back("--json");
            EXPECT_EQ(c.run(words), 2);
            EXPECT_TRUE(c.sent.empty());
            // With --json the error is the reply, so it goes to standard output and standard error
            // stays empty; without it the two are swapped.
            if (json) {
                EXPECT_EQ(Capture::read(c.out),
                          JSON::string(AgentError::usage(row.message).json()) + "\n");
                EXPECT_EQ(Capture::read(c.err), "");
            } else {
                EXPECT_EQ(Capture::read(c.err), "brantel: " + row.message + "\n");
                EXPECT_EQ(Capture::read(c.out), "");
            }
        }
    }
}

TEST(AgentCLI, HelpAnywhereSendsNothing) {
    // Help wins over parsing errors: "budget get" has no --gb option, yet "--gb -h" prints the
    // help and exits 0.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"budget", "get", "--help"},
          std::vector<std::string>{"budget", "get", "brantel-tm", "-h"},
          std::vector<std::string>{"budget", "get", "--gb", "-h"}}) {
        Capture c;
        EXPECT_EQ(c.run(words), 0);
        EXPECT_TRUE(c.sent.empty());
        EXPECT_EQ(Capture::read(c.out),
                  AgentCLI::usage(*AgentCommands::named("budget get")) + "\n");
    }
}

TEST(AgentCLI, HelpTexts) {
    EXPECT_EQ(AgentCLI::usage(*AgentCommands::named("budget set")),
              "Set a destination's storage budget.\n"
              "\n"
              "  brantel budget set <bucket> --gb <integer>\n"
              "\n"
              "  bucket        the destination's bucket\n"
              "  --gb          the storage budget in whole GB; 0 removes the budget\n"
              "\n"
              "Example: brantel budget set brantel-tm --gb 200 --json");
    // The table row has no "yes" parameter. The option shows up in the help of this command, the
    // one marked destructive, and "verify --yes" is refused above.
    EXPECT_EQ(AgentCLI::usage(*AgentCommands::named("destination remove")),
              "Remove a destination from the daemon.\n"
              "\n"
              "  brantel destination remove <bucket> [--yes]\n"
              "\n"
              "  bucket        the destination's bucket\n"
              "  --yes         do it. Without --yes it only shows what it would change\n"
              "\n"
              "Example: brantel destination remove brantel-tm --yes --json");
    const std::string list = AgentCLI::usage(*AgentCommands::named("destinations list"));
    EXPECT_NE(list.find("\n  brantel destinations list [--limit <integer>] [--offset <integer>]\n"),
              std::string::npos);
    EXPECT_EQ(AgentCLI::usage(*AgentCommands::named("status")),
              "Whether the daemon answers, the phase, and counts.\n\n  brantel status\n\n"
              "Example: brantel status --json");

    // "budget" alone is no complete command, so the general help is printed instead of an error.
    Capture general;
    EXPECT_EQ(general.run({"help", "budget"}), 0);
    EXPECT_EQ(Capture::read(general.out), AgentCLI::generalHelp() + "\n");
    // Summaries line up two spaces after the longest name: "destination remove" has 18 characters,
    // so "status" with 6 is followed by 14 spaces. A longer command name would shift both expected
    // texts.
    EXPECT_NE(AgentCLI::generalHelp().find("\n  destination remove  Remove a destination from the daemon.\n"),
              std::string::npos);
    EXPECT_NE(AgentCLI::generalHelp().find("\n  status              Whether"), std::string::npos);

    Capture topic;
    EXPECT_EQ(topic.run({"help", "budget", "set"}), 0);
    EXPECT_EQ(Capture::read(topic.out), AgentCLI::usage(*AgentCommands::named("budget set")) + "\n");

    // With --json the topic is ignored and the schemas of all seven commands are printed.
    Capture schemas;
    EXPECT_EQ(schemas.run({"help", "budget", "set", "--json"}), 0);
    const Json doc = Json::parse(Capture::read(schemas.out));
    ASSERT_EQ(doc["commands"].size(), 7u);
    // Index 6 is the last table row. Its "yes" appears among the properties but not in "required",
    // since leaving it out is a valid request that just shows the change.
    const Json& remove = doc["commands"][6];
    EXPECT_EQ(remove["name"], "destination remove");
    EXPECT_EQ(remove["inputSchema"]["required"], Json::array({"bucket"}));
    EXPECT_EQ(remove["inputSchema"]["properties"]["yes"]["type"], "boolean");
    // A command without required parameters must still carry an empty array, not null or a missing
    // member.
    EXPECT_EQ(doc["commands"][0]["inputSchema"]["required"], Json::array());
    EXPECT_EQ(doc["commands"][3]["description"],
              "Set a destination's storage budget. Example: brantel budget set brantel-tm --gb 200 --json");
}

TEST(AgentCLI, RequestsAndReplies) {
    Capture c;
    c.reply = R"({"ok":true,"result":{"removed":false}})";
    // The two client switches stay out of the request: --no-launch becomes the launch flag and
    // --json selects the output, which is the bare "result" member. The --yes flag has no value,
    // so it travels as the text "true".
    EXPECT_EQ(c.run({"destination", "remove", "brantel-tm", "--yes", "--no-launch", "--json"}), 0);
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_EQ(c.sent[0].first,
              R"({"args":{"bucket":"brantel-tm","yes":"true"},"command":"destination remove"})");
    EXPECT_FALSE(c.sent[0].second);
    EXPECT_EQ(Capture::read(c.out), "{\"removed\":false}\n");

    // A later value replaces an earlier one; an option may name a positional parameter.
    Capture later;
    // The positional "b" replaces the "a" given by name, and the second --gb takes "--x" as its
    // value although it looks like an option. The client does not check that it is a number; the
    // text is sent as it stands.
    EXPECT_EQ(later.run({"budget", "set", "--bucket", "a", "b", "--gb", "1", "--gb", "--x"}), 0);
    EXPECT_EQ(later.sent[0].first, R"({"args":{"bucket":"b","gb":"--x"},"command":"budget set"})");
    EXPECT_TRUE(later.sent[0].second);

    struct Row {
        std::string reply;
        int exit;
        std::string err;
    };
    // An empty reply and valid JSON that is not an object both count as no answer. Otherwise the
    // exit status follows the error code, with 1 for a code the client does not know, and a
    // failure without an error object still gets a message.
    for (const Row& row : std::vector<Row>{
             {"", 1, "brantel: the app sent no answer\n"},
             {"[1]", 1, "brantel: the app sent no answer\n"},
             {R"({"ok":false,"error":{"code":"not_found","message":"no destination"}})", 3,
              "brantel: no destination\n"},
             {R"({"ok":false,"error":{"code":"app_unavailable","message":"starting"}})", 4,
              "brantel: starting\n"},
             {R"({"ok":false,"error":{"code":"other","message":"x"}})", 1, "brantel: x\n"},
             {R"({"ok":false})", 1, "brantel: unknown error\n"},
         }) {
        Capture e;
        e.reply = row.reply;
        EXPECT_EQ(e.run({"status"}), row.exit) << row.reply;
        EXPECT_EQ(Capture::read(e.err), row.err);
    }
}

TEST(AgentCLI, HumanLines) {
    // Members print in alphabetical order, separated by two spaces, with booleans as yes or no.
    // "destinations" is a number here, so it is an ordinary member and not a list.
    EXPECT_EQ(AgentCLI::human(Json::parse(
                  R"({"running":true,"phase":"Up to date","daemon":false,"version":"1.2","destinations":1})")),
              "daemon: no  destinations: 1  phase: Up to date  running: yes  version: 1.2");
    // In a list each row becomes a line and "total" is dropped. The name, bucket and provider
    // members come ahead of the alphabetical rest, which is why provider stands before budgetGb.
    EXPECT_EQ(AgentCLI::human(Json::parse(
                  R"({"destinations":[{"usedGb":1.5,"budgetGb":214.7483648,"connected":true,"provider":"r2","bucket":"tm"}],"total":1})")),
              "bucket: tm  provider: r2  budgetGb: 214.7483648  connected: yes  usedGb: 1.5");
    EXPECT_EQ(AgentCLI::human(Json::parse(R"({"destinations":[],"total":0})")), "(none)");
    EXPECT_EQ(AgentCLI::human(Json::parse(R"({"budgetGb":null,"name":"n"})")), "name: n  budgetGb: null");
    EXPECT_EQ(AgentCLI::human(Json("text")), "text");
}

// ---- The Model Context Protocol server ----

struct Transport {
    std::vector<std::string> sent;
    // Holds a result, not a plain string, so a test can also make the transport itself fail.
    AgentResult<std::string> reply = std::string(R"({"ok":true,"result":{"a":1}})");
    AgentMCP::Send send() {
        return [this](const std::string& request, bool launch) -> AgentResult<std::string> {
            EXPECT_TRUE(launch);
            sent.push_back(request);
            return reply;
        };
    }
};

TEST(AgentMCP, RawLines) {
    Transport t;
    // Nine lines go in and five answers come out. The notification without an id, the blank line,
    // the text that is not JSON and the array get no answer, and none of them ends the loop.
    std::istringstream in(
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "\n"
        "not json\n"
        "[1,2]\n"
        "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"resources/list\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"ping\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":5}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\"}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":3}\n");
    std::FILE* out = std::tmpfile();
    AgentMCP::serve(in, out, t.send());
    const std::string text = Capture::read(out);
    std::fclose(out);
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string l; std::getline(split, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0],
              R"({"error":{"code":-32601,"message":"unknown method resources/list"},"id":7,"jsonrpc":"2.0"})");
    EXPECT_EQ(lines[1], R"({"id":"a","jsonrpc":"2.0","result":{}})");
    const Json init = Json::parse(lines[2]);
    // A protocol version that is not text, here the number 5, is answered with the server's own
    // default; the text version in the next request is echoed back.
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "brantel"}, {"version", "1.0"}}));
    EXPECT_EQ(init["result"]["capabilities"], Json({{"tools", Json::object()}}));
    EXPECT_EQ(Json::parse(lines[3])["result"]["protocolVersion"], "2024-11-05");
    // A request with an id but no method is still answered, as an unknown method with an empty
    // name.
    EXPECT_EQ(lines[4], R"({"error":{"code":-32601,"message":"unknown method "},"id":3,"jsonrpc":"2.0"})");
    EXPECT_TRUE(t.sent.empty());
}

TEST(AgentMCP, ToolsAndCalls) {
    Transport t;
    // The answer is optional because notifications get none; these requests carry an id, so it can
    // be dereferenced.
    const Json list = Json::parse(*AgentMCP::answer(R"({"id":1,"method":"tools/list"})", t.send()));
    const Json& tools = list["result"]["tools"];
    ASSERT_EQ(tools.size(), 7u);
    // Tool names are command names with underscores for spaces; a call turns them back before the
    // table lookup.
    EXPECT_EQ(tools[1]["name"], "destinations_list");
    EXPECT_EQ(tools[6]["name"], "destination_remove");
    EXPECT_EQ(tools[6]["annotations"], Json({{"destructiveHint", true}, {"readOnlyHint", false}}));
    // The table's own flag names must not leak into the tool; they appear only as the annotation
    // hints.
    for (const auto& tool : tools) {
        EXPECT_FALSE(tool.contains("readOnly"));
        EXPECT_FALSE(tool.contains("destructive"));
    }

    // Returns the "result" member by value, which matters because the parsed document is a
    // temporary that ends with the statement.
    auto call = [&](const std::string& params) {
        return Json::parse(
            *AgentMCP::answer(R"({"id":2,"method":"tools/call","params":)" + params + "}", t.send()))["result"];
    };
    EXPECT_EQ(call(R"({"name":"budget_set","arguments":{"bucket":"tm","gb":200,"yes":true,"no":false}})"),
              Json::parse(R"({"content":[{"text":"{\"a\":1}","type":"text"}],"isError":false})"));
    // Argument values are turned into text for the socket: 200 becomes "200", true becomes "1" and
    // false becomes "0", forms the typed readers accept.
    EXPECT_EQ(t.sent.back(),
              R"({"args":{"bucket":"tm","gb":"200","no":"0","yes":"1"},"command":"budget set"})");

    t.sent.clear();
    // "budget_sets" becomes "budget sets", matches no row and is refused before anything is sent.
    const Json unknown = call(R"({"name":"budget_sets"})");
    EXPECT_TRUE(unknown["isError"].get<bool>());
    EXPECT_EQ(unknown["content"][0]["text"],
              R"({"error":{"code":"usage","message":"unknown tool budget sets"},"ok":false})");
    EXPECT_TRUE(t.sent.empty());

    // Three kinds of failure differ in the text: an error reply gives its inner error object, an
    // unreadable reply gives "{}", and a transport error gives the full error with "ok" false.
    t.reply = std::string(R"({"ok":false,"error":{"code":"not_found","message":"m"}})");
    EXPECT_EQ(call(R"({"name":"status"})")["content"][0]["text"], R"({"code":"not_found","message":"m"})");
    t.reply = std::string("garbage");
    EXPECT_EQ(call(R"({"name":"status"})")["content"][0]["text"], "{}");
    t.reply = brantel_engine::Err{AgentError::unavailable("not running")};
    const Json down = call(R"({"name":"status"})");
    EXPECT_TRUE(down["isError"].get<bool>());
    EXPECT_EQ(down["content"][0]["text"],
              R"({"error":{"code":"app_unavailable","message":"not running"},"ok":false})");
}

}  // namespace
