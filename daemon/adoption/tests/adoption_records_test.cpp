// The adoption records, the reading rules, the decision function and the routes that need no
// bucket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "daemon/adoption/adoption.hpp"
#include "daemon/adoption/adoption_confirm.hpp"
#include "daemon/adoption/adoption_routes.hpp"
#include "daemon/index/tests/index_test_support.hpp"

namespace {

using namespace brantel_daemon::adoption;
using brantel_index_test::TempDir;

// Creates the parent folders first, so a test can place a file anywhere in an empty temporary
// folder; existing content is replaced.
void put_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A missing file reads as an empty string, so only a comparison with non-empty text also proves
// that the file exists.
std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The lines before the candidates section, shared by the writing and reading tests. The expiry is
// 100 + 1209600 seconds, fourteen days after the detection.
constexpr const char* kHeader =
    "version=1\nnew_id=0123456789abcdef\ndetected_at=100\nprobed_at=110\nexpires_at=1209700\n";

// Pins the marker's bytes on disk, since a marker written before a restart has to be readable
// after it. An empty candidate list still writes both section lines.
TEST(AdoptionRecords, PendingMarkerWritesItsExactFormatAndReadsItBack) {
    TempDir dir;
    PendingMarker m{"0123456789abcdef", {}, 100, 110, 1209700};
    ASSERT_TRUE(m.write(dir.path()).ok());
    EXPECT_EQ(read_all(dir / "adoption/pending.json"),
              std::string(kHeader) + "candidates_begin\ncandidates_end\n");
    // The values are positional: last write, counter, id, used bytes. The written line has another
    // order, id first, so the two candidates leave out opposite optional values to show up a swap.
    // An absent value is written as "none", while zero used bytes stays 0.
    m.candidates = {{std::nullopt, 5, "AAAABBBBCCCCDDDD", 7},
                    {99, std::nullopt, "1111222233334444", 0}};
    ASSERT_TRUE(m.write(dir.path()).ok());
    EXPECT_EQ(read_all(dir / "adoption/pending.json"),
              std::string(kHeader) +
                  "candidates_begin\n"
                  "candidate id=AAAABBBBCCCCDDDD used_bytes=7 last_write_at=none counter=5\n"
                  "candidate id=1111222233334444 used_bytes=0 last_write_at=99 counter=none\n"
                  "candidates_end\n");
    EXPECT_EQ(PendingMarker::load(dir.path()), m);
    ASSERT_NE(m.candidate("1111222233334444"), nullptr);
    EXPECT_EQ(m.candidate("1111222233334444")->last_write_at, 99u);
    // The lookup needs the whole id; the first four digits of a stored one find nothing.
    EXPECT_EQ(m.candidate("1111"), nullptr);
    // Replaced whole: no temporary file is left beside it.
    std::size_t files = 0;
    // Counts every entry in the folder, so a leftover under whatever name would raise the count
    // above one.
    for (const auto& e : fs::directory_iterator(dir / "adoption")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

// Fixes how strict the reader is. One malformed candidate line, or an empty line inside the
// section, makes the whole marker unreadable instead of dropping that candidate. A missing section
// or a missing end line is tolerated.
TEST(AdoptionRecords, PendingMarkerReadingRules) {
    const std::string ok_line = "candidate id=x used_bytes=7 last_write_at=none counter=none\n";
    struct Case {
        const char* name;
        std::string text;
        // Zero and nothing differ here: 0 is a readable marker that offers no history.
        std::optional<std::size_t> candidates;  // nothing: the marker is unreadable
    };
    // The "version 2" case cuts the first ten characters, exactly "version=1" and its line break,
    // and puts its own version line in front.
    const std::string h = kHeader;
    // Some rows differ by one detail. An empty new_id is accepted in the CRLF row, but a marker
    // without that line is not. A leading plus sign is accepted before digits, but not alone.
    // 18446744073709551616 is one more than 64 bits can hold and must be refused, not wrapped to
    // 0.
    const Case cases[] = {
        {"valid", h + "candidates_begin\n" + ok_line + "candidates_end\n", 1},
        {"version 2", "version=2\n" + h.substr(10) + "candidates_begin\ncandidates_end\n", {}},
        {"no section", h, 0},
        {"section left open", h + "candidates_begin\n" + ok_line, 1},
        {"negative used bytes",
         h + "candidates_begin\ncandidate id=x used_bytes=-7 last_write_at=none counter=none\n"
             "candidates_end\n",
         {}},
        {"plus sign",
         h + "candidates_begin\ncandidate id=x used_bytes=+7 last_write_at=+1 counter=2\n"
             "candidates_end\n",
         1},
        {"empty line inside", h + "candidates_begin\n\n" + ok_line + "candidates_end\n", {}},
        {"empty lines outside", "\n" + h + "\ncandidates_begin\n" + ok_line + "candidates_end\n\n",
         1},
        {"missing token",
         h + "candidates_begin\ncandidate id=x used_bytes=7 counter=none\ncandidates_end\n",
         {}},
        {"bad optional",
         h + "candidates_begin\ncandidate id=x used_bytes=7 last_write_at=never "
             "counter=none\ncandidates_end\n",
         {}},
        {"other line inside", h + "candidates_begin\ncandidates id=x\ncandidates_end\n", {}},
        {"second begin ignored",
         h + "candidates_begin\ncandidates_begin\n" + ok_line + "candidates_end\n", 1},
        {"crlf lines",
         "version=1\r\nnew_id=\r\ndetected_at=1\r\nprobed_at=1\r\nexpires_at=2\r\n"
         "candidates_begin\r\n" +
             ok_line.substr(0, ok_line.size() - 1) + "\r\ncandidates_end\r\n",
         1},
        {"no new_id", "version=1\ndetected_at=1\nprobed_at=1\nexpires_at=2\n", {}},
        {"overflowing number",
         "version=1\nnew_id=a\ndetected_at=18446744073709551616\nprobed_at=1\nexpires_at=2\n",
         {}},
        {"lone sign", "version=1\nnew_id=a\ndetected_at=+\nprobed_at=1\nexpires_at=2\n", {}},
    };
    for (const auto& c : cases) {
        auto m = PendingMarker::parse(c.text);
        // Stops at the first mismatch, because the comparison below dereferences the expected
        // count and may do so only when both sides hold a value.
        ASSERT_EQ(m.has_value(), c.candidates.has_value()) << c.name;
        if (m) {
            EXPECT_EQ(m->candidates.size(), *c.candidates) << c.name;
        }
    }
    auto m = PendingMarker::parse(h + "candidates_begin\n" + ok_line + "candidates_end\n");
    ASSERT_TRUE(m);
    // "none" for the last write and the counter reads back as an absent value, not as zero.
    EXPECT_EQ(m->candidates[0], (CandidateReading{std::nullopt, std::nullopt, "x", 7}));
}

// The binding record is read more leniently than the pending marker: it needs no version line and
// accepts an empty machine_id. A missing bound_prefix or a number that does not parse still makes
// it unreadable.
TEST(AdoptionRecords, BindingRecord) {
    TempDir dir;
    EXPECT_FALSE(BindingRecord::load(dir.path()));
    // Unbinding can therefore be repeated without turning into an error.
    EXPECT_TRUE(BindingRecord::remove(dir.path()).ok());  // missing is success
    const BindingRecord b{"0123456789abcdef", "tm/fedcba9876543210", 1700000000};
    ASSERT_TRUE(b.write(dir.path()).ok());
    EXPECT_EQ(read_all(dir / "adoption/binding.json"),
              "version=1\nmachine_id=0123456789abcdef\nbound_prefix=tm/fedcba9876543210\n"
              "adopted_at=1700000000\n");
    EXPECT_EQ(BindingRecord::load(dir.path()), b);
    EXPECT_EQ(BindingRecord::parse("machine_id=\nbound_prefix= tm/x \nadopted_at=3\n"),
              (BindingRecord{"", "tm/x", 3}));  // no version line, values trimmed
    EXPECT_FALSE(BindingRecord::parse("machine_id=a\nbound_prefix=b\nadopted_at=x\n"));
    EXPECT_FALSE(BindingRecord::parse("machine_id=a\nadopted_at=1\n"));
    ASSERT_TRUE(BindingRecord::remove(dir.path()).ok());
    EXPECT_FALSE(fs::exists(dir / "adoption/binding.json"));
}

// The records decide which history this Mac serves, so a failed write must be reported and must
// leave the earlier content whole.
TEST(AdoptionRecords, DurableWriteReportsFailuresAndLeavesTheOldContent) {
    TempDir dir;
    // Neither "a" nor "a/b" exists yet; the first write has to create both.
    const fs::path target = dir / "a/b/c.txt";
    ASSERT_TRUE(write_durable(target, "first\n").ok());
    ASSERT_TRUE(write_durable(target, "second\n").ok());
    EXPECT_EQ(read_all(target), "second\n");
    // Root is not held back by permission bits, so the write would succeed there and the case is
    // left out.
    if (::geteuid() != 0) {
        ::chmod((dir / "a/b").c_str(), 0555);
        // The folder is read-only but c.txt itself stays writable, so overwriting it in place
        // would have worked. The failure shows that the new content first goes to another file in
        // the same folder. The mode is restored before the assertions, so that the folder can be
        // deleted even when one of them fails.
        auto r = write_durable(target, "third\n");
        ::chmod((dir / "a/b").c_str(), 0755);
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.error().text().empty());
        EXPECT_EQ(read_all(target), "second\n");
    }
    // A regular file stands where the parent folder is needed, so the folder cannot be created.
    put_text(dir / "blocker", "x");
    EXPECT_FALSE(write_durable(dir / "blocker/child", "x").ok());
}

// Covers the small readers the records are parsed with. A field's key must start its line and
// match whole, its value is trimmed, and the first of two equal keys wins. Tokens are split at
// spaces and tabs, also with a whole-key match, so "xid=q" does not answer for "id".
TEST(AdoptionRecords, FieldTokenAndNumbers) {
    EXPECT_EQ(field("a=1\nab=2\n", "ab"), "2");
    EXPECT_EQ(field("ab=2\r\n", "ab"), "2");
    EXPECT_EQ(field("a=  spaced \n", "a"), "spaced");
    EXPECT_EQ(field("a=\n", "a"), "");
    EXPECT_EQ(field("a=1\na=2\n", "a"), "1");
    EXPECT_FALSE(field("xa=1\n", "a"));
    EXPECT_EQ(token("candidate  id=q\tused=3", "used"), "3");
    EXPECT_FALSE(token("candidate xid=q", "id"));
    EXPECT_EQ(parse_number("+42"), 42u);
    EXPECT_EQ(parse_number("18446744073709551615"), UINT64_MAX);
    // Anything besides digits after an optional plus sign is refused, including a trailing space.
    // The last entry is one above the largest value accepted just before.
    for (const char* bad : {"", "+", "-1", "1 ", "0x1", "18446744073709551616"}) {
        EXPECT_FALSE(parse_number(bad)) << bad;
    }
}

// The "tm/" part must be lower case, while the sixteen hex digits may be in either case. Fifteen
// digits, a "g" or a trailing slash are refused, so a prefix can be joined with "/" and a key
// without further checks.
TEST(AdoptionRecords, HistoryPrefixes) {
    const std::pair<const char*, bool> cases[] = {
        {"tm/0123456789abcdef", true},   {"tm/0123456789ABCDEF", true},
        {"tm/0123456789abcde", false},   {"tm/0123456789abcdeg", false},
        {"tm/0123456789abcdef/", false}, {"TM/0123456789abcdef", false},
        {"xx/0123456789abcdef", false},  {"", false},
    };
    for (const auto& [prefix, ok] : cases) EXPECT_EQ(is_history_prefix(prefix), ok) << prefix;
    EXPECT_EQ(prefix_id("tm/0123456789abcdef"), "0123456789abcdef");
}

// These sentences reach the user as the detail of a 409 answer, so they are compared to the
// letter, with the inserted prefix, time or byte count in place.
TEST(AdoptionRecords, RefusalTexts) {
    using K = Refusal::Kind;
    const std::pair<Refusal, std::string> cases[] = {
        {Refusal::of(K::SerialUnreadable),
         "this Mac's platform serial could not be read, so its identity is not stable enough to "
         "adopt a previous history"},
        {Refusal::with_text(K::NotHistoryPrefix, "tm/x"), "not a backup history prefix: tm/x"},
        {Refusal::with_text(K::AlreadyBound, "tm/a"),
         "this Mac already serves a previous history at tm/a; remove that link in Settings before "
         "adopting another"},
        {Refusal::of(K::NothingPending),
         "no previous backup history is waiting to be linked; search again from Settings"},
        {Refusal::of(K::CheckStale),
         "the check on the previous history is older than five minutes; try again to re-check it"},
        {Refusal::with_number(K::RecentlyWritten, 951782400),
         "the previous history was written to recently (2000-02-29T00:00:00Z); make sure the old "
         "Mac is retired before linking"},
        {Refusal::changed(5, 9),
         "the previous history changed while you were deciding (5 bytes became 9); make sure the "
         "old Mac is retired and try again"},
        {Refusal::with_number(K::OwnHistoryStarted, 67108864),
         "this Mac has already started its own backup history (67108864 bytes); two histories "
         "cannot be merged"},
        {Refusal::with_text(K::RemeasureFailed, "e"),
         "the storage budget could not be re-measured (e); nothing was linked"},
        {Refusal::with_text(K::StorageUnreadable, "e"), "cloud storage could not be read (e)"},
        {Refusal::with_text(K::LocalStateFailed, "e"), "local state could not be updated (e)"},
        {Refusal::of(K::Interrupted),
         "the link check was interrupted before it finished; try again"},
    };
    for (const auto& [refusal, text] : cases) EXPECT_EQ(refusal.text(), text);
    // The ends of the four-digit years: second 0 and the last second of 9999. The leap day in the
    // table above covers the calendar arithmetic in between.
    EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_text(253402300799), "9999-12-31T23:59:59Z");
    EXPECT_EQ(utc_text(1700000000), "2023-11-14T22:13:20Z");
}

// Checks the decision apart from files and network. An existing binding is looked at first: with
// the same prefix on this Mac, the last flag separates Repeat from Link; with another prefix or
// another Mac's binding, the confirmation is refused even when the third flag is set. Without a
// binding the third flag decides, and the last one cannot replace it. A refresh depends on the
// third flag and is not stopped by a binding.
TEST(AdoptionRecords, DecisionTable) {
    const std::string p = "tm/aaaaaaaaaaaaaaaa";
    const std::string q = "tm/bbbbbbbbbbbbbbbb";
    struct Case {
        Facts facts;
        Event event;
        Outcome outcome;
    };
    using K = Refusal::Kind;
    const Case cases[] = {
        {{BindingFact::ThisMac, p, false, true}, ConfirmEvent{p}, Action::Repeat},
        {{BindingFact::ThisMac, p, false, false}, ConfirmEvent{p}, Action::Link},
        {{BindingFact::ThisMac, p, true, false},
         ConfirmEvent{q},
         Refusal::with_text(K::AlreadyBound, p)},
        {{BindingFact::OtherMac, p, true, false},
         ConfirmEvent{p},
         Refusal::with_text(K::AlreadyBound, p)},
        {{BindingFact::None, "", true, false}, ConfirmEvent{p}, Action::Link},
        {{BindingFact::None, "", false, true}, ConfirmEvent{p}, Refusal::of(K::NothingPending)},
        {{BindingFact::OtherMac, p, true, false}, RefreshEvent{}, Action::Remeasure},
        {{BindingFact::None, "", false, false}, RefreshEvent{}, Refusal::of(K::NothingPending)},
    };
    for (const auto& c : cases) EXPECT_EQ(step(c.facts, c.event), c.outcome);
}

// A binding counts only when its machine_id equals the id asked for. A data root that carries
// another Mac's record therefore keeps this Mac on its own prefix.
TEST(AdoptionRecords, BoundPrefixAndRestartMarker) {
    TempDir dir;
    const std::string me = "0123456789abcdef";
    EXPECT_EQ(bound_prefix_or(dir.path(), me), "tm/0123456789abcdef");
    ASSERT_TRUE(
        (BindingRecord{"ffffffffffffffff", "tm/aaaaaaaaaaaaaaaa", 1}).write(dir.path()).ok());
    EXPECT_EQ(bound_prefix_or(dir.path(), me), "tm/0123456789abcdef");  // another identity's
    // Replaces the other identity's record in the same file; now the id matches and the adopted
    // prefix applies.
    ASSERT_TRUE((BindingRecord{me, "tm/aaaaaaaaaaaaaaaa", 1}).write(dir.path()).ok());
    EXPECT_EQ(bound_prefix_or(dir.path(), me), "tm/aaaaaaaaaaaaaaaa");

    EXPECT_FALSE(restart_requested(dir.path()));
    clear_restart_marker(dir.path());  // missing: ignored
    put_text(dir / "adoption/restart-me", "restart\n");
    EXPECT_TRUE(restart_requested(dir.path()));
    clear_restart_marker(dir.path());
    EXPECT_FALSE(restart_requested(dir.path()));
}

// The state is derived from the files at each request, and several can be present at once. The
// restart marker wins ("running"), then the binding ("done"), then an unexpired pending marker
// ("pending"), else "none". No client is given, so nothing is re-measured and the stored figures
// are answered.
TEST(AdoptionRoutes, StateDocumentFromTheFiles) {
    TempDir dir;
    const auto root = dir.path();
    EXPECT_EQ(
        state_answer(root, nullptr, 1000),
        (RouteAnswer{200, R"({"state":"none","candidates":[],"binding":null,"error":null})"}));
    PendingMarker m{
        "0123456789abcdef",
        {{std::nullopt, 4, "aaaaaaaaaaaaaaaa", 9}, {77, std::nullopt, "bbbbbbbbbbbbbbbb", 1}},
        100,
        100,
        2000};
    ASSERT_TRUE(m.write(root).ok());
    const std::string candidates =
        R"([{"prefix":"tm/aaaaaaaaaaaaaaaa","used_bytes":9,"last_write_at":null},)"
        R"({"prefix":"tm/bbbbbbbbbbbbbbbb","used_bytes":1,"last_write_at":77}])";
    // The expiry is exclusive: with expires_at 2000, second 1999 is still pending and second 2000
    // is not.
    EXPECT_EQ(
        state_answer(root, nullptr, 1999).body,
        R"({"state":"pending","candidates":)" + candidates + R"(,"binding":null,"error":null})");
    // Expired: no longer pending, still listed.
    EXPECT_EQ(state_answer(root, nullptr, 2000).body,
              R"({"state":"none","candidates":)" + candidates + R"(,"binding":null,"error":null})");
    put_text(root / "adoption/restart-me", "restart\n");
    EXPECT_NE(state_answer(root, nullptr, 1).body.find(R"("state":"running")"), std::string::npos);
    // Binding and restart marker together are the time between a confirmation and the restart, and
    // still answer "running". Only clearing the marker turns the same files into "done", although
    // the pending marker is unexpired at second 1.
    ASSERT_TRUE((BindingRecord{"0123456789abcdef", "tm/aaaaaaaaaaaaaaaa", 5}).write(root).ok());
    EXPECT_NE(state_answer(root, nullptr, 1).body.find(R"("state":"running")"), std::string::npos);
    clear_restart_marker(root);
    EXPECT_EQ(
        state_answer(root, nullptr, 1).body,
        R"({"state":"done","candidates":)" + candidates +
            R"(,"binding":{"machine_id":"0123456789abcdef","bound_prefix":"tm/aaaaaaaaaaaaaaaa","adopted_at":5},"error":null})");

    // Both routes answer this same body whether or not there was a file to delete.
    const RouteAnswer none{200, R"({"state":"none"})"};
    EXPECT_EQ(dismiss_answer(root), none);
    EXPECT_EQ(unbind_answer(root), none);
    EXPECT_EQ(dismiss_answer(root), none);  // missing files are success
    EXPECT_EQ(unbind_answer(root), none);
    EXPECT_FALSE(fs::exists(root / "adoption/pending.json"));
    EXPECT_FALSE(fs::exists(root / "adoption/binding.json"));
}

TEST(AdoptionRoutes, ConfirmRejectsBadBodiesAndAMissingBucket) {
    TempDir dir;
    // There is no client and the shutdown function is empty. Calling an empty std::function
    // throws, so these cases also show that a refused confirmation does not fire it.
    ConfirmContext context{dir.path(), "0123456789abcdef", "tm", nullptr, [] { return true; }, {}};
    const RouteAnswer bad{400,
                          R"({"error":"bad_request","detail":"the body must name adopt_prefix"})"};
    // A value of the wrong type, text that is not JSON, a JSON array, another key and an empty
    // body all get the same 400. It comes before the 503 for the missing bucket, since the client
    // is absent here too.
    for (const char* body : {R"({"adopt_prefix":5})", "not json", "[]", R"({"other":"x"})", ""}) {
        EXPECT_EQ(confirm_answer(context, body, 1), bad) << body;
    }
    EXPECT_EQ(
        confirm_answer(context, R"({"adopt_prefix":"tm/aaaaaaaaaaaaaaaa"})", 1),
        (RouteAnswer{503, R"({"error":"no_backing","detail":"R2 backing is not configured"})"}));
    // Further keys in the body are ignored.
    EXPECT_EQ(adopt_prefix_of(R"({"adopt_prefix":"tm/x","y":1})"), "tm/x");
    EXPECT_EQ(interrupted_answer().status, 409);
}

// The share folders are swapped and the staging folders merged. The adopted share takes this Mac's
// place and the fresh one is set aside, whereas staged bands of both ids end up side by side in
// this Mac's staging folder.
TEST(AdoptionRelink, StartUpMovesTheAdoptedFoldersBeforeServing) {
    TempDir dir;
    const auto root = dir.path();
    const std::string me = "0123456789abcdef", old = "aaaaaaaaaaaaaaaa";
    put_text(share_folder(root, old, "tm") / "Mac.sparsebundle/Info.plist", "old");
    put_text(share_folder(root, me, "tm") / "fresh.txt", "own");
    put_text(staging_folder(root, old) / "Mac.sparsebundle/5", "band5");
    put_text(staging_folder(root, me) / "Other.sparsebundle/1", "band1");
    // Nothing recorded: nothing moves.
    EXPECT_EQ(apply_pending_relink(root, me, "tm").value_or(true), false);
    EXPECT_TRUE(fs::exists(share_folder(root, old, "tm")));

    ASSERT_TRUE((BindingRecord{me, "tm/" + old, 1}).write(root).ok());
    // The stamp becomes the end of the set-aside folder's name, here "tm-pre-adoption-77".
    put_text(root / "adoption/relink.json", "version=1\nbound_prefix=tm/" + old + "\nstamp=77\n");
    auto applied = apply_pending_relink(root, me, "tm");
    ASSERT_TRUE(applied.ok()) << applied.error().text();
    EXPECT_TRUE(*applied);
    EXPECT_EQ(read_all(share_folder(root, me, "tm") / "Mac.sparsebundle/Info.plist"), "old");
    EXPECT_EQ(read_all(root / "volumes" / me / "tm-pre-adoption-77/fresh.txt"), "own");
    EXPECT_FALSE(fs::exists(share_folder(root, old, "tm")));
    EXPECT_EQ(read_all(staging_folder(root, me) / "Mac.sparsebundle/5"), "band5");
    EXPECT_EQ(read_all(staging_folder(root, me) / "Other.sparsebundle/1"), "band1");
    EXPECT_FALSE(fs::exists(staging_folder(root, old)));
    // The record is dropped once the move is done, so a later start does not repeat it; the
    // binding stays, as it names the prefix to serve.
    EXPECT_FALSE(fs::exists(root / "adoption/relink.json"));
    EXPECT_EQ(bound_prefix_or(root, me), "tm/" + old);

    // A record whose binding is gone moves nothing and is dropped.
    put_text(share_folder(root, "bbbbbbbbbbbbbbbb", "tm") / "x", "x");
    put_text(root / "adoption/relink.json",
             "version=1\nbound_prefix=tm/bbbbbbbbbbbbbbbb\nstamp=1\n");
    // The stored binding still names the "aaaaaaaaaaaaaaaa" history while the record names
    // another, and that mismatch is enough to leave the folder alone.
    EXPECT_EQ(apply_pending_relink(root, me, "tm").value_or(true), false);
    EXPECT_TRUE(fs::exists(share_folder(root, "bbbbbbbbbbbbbbbb", "tm") / "x"));
    EXPECT_FALSE(fs::exists(root / "adoption/relink.json"));
}

// When the folders cannot be moved, the binding is taken back too. Otherwise this Mac would store
// under the adopted prefix while its share folder still held its own files.
TEST(AdoptionRelink, AFailedMoveRemovesTheBinding) {
    TempDir dir;
    const auto root = dir.path();
    const std::string me = "0123456789abcdef", old = "aaaaaaaaaaaaaaaa";
    put_text(share_folder(root, old, "tm") / "a", "a");
    put_text(share_folder(root, me, "tm") / "b", "b");
    // The set-aside name is taken by a folder that is not empty, so the first rename fails.
    put_text(root / "volumes" / me / "tm-pre-adoption-0/keep", "k");
    ASSERT_TRUE((BindingRecord{me, "tm/" + old, 1}).write(root).ok());
    put_text(root / "adoption/relink.json", "version=1\nbound_prefix=tm/" + old + "\nstamp=0\n");
    EXPECT_FALSE(apply_pending_relink(root, me, "tm").ok());
    EXPECT_FALSE(BindingRecord::load(root));
    EXPECT_EQ(bound_prefix_or(root, me), "tm/" + me);
    // With the record gone as well, the next start does not try the move again; this Mac goes on
    // under its own prefix.
    EXPECT_FALSE(fs::exists(root / "adoption/relink.json"));
}

}  // namespace
