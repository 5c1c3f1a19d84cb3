// The two diagnostic launch modes: the glyph audit's reading, checks and lines (over the
// application's glyph table and over a source drawing in fixed colours, and over every symbol
// name the application's sources use), and the helper proof's lines and statuses over faked
// blessing, connection and probe, with the bounded wait against a helper that never answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDirIterator>
#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/runtime/glyphs.hpp"
#include "app/shell/diagnostics/glyph_audit.hpp"
#include "app/shell/diagnostics/helper_proof.hpp"
#include "app/shell/intents/app_intents.hpp"

namespace {

using namespace Brantel;
using namespace std::chrono_literals;
using BrantelActivation::ActivationFailure;
using Kind = ActivationFailure::Kind;

// Builds the expected list by decoding UTF-8, so the dash in the audit's lines compares as one
// character.
QStringList lines(std::initializer_list<const char*> l) {
    QStringList out;
    for (const char* s : l) out << QString::fromUtf8(s);
    return out;
}

TEST(GlyphAudit, ReadsOneNamePerLineUntrimmedAndOnlyUtf8) {
    EXPECT_EQ(GlyphAudit::names("gearshape\n\nnot-a-symbol\n"), lines({"gearshape", "not-a-symbol"}));
    // Spaces and carriage returns belong to the name: a file with Windows line ends yields
    // "power\r", which is not "power".
    EXPECT_EQ(GlyphAudit::names(" power\npower\r\n\n\n"), lines({" power", "power\r"}));
    EXPECT_TRUE(GlyphAudit::names("").isEmpty());
    // One undecodable byte drops the whole input, even the good line before it.
    EXPECT_TRUE(GlyphAudit::names("power\n\xff\xfe\n").isEmpty());
}

TEST(GlyphAudit, LinesAndStatusForTheTable) {
    const auto table = GlyphAudit::GlyphSource::table();
    auto r = GlyphAudit::audit({"gearshape", "not-a-symbol"}, table);
    EXPECT_EQ(r.lines, lines({"GLYPH OK gearshape (resolves, template)",
                              "GLYPH FAIL not-a-symbol \u2014 no such SF Symbol",
                              "GLYPH-AUDIT FAIL \u2014 2 glyphs audited, 1 failures"}));
    EXPECT_EQ(r.status(), 1);
    // With no names nothing can fail, so an empty audit passes with status 0.
    r = GlyphAudit::audit({}, table);
    EXPECT_EQ(r.lines, lines({"GLYPH-AUDIT PASS \u2014 0 glyphs audited, 0 failures"}));
    EXPECT_EQ(r.status(), 0);
    r = GlyphAudit::audit({" power", "power"}, table);
    // Two blanks: the first separates the word FAIL from the name, the second is the name's own
    // leading space.
    EXPECT_EQ(r.lines.first().toStdString(), "GLYPH FAIL  power \u2014 no such SF Symbol");
    EXPECT_EQ(r.failures, 1);
}

// The source resolves whatever it is asked, so a failure here can only come from comparing the
// drawings made in two tints. Each name below breaks, or keeps, one part of that comparison.
TEST(GlyphAudit, ADrawingInFixedColoursIsNoTemplate) {
    GlyphAudit::GlyphSource source;
    source.has = [](const QString&) { return true; };
    source.paint = [](QPainter& p, const QRectF& box, const QString& name, const QColor& tint) {
        // Covers the same pixels in both tints, but their colour does not follow the tint.
        if (name == "fixed") p.fillRect(box.adjusted(8, 8, -8, -8), QColor(0, 128, 0));
        if (name == "tinted") p.fillRect(box.adjusted(8, 8, -8, -8), tint);
        if (name == "two-tone") {  // the tint plus one fixed colour
            p.fillRect(box.adjusted(8, 8, -24, -8), tint);
            p.fillRect(box.adjusted(24, 8, -8, -8), Qt::black);
        }
        if (name == "half-strength") {  // coverage that follows the tint
            QColor c = tint;
            // The colour follows the tint but the alpha changes with it. This fails the audit only
            // while one of its two tints has red in it and the other has none.
            c.setAlphaF(tint.red() > 0 ? 0.5 : 1.0);
            p.fillRect(box.adjusted(8, 8, -8, -8), c);
        }
    };
    // "blank" matches no branch and draws nothing; with no covered pixel there is nothing to break
    // the rule, so it passes.
    const auto r = GlyphAudit::audit({"fixed", "tinted", "two-tone", "half-strength", "blank"}, source);
    EXPECT_EQ(r.lines, lines({"GLYPH FAIL fixed \u2014 not a template image",
                              "GLYPH OK tinted (resolves, template)",
                              "GLYPH FAIL two-tone \u2014 not a template image",
                              "GLYPH FAIL half-strength \u2014 not a template image",
                              "GLYPH OK blank (resolves, template)",
                              "GLYPH-AUDIT FAIL \u2014 5 glyphs audited, 3 failures"}));
}

// Every symbol name in the application's sources: the literals that begin with a word of the
// symbol vocabulary (the glyph table's first words), less the few that are no symbol.
TEST(GlyphAudit, EverySymbolTheSourcesNamePasses) {
    // Only the part before the first dot is kept: "arrow.down.circle" adds "arrow". A symbol with
    // a new first word is therefore looked for as soon as the table has it.
    QStringList vocabulary;
    for (const QString& n : BrantelRuntime::Glyphs::names()) vocabulary << n.section('.', 0, 0);
    vocabulary.removeDuplicates();
    // These are compared as whole names, so "menubar.presence" is left out while
    // "menubar.rectangle" is still audited. A new literal that is no symbol but starts with a
    // vocabulary word has to be added here.
    const QStringList notSymbols{"menubar.presence", "menubar.readout",  // preference keys
                                 "info",                                 // a request word
                                 "xmark", "checkmark.circle"};           // name prefixes
    // Matches a complete quoted literal of lower-case words and digits joined by dots, such as
    // "clock.arrow.circlepath"; a capital, a blank or a hyphen rules it out. The raw string needs
    // its own delimiter because the pattern itself holds a parenthesis followed by a quote.
    const QRegularExpression literal(R"re("([a-z0-9]+(?:\.[a-z0-9]+)*)")re");
    QStringList used;
    QDirIterator it(QString(BRANTEL_SOURCE_DIR) + "/app", {"*.cpp", "*.hpp"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains("/tests/")) continue;
        QFile f(path);
        // An unreadable file ends the test, as its symbols would otherwise go unaudited without
        // notice.
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        auto matches = literal.globalMatch(QString::fromUtf8(f.readAll()));
        while (matches.hasNext()) {
            const QString name = matches.next().captured(1);
            if (vocabulary.contains(name.section('.', 0, 0)) && !notSymbols.contains(name))
                used << name;
        }
    }
    used.removeDuplicates();
    // Checks the scan against names known to stand in the sources: a shortcut's symbol that is
    // missing from the list means the scan lost it. Reading through data() relies on the views
    // coming from terminated string literals.
    for (const auto& row : BrantelShortcuts::appShortcuts())
        EXPECT_TRUE(used.contains(QString::fromUtf8(row.systemImage.data())));
    // An empty or nearly empty scan would pass the audit below with no failures, so the number of
    // names found is checked first.
    EXPECT_GE(used.size(), 20);
    const auto r = GlyphAudit::audit(used, GlyphAudit::GlyphSource::table());
    EXPECT_EQ(r.failures, 0) << r.lines.join('\n').toStdString();
}

// --- Helper proof.

struct Recorded {
    // What the faked ports saw. It must outlive the ports made over it, as their functions hold it
    // by reference.
    std::vector<std::string> lines;
    std::atomic<int> connects{0};
};

// Ports that succeed or fail as told. The results are copied into the functions, so one set of
// ports can be run repeatedly and the caller's values may go away.
HelperProof::Ports fakePorts(Recorded& rec,
                             brantel_engine::Result<void, ActivationFailure> installed,
                             brantel_engine::Result<BrantelActivation::ProbeReply, ActivationFailure> reply) {
    HelperProof::Ports p;
    p.install = [installed] { return installed; };
    p.connect = [&rec]() -> brantel_engine::Result<BrantelActivation::HelperConnection, ActivationFailure> {
        // Counted so that a test can show that a failed install never reaches the connection.
        ++rec.connects;
        // Nothing listens at this path; making the connection still succeeds, and the faked probe
        // ignores it.
        return BrantelActivation::HelperConnection::endpoint("/nonexistent/helper.sock");
    };
    p.probe = [reply](const auto&, const BrantelActivation::ActivationRequest& request) {
        // Checks the request that run() builds. These lines execute on the probe's own thread, and
        // run() waits for the reply, so they are done before the case ends.
        EXPECT_EQ(request.port, 445);
        EXPECT_EQ(request.share, "BrantelTM");
        EXPECT_EQ(request.user, "timemachine");
        // A probe carries only port, share and user; neither a bundle path nor a secret may go
        // with it.
        EXPECT_FALSE(request.appBundlePath);
        EXPECT_FALSE(request.secret);
        return reply;
    };
    p.print = [&rec](const std::string& line) { rec.lines.push_back(line); };
    return p;
}

BrantelActivation::ProbeReply reply(int64_t protocol, std::string version, bool registered) {
    BrantelActivation::ProbeReply r;
    r.protocolVersion = protocol;
    r.bundleVersion = std::move(version);
    r.registered = registered;
    return r;
}

TEST(HelperProof, LinesAndStatusForEachOutcome) {
    const std::string head1 = "helper-proof: app bundle id com.brantel.app";
    const std::string head2 = "helper-proof: helper label com.brantel.helper";
    const std::string blessed = "helper-proof: SMJobBless ok \u2014 helper installed for label com.brantel.helper";
    // The reply that counts as current. The cases below change one field at a time, so raising the
    // protocol or bundle version in the constants means changing these values and the expected
    // lines too.
    const auto ok = reply(5, "51", false);
    struct Case {
        const char* name;
        brantel_engine::Result<void, ActivationFailure> installed;
        brantel_engine::Result<BrantelActivation::ProbeReply, ActivationFailure> probed;
        int status;
        // The lines after the two heading lines, which are printed whatever the outcome.
        std::vector<std::string> tail;
    };
    // An empty initializer for the install result stands for success. Status 2 belongs to
    // approvalNeeded alone; another install failure or a failed probe gives 1, and an answer with
    // the wrong protocol or version gives 3.
    const std::vector<Case> cases{
        {"dismissed", brantel_engine::Err{ActivationFailure{Kind::approvalNeeded, ""}}, ok, 2,
         {"helper-proof: SMJobBless FAILED: approvalNeeded: \"\""}},
        {"not bundled", brantel_engine::Err{ActivationFailure{Kind::helperNotBundled, "x is missing"}}, ok, 1,
         {"helper-proof: SMJobBless FAILED: helperNotBundled: \"x is missing\""}},
        {"probe failed", {}, brantel_engine::Err{ActivationFailure{Kind::helperUnavailable, "no answer from the helper"}}, 1,
         {blessed, "helper-proof: probe FAILED: helperUnavailable: \"no answer from the helper\""}},
        {"proven", {}, ok, 0,
         {blessed, "helper-proof: probe round-trip ok \u2014 protocol 5, bundleVersion 51 (expected 51), registered false"}},
        {"registered", {}, reply(5, "51", true), 0,
         {blessed, "helper-proof: probe round-trip ok \u2014 protocol 5, bundleVersion 51 (expected 51), registered true"}},
        {"other version", {}, reply(5, "52", true), 3,
         {blessed, "helper-proof: probe round-trip ok \u2014 protocol 5, bundleVersion 52 (expected 51), registered true"}},
        {"version with a blank", {}, reply(5, "51 ", false), 3,
         {blessed, "helper-proof: probe round-trip ok \u2014 protocol 5, bundleVersion 51  (expected 51), registered false"}},
        {"other protocol", {}, reply(4, "51", false), 3,
         {blessed, "helper-proof: probe round-trip ok \u2014 protocol 4, bundleVersion 51 (expected 51), registered false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded rec;
        EXPECT_EQ(HelperProof::run(fakePorts(rec, c.installed, c.probed)), c.status);
        std::vector<std::string> expected{head1, head2};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(rec.lines, expected);
        // One connection after a good install, none after a failed one.
        EXPECT_EQ(rec.connects, c.installed.ok() ? 1 : 0);
    }

    // A failed connection setup is tested apart from the table, because the connect of fakePorts()
    // always succeeds.
    Recorded rec;
    auto ports = fakePorts(rec, {}, ok);
    ports.connect = [] () -> brantel_engine::Result<BrantelActivation::HelperConnection, ActivationFailure> {
        return brantel_engine::Err{ActivationFailure{Kind::unsupportedBuild, "no team identifier"}};
    };
    EXPECT_EQ(HelperProof::run(ports), 1);
    EXPECT_EQ(rec.lines.back(), "helper-proof: connection setup FAILED: unsupportedBuild: \"no team identifier\"");
}

TEST(HelperProof, AProbeThatNeverEndsIsBounded) {
    Recorded rec;
    auto ports = fakePorts(rec, {}, reply(5, "51", false));
    // Shared with the probe, whose detached thread can still be reading the flag after this test
    // has returned.
    auto release = std::make_shared<std::atomic<bool>>(false);
    ports.probe = [release](const auto&, const auto&) {
        while (!*release) std::this_thread::sleep_for(5ms);
        return brantel_engine::Result<BrantelActivation::ProbeReply, ActivationFailure>(reply(5, "51", false));
    };
    // Far shorter than the default of 30 seconds, to keep the test quick; the probe cannot finish
    // before it, since the flag is set only after run() returns.
    ports.probeBound = 100ms;
    EXPECT_EQ(HelperProof::run(ports), 1);
    EXPECT_EQ(rec.lines.back(), "helper-proof: probe FAILED: helperUnavailable: \"no probe result\"");
    *release = true;  // the late outcome lands in the abandoned slot
}

// A listener that takes the connection and never answers: the connection's own bound is long,
// the proof's wait ends first.
TEST(HelperProof, AHelperThatAcceptsAndNeverAnswersIsBounded) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/helper.sock";
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address field is a short fixed array, so the copy is bounded by its size and always
    // terminated.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    // Takes the connection and holds it open without a word.
    int held = -1;
    // accept() blocks until the probe connects, so it needs a thread of its own. The descriptor it
    // writes is read only after the join.
    std::thread taker([&] { held = ::accept(fd, nullptr, nullptr); });
    const auto connection = BrantelActivation::HelperConnection::endpoint(path);
    BrantelActivation::ActivationRequest request;
    request.port = 445;
    request.share = "BrantelTM";
    request.user = "timemachine";
    // No probe is passed, so the connection's real one runs against the socket.
    const auto outcome = HelperProof::probeSynchronously(connection, request, 300ms);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, Kind::helperUnavailable);
    EXPECT_EQ(outcome.error().detail, "no probe result");
    // Returns once the connection has been accepted, which shows that the probe did reach the
    // listener and was not simply refused.
    taker.join();
    EXPECT_GE(held, 0);
    ::close(held);
    ::close(fd);
}

}  // namespace
