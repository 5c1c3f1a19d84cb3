// Reading tool answers tolerantly and writing tool requests.
#include "app/kit/tool_wire.hpp"

#include <gtest/gtest.h>

namespace BrantelKit::ControlWire {
namespace {

using Kind = ToolAnswer::Kind;

// Compares the dumped text, so an extra key, a missing key or a changed key order fails, not just
// a wrong value.
TEST(ToolWire, RequestsWriteOnlyTheirKeys) {
    struct Case {
        ToolRequest request;
        const char* json;
    };
    const std::vector<Case> cases = {
        {ToolRequest::searchFiles("tax 2023"), R"({"verb":"search_files","terms":"tax 2023"})"},
        {ToolRequest::fileVersions("a.txt"), R"({"verb":"file_versions","name":"a.txt"})"},
        {ToolRequest::previewText("/x", 4096),
         R"({"verb":"preview_text","path":"/x","max_bytes":4096})"},
        {ToolRequest::openInTimeMachine("s", "/p"),
         R"({"verb":"open_in_time_machine","snapshot":"s","path":"/p"})"},
        {ToolRequest::listSnapshots(), R"({"verb":"list_snapshots"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.request.toJson().dump(), c.json);
    // The list is compared in its own order, which differs from the order of the cases above.
    EXPECT_EQ(ToolRequest::verbNames(),
              (std::vector<std::string>{"list_snapshots", "search_files", "file_versions",
                                        "preview_text", "open_in_time_machine"}));
}

// Covers each kind of answer except openTimeMachine, which has its own test, and shows which
// defects are absorbed instead of failing the decode.
TEST(ToolWire, AnswersReadTolerantly) {
    const std::string good1 = R"({"snapshot":"s","path":"/a","name":"a","size":1,"mtime":2})";
    // Fits despite its oddities: 3.0 is a whole number and reads as 3, and the unknown key "x" is
    // ignored.
    const std::string good2 =
        R"({"snapshot":"s","path":"/b","name":"b","size":3.0,"mtime":4,"x":1})";

    // Five rows go in and two come out. /c has no size, /d has the fractional size 3.5 and /e has
    // its size as text, so each is dropped, while /a and /b keep their order.
    auto hits = ToolAnswer::decode(
        R"({"answer":"hits","rows":[)" + good1 +
        R"(,{"snapshot":"s","path":"/c","name":"c","mtime":1},)" +
        R"({"snapshot":"s","path":"/d","name":"d","size":3.5,"mtime":1},)" +
        R"({"snapshot":"s","path":"/e","name":"e","size":"3","mtime":1},)" + good2 + "]}");
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hits->kind, Kind::hits);
    ASSERT_EQ(hits->fileRows.size(), 2u);
    EXPECT_EQ(hits->fileRows[0].id(), "s|/a");
    EXPECT_EQ(hits->fileRows[1].size, 3);

    auto versions =
        ToolAnswer::decode(R"({"answer":"versions","truncated":true,"rows":[)" + good1 + "]}");
    ASSERT_TRUE(versions.ok());
    EXPECT_EQ(versions->kind, Kind::versions);
    // The truncated flag is read for every kind of answer, not just for previews.
    EXPECT_EQ(versions->previewTruncated, true);
    EXPECT_EQ(versions->fileRows.size(), 1u);

    // A missing "rows" list gives an empty result, not an error.
    auto snapshots = ToolAnswer::decode(R"({"answer":"snapshots"})");
    ASSERT_TRUE(snapshots.ok());
    EXPECT_EQ(snapshots->kind, Kind::snapshots);
    EXPECT_TRUE(snapshots->snapshotRows.empty());

    // The row here is well formed, yet it must be ignored because a preview carries no rows.
    auto preview = ToolAnswer::decode(
        R"({"answer":"preview","bytes":3,"truncated":false,"text":"abc","rows":[)" + good1 + "]}");
    ASSERT_TRUE(preview.ok());
    EXPECT_EQ(preview->kind, Kind::preview);
    EXPECT_EQ(preview->previewText, "abc");
    // The flag is optional, so an explicit false is distinct from a flag that was not sent.
    EXPECT_EQ(preview->previewTruncated, false);
    EXPECT_TRUE(preview->fileRows.empty());

    auto refused = ToolAnswer::decode(R"({"answer":"refused","detail":"x"})");
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->kind, Kind::refused);
    EXPECT_EQ(refused->refusalDetail, "x");
    // An answer text that is not recognised decodes successfully as refused, and its detail stays
    // unset because the body has none.
    auto other = ToolAnswer::decode(R"({"answer":"shrug"})");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->kind, Kind::refused);
    EXPECT_EQ(other->refusalDetail, std::nullopt);
    EXPECT_EQ(ToolAnswer::decode(R"({"answer":"not_found"})").value().kind, Kind::notFound);
}

// The moment is cut toward zero, so 12.9 gives 12 and -12.9 gives -12, where rounding down would
// give -13. 1e300 fits no 64-bit integer and reads as 0, as does a missing moment. Without a text
// path there is no target at all, but the decode still succeeds.
TEST(ToolWire, TimeMachineTarget) {
    struct Case {
        const char* body;
        std::optional<TimeMachineTarget> target;
    };
    const std::vector<Case> cases = {
        {R"({"answer":"open_time_machine","snapshot":"s","path":"p","moment":12})",
         TimeMachineTarget{"s", "p", 12}},
        {R"({"answer":"open_time_machine","snapshot":"s","path":"p","moment":12.9})",
         TimeMachineTarget{"s", "p", 12}},
        {R"({"answer":"open_time_machine","snapshot":"s","path":"p","moment":-12.9})",
         TimeMachineTarget{"s", "p", -12}},
        {R"({"answer":"open_time_machine","snapshot":"s","path":"p","moment":1e300})",
         TimeMachineTarget{"s", "p", 0}},
        {R"({"answer":"open_time_machine","snapshot":"s","path":"p"})",
         TimeMachineTarget{"s", "p", 0}},
        {R"({"answer":"open_time_machine","snapshot":"s"})", std::nullopt},
        {R"({"answer":"open_time_machine","snapshot":"s","path":7})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = ToolAnswer::decode(c.body);
        ASSERT_TRUE(a.ok()) << c.body;
        EXPECT_EQ(a->kind, Kind::openTimeMachine);
        EXPECT_EQ(a->target, c.target) << c.body;
    }
}

// A numeric "answer" has no text reading, so {"answer":5} fails with exactly the same error as an
// empty object.
TEST(ToolWire, AnswersWithoutAnAnswerFieldFail) {
    for (const char* body : {R"({"answer":5})", "{}"}) {
        auto a = ToolAnswer::decode(body);
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.error(), ControlError::badResponse(kNoAnswerField));
    }
    // These bodies fail before the field is looked up, either in the parser or because the top
    // level is not an object. Their messages differ, so only the kind is compared outside the
    // first group.
    for (const char* body : {"[]", "\"answer\"", "not json"}) {
        auto a = ToolAnswer::decode(body);
        ASSERT_FALSE(a.ok()) << body;
        EXPECT_EQ(a.error().kind, ControlError::Kind::badResponse);
    }
}

// 12 has both an integer and a double reading, while 12.5 has only the double, so callers can tell
// whole numbers apart by the integer being set.
TEST(ToolWire, FailableValueReadings) {
    auto v = FailableValue::fromJson(Json::parse("12"));
    EXPECT_EQ(v.integer, 12);
    EXPECT_EQ(v.double_, 12.0);
    EXPECT_FALSE(v.string);
    auto f = FailableValue::fromJson(Json::parse("12.5"));
    EXPECT_FALSE(f.integer);
    EXPECT_EQ(f.double_, 12.5);
    auto n = FailableValue::fromJson(Json(nullptr));
    // Null sets no reading, which makes it equal to a default-constructed value, and that in turn
    // is written back as null.
    EXPECT_EQ(n, FailableValue{});
    EXPECT_TRUE(n.toJson().is_null());
    // One nested value holds an object, an array, an integer, a text, a boolean, a null and a
    // double, so the round trip exercises each branch of both conversions. The null must keep its
    // place in the array.
    const Json nested = Json::parse(R"({"a":[1,"x",true,null,{"b":2.5}]})");
    EXPECT_EQ(FailableValue::fromJson(nested).toJson(), nested);
}

}  // namespace
}  // namespace BrantelKit::ControlWire
