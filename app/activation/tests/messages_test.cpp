/*
 * Checks the activation messages from three sides: which requests validate, how each message looks
 * as JSON, and which sentences the user reads. One baseline request is changed a field at a time
 * for validation and reused whole for the wire tests. The wire tests go both ways, encoding a
 * message against a hand-written document and decoding that document back to an equal message. The
 * enum tests tie the order of the shared tables to the expected names and titles, so a reordered
 * case fails here. Keys, names and sentences are spelled out as literals, so a changed text must
 * be changed here too.
 */
#include "app/activation/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace BrantelActivation;
using Kind = ActivationFailure::Kind;

// The valid baseline for the other tests. It leaves appBundlePath and secret unset, which matters
// on the wire: such a request encodes to three keys only.
ActivationRequest plainRequest() {
    ActivationRequest r;
    r.port = 445;
    r.share = "BrantelTM";
    r.user = "timemachine";
    return r;
}

// One row of the validation table. The name is only used to label a failure; request and detail
// are the input and the expected answer.
struct ValidationCase {
    const char* name;
    ActivationRequest request;
    std::optional<std::string> detail;  // none: valid
};

std::vector<ValidationCase> validationCases() {
    // Takes a fresh baseline on each call, so a change made for one row can't leak into the next.
    // The parameter is auto because every lambda passed in has its own type.
    auto with = [](auto change) {
        auto r = plainRequest();
        change(r);
        return r;
    };
    // These three texts are compared in full, so they hold the exact wording of the detail that
    // validated() returns for a bad share, user or path.
    const std::string shareDetail = "share name is not a plain name";
    const std::string userDetail = "account name is not a plain name";
    const std::string pathDetail = "app bundle path is not a plain absolute path";
    // Limits are tested in pairs, the last accepted value next to the first refused one: ports
    // 65535 and 65536, shares of 80 and 81 bytes, users of 64 and 65, paths of 512 and 513. A
    // leading character counts towards the length, so "S" plus 79 letters makes 80. The last row
    // passes the length 13 explicitly because its secret starts with a NUL byte; without the
    // length the string would end before its first character.
    return {
        {"plain", plainRequest(), std::nullopt},
        {"port 0", with([](auto& r) { r.port = 0; }), "port 0 is out of range"},
        {"port 65536", with([](auto& r) { r.port = 65536; }), "port 65536 is out of range"},
        {"port -1", with([](auto& r) { r.port = -1; }), "port -1 is out of range"},
        {"port 1", with([](auto& r) { r.port = 1; }), std::nullopt},
        {"port 65535", with([](auto& r) { r.port = 65535; }), std::nullopt},
        {"share of 80 bytes", with([](auto& r) { r.share = "S" + std::string(79, 'a'); }),
         std::nullopt},
        {"share of 81 bytes", with([](auto& r) { r.share = "S" + std::string(80, 'a'); }),
         shareDetail},
        {"empty share", with([](auto& r) { r.share = ""; }), shareDetail},
        {"share with a leading hyphen", with([](auto& r) { r.share = "-share"; }), shareDetail},
        {"share with a space", with([](auto& r) { r.share = "Brantel TM"; }), shareDetail},
        {"share with a non-ASCII byte", with([](auto& r) { r.share = "Br\xC3\xA4ntel"; }),
         shareDetail},
        {"share of letters, digits, dots, underscores, hyphens",
         with([](auto& r) { r.share = "a1.b_c-D"; }), std::nullopt},
        {"user of 64 bytes", with([](auto& r) { r.user = std::string(64, 'u'); }), std::nullopt},
        {"user of 65 bytes", with([](auto& r) { r.user = std::string(65, 'u'); }), userDetail},
        {"empty user", with([](auto& r) { r.user = ""; }), userDetail},
        {"user with a leading hyphen", with([](auto& r) { r.user = "-u"; }), userDetail},
        {"user with a space", with([](auto& r) { r.user = "time machine"; }), userDetail},
        {"user with a non-ASCII byte", with([](auto& r) { r.user = "\xFFuser"; }), userDetail},
        {"bad port reported before a bad share", with([](auto& r) {
             // Both fields are bad here, and the expected detail names only the port. This fixes
             // the order of the checks: port first, and one problem per answer.
             r.port = 0;
             r.share = "";
         }),
         "port 0 is out of range"},
        {"app bundle path", with([](auto& r) { r.appBundlePath = "/Applications/Brantel.app"; }),
         std::nullopt},
        {"relative app bundle path",
         with([](auto& r) { r.appBundlePath = "Applications/Brantel.app"; }), pathDetail},
        {"doubled slash", with([](auto& r) { r.appBundlePath = "/Applications//Brantel.app"; }),
         pathDetail},
        {"parent step", with([](auto& r) { r.appBundlePath = "/Applications/../etc"; }),
         pathDetail},
        {"final parent step",
         with([](auto& r) { r.appBundlePath = "/Applications/Brantel.app/.."; }), pathDetail},
        {"dots inside a name", with([](auto& r) { r.appBundlePath = "/opt/a..b/Brantel.app"; }),
         std::nullopt},
        {"space in the path", with([](auto& r) { r.appBundlePath = "/Applications/Bran tel.app"; }),
         pathDetail},
        {"path of 512 characters",
         with([](auto& r) { r.appBundlePath = "/" + std::string(511, 'a'); }), std::nullopt},
        {"path of 513 characters",
         with([](auto& r) { r.appBundlePath = "/" + std::string(512, 'a'); }), pathDetail},
        {"empty app bundle path", with([](auto& r) { r.appBundlePath = ""; }), pathDetail},
        {"secret of any bytes",
         with([](auto& r) { r.secret = std::string("\0 '\"\n\xFF\xC3\xA4;$(x)", 13); }),
         std::nullopt},
    };
}

TEST(ActivationRequestTest, ValidationTable) {
    for (const auto& c : validationCases()) {
        // The cases share one loop, so the trace is what names the row in a failure message.
        SCOPED_TRACE(c.name);
        auto v = c.request.validated();
        if (!c.detail) {
            // A failed ASSERT leaves the whole test, so later rows don't run after it. The error
            // text is only read on that failing path, when there is an error to read.
            ASSERT_TRUE(v.ok()) << v.error().detail;
            // Validation hands back the request itself, unchanged: nothing is trimmed, lowered or
            // filled in.
            EXPECT_EQ(*v, c.request);
        } else {
            ASSERT_FALSE(v.ok());
            // Kind and detail are compared together, so a right kind with different wording still
            // fails.
            EXPECT_EQ(v.error(), ActivationFailure(Kind::invalidRequest, *c.detail));
        }
    }
}

// Every message against a hand-written document: encoding gives exactly its keys, and decoding
// the document gives the message back.
template <class T>
void expectWire(const T& message, const std::string& document) {
    // The document serves as the label, because many calls to this helper come from the same test.
    SCOPED_TRACE(document);
    // Both sides are parsed before they are compared, so spacing in the hand-written text doesn't
    // matter, while a missing or additional key does.
    EXPECT_EQ(Json::parse(encode(message)), Json::parse(document));
    auto back = decode<T>(document);
    // ASSERT returns from this helper only, so the calling test goes on with its next message. It
    // also keeps the next line from reading a value that isn't there.
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(*back, message);
}

// Covers requests, results, failures and the three reply types, each with its optional parts both
// present and absent where it has them.
TEST(ActivationWireTest, EveryMessageWithItsExactKeys) {
    auto full = plainRequest();
    full.appBundlePath = "/Applications/Brantel.app";
    full.secret = "s3cret";
    expectWire(full, R"({"port":445,"share":"BrantelTM","user":"timemachine",)"
                     R"("appBundlePath":"/Applications/Brantel.app","secret":"s3cret"})");
    // Unset optional fields are left out of the document altogether; they don't appear as null or
    // as empty text.
    expectWire(plainRequest(), R"({"port":445,"share":"BrantelTM","user":"timemachine"})");

    // Markers and steps are JSON arrays, so their order is part of what must survive the round
    // trip.
    ActivationResult result{ActivationResult::Outcome::registered,
                            {"127.0.0.1", "office-mac"},
                            {ActivationStep::installEngine, ActivationStep::serverMarkers,
                             ActivationStep::registerDestination}};
    const std::string resultDoc =
        R"({"outcome":"registered","markersAdded":["127.0.0.1","office-mac"],)"
        R"("stepsRun":["installEngine","serverMarkers","registerDestination"]})";
    expectWire(result, resultDoc);
    // Empty lists are still written, as []. Only unset optionals lose their key.
    expectWire(ActivationResult{ActivationResult::Outcome::alreadyActive, {}, {}},
               R"({"outcome":"alreadyActive","markersAdded":[],"stepsRun":[]})");

    ActivationFailure failure(Kind::seedMount, "mount.cifs said no");
    const std::string failureDoc = R"({"kind":"seedMount","detail":"mount.cifs said no"})";
    expectWire(failure, failureDoc);

    // A reply wraps its content under "result" or "failure", and the key tells the reader which
    // one it got. The inner documents are the ones checked above, reused unchanged.
    expectWire(ActivationReply(result), R"({"result":)" + resultDoc + "}");
    expectWire(ActivationReply(failure), R"({"failure":)" + failureDoc + "}");
    // A reply holding neither is a legal document: it encodes to an empty object and decodes back
    // to the default reply, not to an error.
    expectWire(ActivationReply{}, "{}");

    expectWire(ReleaseReply{true, std::nullopt}, R"({"released":true})");
    // A failure built without a detail still sends "detail" as empty text. The key is required
    // when decoding, as the "missing detail" row further down shows.
    expectWire(ReleaseReply{false, ActivationFailure(Kind::busy)},
               R"({"released":false,"failure":{"kind":"busy","detail":""}})");

    // With no failure set, the key is absent. The next call sets one and also shows that an empty
    // bundleVersion keeps its key.
    expectWire(ProbeReply{5, "51", true, std::nullopt},
               R"({"protocolVersion":5,"bundleVersion":"51","registered":true})");
    expectWire(
        ProbeReply{5, "", false, ActivationFailure(Kind::invalidRequest, "unreadable request")},
        R"({"protocolVersion":5,"bundleVersion":"","registered":false,)"
        R"("failure":{"kind":"invalidRequest","detail":"unreadable request"}})");
}

TEST(ActivationWireTest, EveryKindAndStepTravelsAsItsCaseName) {
    // The order matters: entry i must be the name of kAllFailureKinds[i]. A new kind needs its
    // name added at the same position.
    const char* kinds[] = {"invalidRequest",
                           "markers",
                           "netAuthRestart",
                           "rootGssSeed",
                           "seedMount",
                           "registration",
                           "daemonInstall",
                           "helperUnavailable",
                           "approvalNeeded",
                           "helperNotBundled",
                           "unsupportedBuild",
                           "engineNotReady",
                           "busy",
                           "otherAccount",
                           "callerRefused"};
    // Must come before the loop, which uses the other table's size to index this array. With
    // unequal sizes it would read past the end or skip names.
    ASSERT_EQ(std::size(kinds), kAllFailureKinds.size());
    for (size_t i = 0; i < kAllFailureKinds.size(); ++i) {
        // Each kind's numeric value is its position in the table, so seedMount, the fifth name,
        // has the value 4.
        EXPECT_EQ(size_t(kAllFailureKinds[i]), i);
        EXPECT_EQ(rawValue(kAllFailureKinds[i]), kinds[i]);
        // Together with the line before, this proves the name mapping in both directions.
        EXPECT_EQ(failureKindFromRaw(kinds[i]), kAllFailureKinds[i]);
        // Splices the name into a document, for example {"kind":"busy","detail":"d"}, so the
        // decoder itself is tested and not just the lookup function.
        auto f = decode<ActivationFailure>(std::string(R"({"kind":")") + kinds[i] +
                                           R"(","detail":"d"})");
        ASSERT_TRUE(f.ok()) << kinds[i];
        EXPECT_EQ(f->kind, kAllFailureKinds[i]);
    }
    // Same rule as for the kinds: the position in this list is the step's numeric value, so
    // seedMount is 4 here as well.
    const char* steps[] = {"installEngine", "serverMarkers", "restartNetAuth",
                           "rootGssSeed",   "seedMount",     "registerDestination"};
    for (size_t i = 0; i < kAllSteps.size(); ++i) {
        EXPECT_EQ(size_t(kAllSteps[i]), i);
        EXPECT_EQ(rawValue(kAllSteps[i]), steps[i]);
        EXPECT_EQ(activationStepFromRaw(steps[i]), kAllSteps[i]);
    }
    // Names match by exact letter case. "InstallEngine" differs from a real step only in its first
    // letter and still gives nothing.
    EXPECT_FALSE(activationStepFromRaw("InstallEngine"));
    EXPECT_EQ(outcomeFromRaw("alreadyActive"), ActivationResult::Outcome::alreadyActive);
    EXPECT_FALSE(outcomeFromRaw("Registered"));
}

TEST(ActivationWireTest, DocumentsThatDoNotDecode) {
    struct Case {
        const char* name;
        std::string document;
        // A plain function pointer lets rows for different message types share one table, although
        // decode is a template with a separate instance for each type.
        bool (*decodes)(const std::string&);
    };
    // None of these lambdas captures anything, which is what allows the unary plus in the table to
    // turn them into function pointers.
    auto request = [](const std::string& d) { return decode<ActivationRequest>(d).ok(); };
    auto reply = [](const std::string& d) { return decode<ActivationReply>(d).ok(); };
    auto failure = [](const std::string& d) { return decode<ActivationFailure>(d).ok(); };
    auto result = [](const std::string& d) { return decode<ActivationResult>(d).ok(); };
    auto probe = [](const std::string& d) { return decode<ProbeReply>(d).ok(); };
    auto release = [](const std::string& d) { return decode<ReleaseReply>(d).ok(); };
    // Most rows break one thing in an otherwise complete document, so the refusal can be traced to
    // it. The two large ports sit just past the integer limits: 18446744073709551616 is 2^64, one
    // more than an unsigned 64-bit value holds, and 9223372036854775808 is 2^63, one more than a
    // signed one holds. Both must fail to decode and not wrap round to some other port.
    const Case cases[] = {
        {"kind with a capital", R"({"kind":"SeedMount","detail":""})", +failure},
        {"unknown kind", R"({"kind":"diskFull","detail":""})", +failure},
        {"unknown kind inside a reply", R"({"failure":{"kind":"nope","detail":""}})", +reply},
        {"missing detail", R"({"kind":"busy"})", +failure},
        {"missing port", R"({"share":"s","user":"u"})", +request},
        {"missing user", R"({"port":445,"share":"s"})", +request},
        {"fractional port", R"({"port":445.5,"share":"s","user":"u"})", +request},
        {"port as text", R"({"port":"445","share":"s","user":"u"})", +request},
        {"port beyond 64 bits", R"({"port":18446744073709551616,"share":"s","user":"u"})",
         +request},
        {"port beyond the signed range", R"({"port":9223372036854775808,"share":"s","user":"u"})",
         +request},
        {"secret as a number", R"({"port":445,"share":"s","user":"u","secret":5})", +request},
        {"unknown step", R"({"outcome":"registered","markersAdded":[],"stepsRun":["reboot"]})",
         +result},
        {"unknown outcome", R"({"outcome":"Registered","markersAdded":[],"stepsRun":[]})", +result},
        {"probe without bundleVersion", R"({"protocolVersion":5,"registered":false})", +probe},
        {"released as text", R"({"released":"true"})", +release},
        {"not JSON", "{port: 445}", +request},
        {"not an object", "[445]", +request},
    };
    // EXPECT keeps the loop going after a failure, so one run reports every document that was
    // wrongly accepted.
    for (const auto& c : cases) EXPECT_FALSE(c.decodes(c.document)) << c.name;
}

// An additional key must not stop a message from decoding, whether it holds text or a nested
// object. This lets one side send more than the other knows.
TEST(ActivationWireTest, UnknownKeysAreIgnored) {
    auto r = decode<ActivationRequest>(
        R"({"port":445,"share":"BrantelTM","user":"timemachine","colour":"blue","extra":{"a":1}})");
    ASSERT_TRUE(r.ok()) << r.error().text;
    // Equality with the baseline shows that the additional keys left no trace in the decoded
    // request.
    EXPECT_EQ(*r, plainRequest());
    auto p = decode<ProbeReply>(
        R"({"protocolVersion":5,"bundleVersion":"51","registered":false,"helperBuild":"x"})");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->bundleVersion, "51");
}

// Pins the user's texts word for word. The loop over all kinds uses rfind with position 0, which
// only finds a match at the very start, so it fails for a message that begins with "activation.".
TEST(ActivationTextTest, SentencesByKindStepAndCard) {
    EXPECT_EQ(ActivationFailure(Kind::seedMount, "anything at all").userMessage(),
              "macOS could not reach Brantel's engine on this Mac. Make sure the engine shows as "
              "running above, then try again.");
    // The detail never reaches the user for this kind: two failures with different details give
    // the same sentence.
    EXPECT_EQ(ActivationFailure(Kind::seedMount, "").userMessage(),
              ActivationFailure(Kind::seedMount, "other detail").userMessage());
    EXPECT_EQ(ActivationFailure(Kind::busy).userMessage(),
              "Setup is already running. Wait for it to finish.");
    // The address is a macro joined to its neighbours by literal concatenation, so it has to
    // expand to a string literal.
    EXPECT_EQ(ActivationFailure(Kind::daemonInstall).userMessage(),
              "Brantel could not set up its engine on this Mac. Try again, or reinstall Brantel "
              "from " BRANTEL_MAKER_ADDRESS ".");
    EXPECT_EQ(ActivationFailure(Kind::helperNotBundled).userMessage(),
              "This copy of Brantel is missing its setup helper. Reinstall Brantel "
              "from " BRANTEL_MAKER_ADDRESS ", then open it again.");
    // The one sentence that names something: the account the setup belongs to.
    EXPECT_EQ(ActivationFailure(Kind::otherAccount, "ada").userMessage(),
              "This computer's Brantel setup belongs to another account (ada). Sign in as that "
              "account, or ask an administrator to remove Brantel's setup first.");
    // Every kind and step has a sentence of its own (none falls back to its key).
    for (auto k : kAllFailureKinds)
        EXPECT_EQ(ActivationFailure(k).userMessage().rfind("activation.", 0), std::string::npos);
    // Listed in step order, because the loop below pairs titles[i] with kAllSteps[i].
    const char* titles[] = {"Setting up Brantel's engine",        "Letting macOS know this Mac",
                            "Refreshing macOS network sign-in",   "Signing this Mac in to Brantel",
                            "Checking the connection to Brantel", "Adding Brantel to Time Machine"};
    for (size_t i = 0; i < kAllSteps.size(); ++i) EXPECT_EQ(title(kAllSteps[i]), titles[i]);
    EXPECT_EQ(ActivationGuide::doneHeadline(), "Brantel is in Time Machine");
    EXPECT_EQ(ActivationGuide::neededLine(),
              "macOS asks for your approval once. Brantel then adds itself to Time Machine "
              "\u2014 no further steps.");
    EXPECT_EQ(ActivationGuide::doneLine(),
              "Time Machine does the rest \u2014 the first backup starts on its own.");
}

}  // namespace
