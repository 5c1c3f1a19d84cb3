// The walker's bundle facts, the question checks and documents, and the tools route's reading
// of request bodies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/index/bundle_index.hpp"
#include "daemon/index/bundles.hpp"
#include "daemon/index/path_checks.hpp"
#include "daemon/index/tests/index_test_support.hpp"
#include "daemon/index/verbs.hpp"
#include "daemon/control/tools_routes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brantel_daemon::index;
using brantel_daemon::control::RouteAnswer;
using brantel_daemon::control::ToolSurface;
using brantel_index_test::TempDir;

// Creates missing parent directories and replaces any earlier content, so a test can call it again
// on the same path. The stream is a temporary, so it is flushed and closed before the function
// returns and the next read sees the whole text. A failed open goes unreported here.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(FindBundles, DepthAndNames) {
    TempDir t;
    const fs::path v = t.path() / "volumes";
    fs::create_directories(v / "a/b/c/d/Deep5.sparsebundle/bands");
    // One level too deep: Deep5 is the fifth component below v and is expected, while this one is
    // the sixth and must be left out.
    fs::create_directories(v / "a/b/c/d/e/Deep6.sparsebundle");
    fs::create_directories(v / ".sparsebundle");
    // Nested lies only three levels down, within the depth limit, so its absence from the result
    // shows that the search does not descend into a bundle it has found.
    fs::create_directories(v / "Top.sparsebundle/inner/Nested.sparsebundle");
    fs::create_directories(v / "x.sparsebundles");
    const auto found = walker::sorted_bundles(v);
    // The vector comparison checks order as well as membership. "Top" comes before "a" because
    // uppercase letters compare lower than lowercase ones.
    EXPECT_EQ(found,
              (std::vector<fs::path>{v / "Top.sparsebundle", v / "a/b/c/d/Deep5.sparsebundle"}));
    EXPECT_EQ(walker::bundle_of_key("tm/m/Mac.sparsebundle/bands/1f"), "Mac.sparsebundle");
    // A component that is nothing but the suffix has no bundle name, so the answer is an empty
    // string, just as the search above passes over such a directory.
    EXPECT_EQ(walker::bundle_of_key("tm/m/.sparsebundle/bands/1f"), "");
}

TEST(BundleFacts, BandSizeTexts) {
    TempDir t;
    // Blanks and a plus sign around the digits are accepted, a minus sign is not. Zero and 1000
    // parse but fail the plausibility check, which has its own message. The 23-digit value does
    // not fit in 64 bits and is reported like text that is no number.
    const struct {
        std::string plist;
        std::string error;  // empty: accepted as 8388608
    } cases[] = {
        {"<key>band-size</key>\n<integer>8388608</integer>", ""},
        {"<key>band-size</key><integer> +8388608 </integer>", ""},
        {"<key>band-size</key><integer>0</integer>", "implausible band-size 0"},
        {"<key>band-size</key><integer>1000</integer>", "implausible band-size 1000"},
        {"<key>band-size</key><integer>-8388608</integer>", "band-size is not a number"},
        {"<key>band-size</key><integer>8 MiB</integer>", "band-size is not a number"},
        {"<key>band-size</key><integer>+</integer>", "band-size is not a number"},
        {"<key>band-size</key><integer>99999999999999999999999</integer>",
         "band-size is not a number"},
        {"<key>band-size</key><string>8</string>", "band-size value missing"},
        {"<key>size</key>", "Info.plist carries no band-size"},
    };
    for (const auto& c : cases) {
        // Every case overwrites the same Info.plist, so the read below has to pick up the new text
        // on each round.
        write_text(t.path() / "B.sparsebundle/Info.plist", c.plist);
        const auto got = walker::read_band_size(t.path() / "B.sparsebundle");
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << c.plist;
            EXPECT_EQ(*got, 8388608u);
        } else {
            ASSERT_FALSE(got.ok()) << c.plist;
            EXPECT_EQ(got.error(), walker::IndexError::message(c.error));
        }
    }
    EXPECT_FALSE(walker::read_band_size(t.path() / "None.sparsebundle").ok());
    // A FIFO in place of Info.plist is refused at once, not waited on.
    fs::create_directories(t.path() / "F.sparsebundle");
    // The ASSERT matters: if the FIFO were not created, the next expectation would pass merely
    // because Info.plist is absent. A plain blocking open of a FIFO with no writer would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo((t.path() / "F.sparsebundle/Info.plist").c_str(), 0600), 0);
    EXPECT_FALSE(walker::read_band_size(t.path() / "F.sparsebundle").ok());
}

TEST(BundleFacts, TokenMeansEncrypted) {
    TempDir t;
    const fs::path b = t.path() / "B.sparsebundle";
    fs::create_directories(b);
    EXPECT_TRUE(walker::refuse_encrypted_image(b).ok());
    // A token of zero bytes is treated like no token at all; a single byte, written next, is
    // enough for refusal.
    write_text(b / "token", "");
    EXPECT_TRUE(walker::refuse_encrypted_image(b).ok());
    write_text(b / "token", "k");
    auto r = walker::refuse_encrypted_image(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, walker::IndexError::Kind::UnsupportedVolume);
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    // The text after the colon is left unchecked.
    EXPECT_EQ(r.error().detail.rfind("the bundle carries a token file of 1 bytes: ", 0), 0u);
    // The file has to go first, since a directory cannot be created under a name that a regular
    // file holds.
    fs::remove(b / "token");
    fs::create_directories(b / "token");
    r = walker::refuse_encrypted_image(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error().detail.rfind("the bundle carries an entry named token that is a directory: ", 0),
        0u);
    fs::remove(b / "token");
    // The link's target is never created, so the entry exists but its size cannot be read. That
    // must end in a refusal and not be mistaken for a missing token.
    fs::create_symlink(b / "missing", b / "token");
    r = walker::refuse_encrypted_image(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail.rfind(
                  "the bundle carries an entry named token whose length could not be read (", 0),
              0u);
}

TEST(BundleFacts, ApfsSignatures) {
    std::vector<std::uint8_t> head(8192, 0);
    EXPECT_FALSE(walker::carries_apfs_container(head));
    // The four bytes land at 4128 to 4131, offset 32 of the second 4096-byte block. The shortened
    // span below ends at 4136, so it still holds the signature and is turned down only because its
    // second block is incomplete.
    std::copy_n("NXSB", 4, head.begin() + 4096 + 32);
    EXPECT_TRUE(walker::carries_apfs_container(head));
    // Only a whole later block counts.
    EXPECT_FALSE(walker::carries_apfs_container(std::span(head).first(4096 + 40)));
    std::vector<std::uint8_t> guid(100, 0);
    const std::string lower = "7c3457ef-0000-11aa-aa11-00306543ecac";
    // Offset 50 shows that the text is found without any alignment; its 36 characters end at 86,
    // inside the 100-byte buffer.
    std::copy(lower.begin(), lower.end(), guid.begin() + 50);
    EXPECT_TRUE(walker::carries_apfs_container(guid));
    // With 35 bytes the input is one shorter than the text searched for, a length at which an
    // unsigned "size minus 36" would wrap around.
    EXPECT_FALSE(walker::carries_apfs_container(std::span(guid).first(35)));
}

TEST(PathChecks, Defects) {
    // A missing defect means the path is acceptable. A `..` is refused wherever it stands, even in
    // "a/../b", which would resolve inside the tree. A single `.` is refused at the front but
    // tolerated later on, as are doubled slashes.
    const struct {
        std::string path;
        std::optional<std::string> defect;
    } cases[] = {
        {"", "empty path"},
        {"  \t", "empty path"},
        {"/etc/hosts", R"(absolute path "/etc/hosts" escapes the volumes tree)"},
        {"a/../b", R"(component `..` in "a/../b" escapes the volumes tree)"},
        {"..", R"(component `..` in ".." escapes the volumes tree)"},
        {"./a", R"(component `.` in "./a" is not a file path)"},
        {"a//b/./c", std::nullopt},
        {"a/.", std::nullopt},
        {"2024-01-01-000000/Macintosh HD/x\"y", std::nullopt},
        {"q\"/..", R"(component `..` in "q\"/.." escapes the volumes tree)"},
    };
    for (const auto& c : cases) EXPECT_EQ(verbs::preview_path_defect(c.path), c.defect) << c.path;
}

TEST(PathChecks, ContainmentComparesComponents) {
    EXPECT_TRUE(verbs::contained_in("/d/volumes", "/d/volumes"));
    EXPECT_TRUE(verbs::contained_in("/d/volumes", "/d/volumes/a/b"));
    // Iterating a path with a trailing slash yields an empty last component, which must not count
    // as a mismatch against "a".
    EXPECT_TRUE(verbs::contained_in("/d/volumes/", "/d/volumes/a"));
    // A plain string prefix test would accept this one, because "/d/volumes2" begins with
    // "/d/volumes".
    EXPECT_FALSE(verbs::contained_in("/d/volumes", "/d/volumes2/a"));
    // Here the root has more components than the path, so the comparison must stop at the shorter
    // one and answer no.
    EXPECT_FALSE(verbs::contained_in("/d/volumes", "/d"));
    EXPECT_FALSE(verbs::contained_in("/d/volumes", "/e/volumes"));
}

TEST(Verbs, ParseRefusals) {
    // The OpenInTimeMachine row with a blank snapshot also has an absolute path; the expected text
    // shows that the snapshot is checked first and that only the first refusal is reported.
    const struct {
        verbs::Request request;
        std::optional<std::string> refusal;
    } cases[] = {
        {{verbs::ListSnapshots{}}, std::nullopt},
        {{verbs::SearchFiles{"   "}}, "empty_argument: terms"},
        {{verbs::FileVersions{""}}, "empty_argument: name"},
        {{verbs::FileVersions{"a"}}, std::nullopt},
        {{verbs::PreviewText{"/etc/hosts", 5}},
         R"(path_escape: absolute path "/etc/hosts" escapes the volumes tree)"},
        {{verbs::OpenInTimeMachine{" ", "/x"}}, "empty_argument: snapshot"},
        {{verbs::OpenInTimeMachine{"s", "x/../y"}},
         R"(path_escape: component `..` in "x/../y" escapes the volumes tree)"},
    };
    for (const auto& c : cases) {
        const auto r = c.request.parse();
        if (c.refusal) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), *c.refusal);
        } else {
            ASSERT_TRUE(r.ok());
            // Parsing an acceptable request hands back an equal request, with nothing trimmed or
            // rewritten.
            EXPECT_EQ(*r, c.request);
        }
    }
}

TEST(Verbs, DocumentsAndPreviewText) {
    // Five bytes become five characters: the letter and the line feed stay, while the carriage
    // return and each byte above 0x7F turn into a replacement character of their own. A valid
    // two-byte UTF-8 letter therefore yields two replacements.
    EXPECT_EQ(verbs::preview_text({0x48, 0x0D, 0x0A, 0xC3, 0xA9}),
              "H\xEF\xBF\xBD\n\xEF\xBF\xBD\xEF\xBF\xBD");
    // The explicit length keeps the NUL inside the string; built from the literal alone it would
    // end after "a".
    EXPECT_EQ(verbs::json_string(std::string("a\0b", 3)), "\"a\\u0000b\"");
    // The control character U+0085 is escaped although it is valid UTF-8, while the slash and the
    // accented letter pass through unchanged.
    EXPECT_EQ(verbs::json_string("\xC2\x85/\xC3\xA9\t\""), "\"\\u0085/\xC3\xA9\\t\\\"\"");
    // Name comes before path in this initializer, whereas the JSON row prints path first. The
    // final true has no counterpart in the row.
    store::SearchHit hit{"2024-01-01-000000", "n", "p/n", 3, -1, true};
    EXPECT_EQ(
        verbs::answer_json({verbs::answer_kind::Versions{{hit}, true}}),
        R"({"answer":"versions","truncated":true,"rows":[{"snapshot":"2024-01-01-000000","path":"p/n","name":"n","size":3,"mtime":-1}]})");
    EXPECT_EQ(verbs::answer_json({verbs::answer_kind::Hits{}}), R"({"answer":"hits","rows":[]})");
    // Unsupported and Refused both go out as "refused", so a client can tell them apart only by
    // the detail text.
    EXPECT_EQ(verbs::answer_json({verbs::answer_kind::Unsupported{"no"}}),
              R"({"answer":"refused","detail":"no"})");
    EXPECT_EQ(verbs::answer_json(
                  {verbs::answer_kind::Refused{verbs::VerbRefusal::empty_argument("name")}}),
              R"({"answer":"refused","detail":"empty_argument: name"})");
}

// A store with `n` versions of one name and a live file of ten bytes.
struct StoreRig {
    // Declared before the surface so that it is destroyed after it: the directory must outlive the
    // store that was opened inside it.
    TempDir t;
    ToolSurface surface;
    explicit StoreRig(int n) {
        auto db = store::IndexStore::open(t.path() / "index.sqlite3").value();
        for (int i = 0; i < n; ++i) {
            // Zero padding to six digits keeps the snapshot names distinct and in numeric order as
            // text, from 000000 up to 000200 when n is 201.
            const std::string snap = fmt::format("2024-01-01-{:06d}", i);
            EXPECT_TRUE(db.begin().ok());
            EXPECT_TRUE(db.write_snapshot_row(snap, i).ok());
            // The path is the same in each snapshot, which is what turns n snapshots into n
            // versions of one name.
            const walker::CatalogEntry e{"f.txt", "d/f.txt", 1, 2, 10, 2};
            EXPECT_TRUE(db.write_entries(snap, std::span(&e, 1)).ok());
            EXPECT_TRUE(db.commit().ok());
        }
        // Requests name this file as "m/ten.txt", relative to the volumes directory passed to
        // open_read_only below.
        write_text(t.path() / "volumes/m/ten.txt", "0123456789");
        surface.attach(
            store::IndexStore::open_read_only(t.path() / "index.sqlite3", t.path() / "volumes")
                .value());
    }
    RouteAnswer ask(const std::string& body) {
        return brantel_daemon::control::tools_route(surface, body);
    }
};

TEST(Verbs, VersionsAreCutAtTwoHundred) {
    // 200 fills the limit exactly and must not be marked as truncated; 201 returns the same number
    // of rows but has to report the one left out.
    for (const int n : {200, 201}) {
        StoreRig rig(n);
        const auto a = rig.ask(R"({"verb":"file_versions","name":"f.txt"})");
        const auto doc = nlohmann::json::parse(a.body);
        EXPECT_EQ(doc["rows"].size(), 200u);
        EXPECT_EQ(doc["truncated"], n == 201);
    }
}

TEST(ToolsRoute, BodiesAndLimits) {
    StoreRig rig(1);
    // Malformed bodies and unknown verbs give 400, refused arguments 422, and a missing file still
    // 200 with its own answer. For max_bytes, the text "+9" counts as 9, while -5, 1.5 and " 5"
    // are ignored and all ten bytes come back. Zero is honoured and yields empty text that is not
    // marked as truncated.
    const struct {
        std::string body;
        int status;
        std::string answer;  // the whole body, or empty to skip
    } cases[] = {
        {"not json", 400, std::string(brantel_daemon::control::kBadToolRequest)},
        {"[1]", 400, std::string(brantel_daemon::control::kBadToolRequest)},
        {R"({"verb":7})", 400, std::string(brantel_daemon::control::kBadToolRequest)},
        {R"({"verb":"List_Snapshots"})", 400,
         R"({"error":"unknown_verb","detail":"unknown verb \"List_Snapshots\": the surface answers exactly list_snapshots, search_files, file_versions, preview_text, open_in_time_machine"})"},
        {R"({"verb":"search_files"})", 422,
         R"({"error":"refused","detail":"empty_argument: terms"})"},
        {R"({"verb":"preview_text","path":"m/ten.txt","max_bytes":10})", 200,
         R"({"answer":"preview","bytes":10,"truncated":false,"text":"0123456789"})"},
        {R"({"verb":"preview_text","path":"m/ten.txt","max_bytes":"+9"})", 200,
         R"({"answer":"preview","bytes":9,"truncated":true,"text":"012345678"})"},
        {R"({"verb":"preview_text","path":"m/ten.txt","max_bytes":0})", 200,
         R"({"answer":"preview","bytes":0,"truncated":false,"text":""})"},
        {R"({"verb":"preview_text","path":"m/ten.txt","max_bytes":-5})", 200,
         R"({"answer":"preview","bytes":10,"truncated":false,"text":"0123456789"})"},
        {R"({"verb":"preview_text","path":"m/ten.txt","max_bytes":1.5})", 200,
         R"({"answer":"preview","bytes":10,"truncated":false,"text":"0123456789"})"},
        {R"({"verb":"preview_text","path":"m/ten.txt","max_bytes":" 5"})", 200,
         R"({"answer":"preview","bytes":10,"truncated":false,"text":"0123456789"})"},
        {R"({"verb":"preview_text","path":"m/missing.txt"})", 200, R"({"answer":"not_found"})"},
        {R"({"verb":"open_in_time_machine","snapshot":"2024-01-01-000000","path":"d/f.txt"})", 200,
         R"({"answer":"open_time_machine","snapshot":"2024-01-01-000000","path":"d/f.txt","moment":0})"},
    };
    for (const auto& c : cases) {
        const auto a = rig.ask(c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(a.body, c.answer) << c.body;
        }
    }
    // Refusals come before the store check.
    ToolSurface empty;
    EXPECT_EQ(brantel_daemon::control::tools_route(empty, R"({"verb":"search_files","terms":" "})")
                  .status,
              422);
    // This verb has no argument that could be refused, so the request gets as far as the missing
    // store and ends in 503 instead of 422.
    EXPECT_EQ(brantel_daemon::control::tools_route(empty, R"({"verb":"list_snapshots"})"),
              (RouteAnswer{503, std::string(brantel_daemon::control::kIndexUnavailable)}));
}

TEST(ToolsRoute, RefreshWithoutBundles) {
    TempDir t;
    ToolSurface s;
    // The directory is empty, so there is no bundle to index and the route answers 503.
    const auto a = brantel_daemon::control::index_refresh_route({t.path(), nullptr}, s);
    EXPECT_EQ(a, (RouteAnswer{503, std::string(brantel_daemon::control::kNoBacking)}));
    // Pinning the lengths catches an accidental edit of these fixed bodies, though a rewording of
    // equal length would still pass.
    EXPECT_EQ(brantel_daemon::control::kNoBacking.size(), 99u);
    EXPECT_EQ(brantel_daemon::control::kBadToolRequest.size(), 73u);
    EXPECT_EQ(brantel_daemon::control::kIndexUnavailable.size(), 70u);
}

}  // namespace
