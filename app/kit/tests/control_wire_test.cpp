// Strict reading of the control interface's JSON: required keys, optional keys, integers,
// Booleans, ISO 8601 dates and the enumerations; and what writing leaves out.
#include "app/kit/control_wire.hpp"

#include <gtest/gtest.h>

namespace BrantelKit::ControlWire {
namespace {

using namespace std::chrono;

// A status with every key, to be spoiled one key at a time.
Json goodStatus() {
    // The text has to read as it stands: a case that expects a refusal proves something only if
    // its one changed key is the cause. Optional keys such as smb_user and r2_backing are filled
    // in as well, so removing them is a real change.
    return Json::parse(R"({"version":"1.0.0","smb_user":"tm","control_api":1,"uptime_secs":5,)"
                       R"("listener":{"port":445,"shares":["BrantelTM"]},"connection":"connected",)"
                       R"("last_backup":{"finished_at":"2024-05-01T12:34:56Z","bytes":9},)"
                       R"("durability":{"acked_bytes":2,"durable_bytes":1},"r2_backing":false})");
}

// Parsing answers with an optional, so a refused text compares equal to nullopt and needs no
// separate path. What is accepted is turned into UTC seconds, which lets different spellings be
// compared with one instant.
TEST(Iso8601, StrictParsing) {
    const auto noon = sys_days{2024y / May / 1} + 12h + 34min + 56s;
    struct Case {
        const char* text;
        std::optional<sys_seconds> expected;
    };
    // The first three rows meet at the same instant: 14:34:56 less two hours and 07:04:56 plus
    // five and a half hours are both 12:34:56 UTC. Dates are checked against the calendar, so 29
    // February reads in 2024 and not in 2023. Hour 24, second 60, an offset without its colon, and
    // a stray space or sign are refused instead of being adjusted.
    const std::vector<Case> cases = {
        {"2024-05-01T12:34:56Z", noon},
        {"2024-05-01T14:34:56+02:00", noon},
        {"2024-05-01T07:04:56-05:30", noon},
        {"2024-02-29T00:00:00Z", sys_days{2024y / February / 29}},
        {"2024-05-01", std::nullopt},              // no time of day
        {"2024-05-01T12:34:56", std::nullopt},     // no zone
        {"2024-05-01T12:34:56.5Z", std::nullopt},  // fractional seconds
        {"2024-05-01t12:34:56z", std::nullopt},
        {"2024-05-01 12:34:56Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T12:60:00Z", std::nullopt},
        {"2024-05-01T12:34:60Z", std::nullopt},
        {"2024-05-01T12:34:56+0200", std::nullopt},
        {"2024-05-01T12:34:56Z ", std::nullopt},
        {"+2024-05-01T12:34:56Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Iso8601::parse(c.text), c.expected) << c.text;
    EXPECT_EQ(Iso8601::format(noon), "2024-05-01T12:34:56Z");
    // A zero time point is the Unix epoch, which pins down the base of the count and the zero
    // padding of the fields.
    EXPECT_EQ(Iso8601::format(sys_seconds{}), "1970-01-01T00:00:00Z");
}

// One key of the status replaced (or removed, for a discarded value), and whether it still reads.
TEST(ControlWire, StatusDecodingIsStrict) {
    struct Case {
        const char* pointer;  // JSON pointer of the key to change
        Json value;           // discarded = remove the key
        bool reads;
    };
    // A discarded value serves as the mark for removal because null cannot: null is a case of its
    // own, refused for version and accepted for smb_user.
    const Json gone = Json(Json::value_t::discarded);
    // Integers are judged by value and not by spelling: 1.0 and 1e0 read as 1, while 1.5 and the
    // string "1" fail. The limits are those of int64_t, so 9223372036854775807 reads, one more
    // does not, and 1e19 is whole but too large. Parsing the limits from text lets the JSON
    // library choose the number type from the digits, as it does for a document received.
    const std::vector<Case> cases = {
        {"/version", gone, false},
        {"/version", nullptr, false},
        {"/version", 1, false},
        {"/smb_user", gone, true},
        {"/smb_user", nullptr, true},
        {"/smb_user", 5, false},
        {"/control_api", 1.5, false},
        {"/control_api", "1", false},
        {"/control_api", 1.0, true},
        {"/control_api", 1e0, true},
        {"/uptime_secs", Json::parse("9223372036854775807"), true},
        {"/uptime_secs", Json::parse("9223372036854775808"), false},
        {"/uptime_secs", Json::parse("-9223372036854775808"), true},
        {"/uptime_secs", 1e19, false},
        {"/uptime_secs", true, false},
        {"/listener/shares", Json::array({"a", 1}), false},
        {"/listener/port", gone, false},
        {"/connection", "unreachable", true},
        {"/connection", "unknown", true},
        {"/connection", "Connected", false},
        {"/connection", "offline", false},
        {"/last_backup", nullptr, true},
        {"/last_backup", gone, true},
        {"/last_backup/finished_at", "2024-05-01", false},
        {"/last_backup/finished_at", "yesterday", false},
        {"/last_backup/finished_at", 1714566896, false},
        {"/last_backup/bytes", 2.5, false},
        {"/durability", nullptr, false},
        {"/r2_backing", 1, false},
        {"/r2_backing", "true", false},
        {"/r2_backing", nullptr, true},
        {"/extra", Json::object({{"anything", 1}}), true},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh document; otherwise one spoiled key would carry over and
        // make later cases fail for the wrong reason.
        Json doc = goodStatus();
        const Json::json_pointer at(c.pointer);
        if (c.value.is_discarded()) {
            // The pointer is split into its parent and last token, since erasing takes a key
            // inside an object. For /listener/port that removes port from listener; for /version
            // the parent is the empty pointer, meaning the whole document.
            doc[at.parent_pointer()].erase(at.back());
        } else {
            // Assigning through the pointer creates a key that is absent, which is how /extra gets
            // into the document.
            doc[at] = c.value;
        }
        auto s = Status::fromJson(doc);
        EXPECT_EQ(s.ok(), c.reads)
            << c.pointer << " = " << c.value.dump() << (s.ok() ? "" : " -> " + s.error().text);
    }
}

// Absence comes in two forms here, a null last_backup and two erased keys, and both have to end as
// empty optionals.
TEST(ControlWire, StatusEmptyOptionalsAndRoundTrip) {
    Json doc = goodStatus();
    doc["last_backup"] = nullptr;
    doc.erase("smb_user");
    doc.erase("r2_backing");
    auto s = Status::fromJson(doc);
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_FALSE(s->lastBackup);
    EXPECT_FALSE(s->smbUser);
    EXPECT_FALSE(s->r2Backing);
    // Written again, empty optionals are left out rather than written as null.
    EXPECT_EQ(encode(*s),
              R"({"version":"1.0.0","control_api":1,"uptime_secs":5,"listener":{"port":445,)"
              R"("shares":["BrantelTM"]},"connection":"connected","durability":{"acked_bytes":2,)"
              R"("durable_bytes":1}})");

    // Equality after decode, encode and decode again shows that no field is lost on the way out,
    // optional ones included, because this status has them all filled.
    auto full = decode<Status>(goodStatus().dump());
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(decode<Status>(encode(*full)).value(), *full);
    // Text cut off in the middle comes back as an error result, not as an exception; the next line
    // does the same for valid JSON whose top level is not an object.
    EXPECT_FALSE(decode<Status>("{\"version\":").ok());
    EXPECT_FALSE(decode<Status>("[]").ok());
}

TEST(ControlWire, DestinationsList) {
    // This element is used as it stands and as the base for the altered ones, so it has to be
    // valid itself.
    const std::string one =
        R"({"id":"b-tm","provider":"r2","endpoint":"https://e","bucket":"b","prefix":"tm/x",)"
        R"("quota_bytes":null,"used_bytes":null,"connected":true})";
    // An empty array is a successful read with no elements, not a failure.
    EXPECT_TRUE(decodeList<Destination>("[]").value().empty());

    // The daemon writes an unknown usage as null: the list still reads.
    auto list = decodeList<Destination>("[" + one + "]");
    ASSERT_TRUE(list.ok()) << list.error().text;
    EXPECT_EQ(list->at(0).usedBytes, std::nullopt);
    EXPECT_EQ(list->at(0).quotaBytes, std::nullopt);

    // A removed quota has to read like the null one above, and a usage given as a plain number has
    // to arrive unchanged.
    Json absent = Json::parse(one);
    absent.erase("quota_bytes");
    absent["used_bytes"] = 123;
    auto d = Destination::fromJson(absent);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->budgetBytes(), std::nullopt);
    EXPECT_EQ(d->usedBytes, 123);

    // The largest budget the daemon accepts (2^63-1) reads back whole.
    Json largest = Json::parse(one);
    // The number is stored unsigned, as the JSON library does when it parses a positive integer,
    // so the reader has to range-check unsigned values too. The table below holds the next number
    // up, which must fail.
    largest["quota_bytes"] = std::uint64_t{9223372036854775807u};
    auto kept = decodeList<Destination>("[" + largest.dump() + "]");
    ASSERT_TRUE(kept.ok()) << kept.error().text;
    // A reader that went through double would round this to 9223372036854775808, so the exact
    // comparison guards against that detour.
    EXPECT_EQ(kept->at(0).budgetBytes(), std::optional<int64_t>(9223372036854775807));

    // One bad element fails the whole list.
    struct Bad {
        const char* key;
        Json value;
    };
    // Provider names match exactly, so "R2" fails where "r2" reads. A null is accepted for the two
    // byte counts but not for connected or endpoint, which are required.
    for (const auto& [key, value] : std::vector<Bad>{{"provider", "R2"},
                                                     {"provider", "backblaze"},
                                                     {"quota_bytes", "5"},
                                                     {"quota_bytes", std::uint64_t{9223372036854775808u}},
                                                     {"used_bytes", -0.5},
                                                     {"connected", nullptr},
                                                     {"endpoint", nullptr}}) {
        Json bad = Json::parse(one);
        bad[key] = value;
        // The bad element stands after a good one, so the reader has to check past the first and
        // may not hand back the part that was readable.
        const std::string doc = "[" + one + "," + bad.dump() + "]";
        EXPECT_FALSE(decodeList<Destination>(doc).ok()) << doc;
    }
}

// Comparing whole strings fixes the order of the keys as well as their names, and shows that an
// empty quota is left out.
TEST(ControlWire, SpecAndCredentialsEncoding) {
    Destination::Spec spec{"b-tm", Provider::digitalocean, "https://e", "b", "tm", std::nullopt};
    EXPECT_EQ(encode(spec),
              R"({"id":"b-tm","provider":"digitalocean","endpoint":"https://e","bucket":"b",)"
              R"("prefix":"tm"})");
    // Zero is a value and must be written. Code that tested the number instead of whether the
    // optional is filled would drop it and turn a budget of 0 into no budget.
    spec.quotaBytes = 0;
    EXPECT_EQ(Json::parse(encode(spec))["quota_bytes"], 0);
    EXPECT_EQ(encode(Credentials{"AK", "SK"}),
              R"({"access_key_id":"AK","secret_access_key":"SK"})");

    // Taking the spec of a destination keeps the first six values, with the quota of 10, and drops
    // the last two, which describe its present state.
    const Destination d{"b-tm", Provider::s3, "https://e", "b", "tm", 10, 3, true};
    EXPECT_EQ(d.spec(), (Destination::Spec{"b-tm", Provider::s3, "https://e", "b", "tm", 10}));
}

// The two lists are compared in the order of kAllProviders, so adding, removing or moving a
// provider means changing both. Inside the loop each raw value must also parse back to the
// provider it came from.
TEST(ControlWire, Providers) {
    std::vector<std::string> raw, titles;
    for (auto p : kAllProviders) {
        raw.emplace_back(rawValue(p));
        titles.emplace_back(title(p));
        EXPECT_EQ(parseProvider(rawValue(p)), p);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{"r2", "digitalocean", "b2", "wasabi", "minio", "s3",
                                             "other"}));
    EXPECT_EQ(titles,
              (std::vector<std::string>{"Cloudflare R2", "DigitalOcean Spaces", "Backblaze B2",
                                        "Wasabi", "MinIO", "Amazon S3", "Other"}));
    EXPECT_EQ(parseProvider("S3"), std::nullopt);
    // "unknown" is a value of the wire format in its own right; text that matches no connection
    // gives nullopt instead.
    EXPECT_EQ(parseConnection("unknown"), Connection::unknown);
    EXPECT_EQ(parseConnection(""), std::nullopt);
}

TEST(ControlWire, AdoptionState) {
    using Phase = AdoptionState::Phase;
    // A state name that is not recognised reads as Phase::unknown instead of failing, unlike a
    // connection name, where "offline" spoils the whole status. The missing keys become an empty
    // list and empty optionals.
    auto only = decode<AdoptionState>(R"({"state":"migrating"})");
    ASSERT_TRUE(only.ok());
    EXPECT_EQ(*only, (AdoptionState{Phase::unknown, {}, std::nullopt, std::nullopt}));

    // Null stands in for the candidates, error and last_write_at here and must read like a missing
    // key, while the binding is read in full.
    auto full = decode<AdoptionState>(
        R"({"state":"done","candidates":null,"binding":{"machine_id":"0123456789abcdef",)"
        R"("bound_prefix":"tm/aaaa","adopted_at":1700000000},"error":null,"last_write_at":null})");
    ASSERT_TRUE(full.ok()) << full.error().text;
    EXPECT_EQ(full->state, Phase::done);
    EXPECT_TRUE(full->candidates.empty());
    ASSERT_TRUE(full->binding);
    EXPECT_EQ(full->binding->boundPrefix, "tm/aaaa");

    // Tolerance ends at the key itself: state must be there and must be a string, even though an
    // unfamiliar string is accepted. A candidate or binding that is present must also be complete,
    // or the whole document fails.
    EXPECT_FALSE(decode<AdoptionState>(R"({"candidates":[]})").ok());
    EXPECT_FALSE(decode<AdoptionState>(R"({"state":3})").ok());
    EXPECT_FALSE(
        decode<AdoptionState>(R"({"state":"pending","candidates":[{"prefix":"p"}]})").ok());
    EXPECT_FALSE(decode<AdoptionState>(R"({"state":"done","binding":{"machine_id":"m"}})").ok());

    // Order of candidates counts in equality.
    const AdoptionCandidate a{"tm/a", 1, std::nullopt}, b{"tm/b", 2, 5};
    EXPECT_NE((AdoptionState{Phase::pending, {a, b}, {}, {}}),
              (AdoptionState{Phase::pending, {b, a}, {}, {}}));

    // The confirm result keeps its state as plain text, "done", and not as a Phase; its other two
    // fields may be missing.
    auto confirm = decode<AdoptionConfirmResult>(R"({"state":"done"})");
    ASSERT_TRUE(confirm.ok());
    EXPECT_EQ(*confirm, (AdoptionConfirmResult{"done", std::nullopt, std::nullopt}));
    auto error = decode<ErrorBody>(R"({"error":"forbidden"})");
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(error->detail, std::nullopt);
}

}  // namespace
}  // namespace BrantelKit::ControlWire
