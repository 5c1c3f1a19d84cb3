// The connection screens' pure pieces: the panel's rules, the formatters, the host label, the
// colours, and the access-key form's region and validity.
#include "app/connect-ui/guided_keys_model.hpp"

#include <gtest/gtest.h>

#include <QPalette>
#include <cstring>

#include "app/connect-ui/connect_format.hpp"
#include "app/connect-ui/connect_panel_machine.hpp"
#include "app/connect-ui/hostname.hpp"
#include "app/connect-ui/surfaces_token.hpp"

namespace BrantelConnect {
namespace {

using namespace ConnectPanelMachine;
using ConnectKit::Provider;

// The table crosses the three starting states, a sheet up, a key sheet up and none, with the four
// event kinds. An open event replaces whatever is showing, while a dismissal closes only its own
// kind. That second rule matters when one sheet takes over from another: the dismissal of the old
// sheet can arrive late, and it must not close the new one.
TEST(ConnectPanelMachineTest, EveryModalTransition) {
    const Modal up = Modal::sheet(Provider::r2);
    const Modal keys = Modal::keySheet(Provider::b2);
    const Modal none = Modal::none();
    struct Case {
        Modal from;
        ModalEvent event;
        Modal to;
    };
    const Case cases[] = {
        {up, ModalEvent::openSheet(Provider::digitalocean), Modal::sheet(Provider::digitalocean)},
        {up, ModalEvent::openSheet(Provider::r2), up},
        {up, ModalEvent::openKeySheet(Provider::wasabi), Modal::keySheet(Provider::wasabi)},
        {up, ModalEvent::sheetDismissed(), none},
        {up, ModalEvent::keySheetDismissed(), up},
        {keys, ModalEvent::openSheet(Provider::digitalocean), Modal::sheet(Provider::digitalocean)},
        {keys, ModalEvent::openKeySheet(Provider::s3), Modal::keySheet(Provider::s3)},
        {keys, ModalEvent::sheetDismissed(), keys},
        {keys, ModalEvent::keySheetDismissed(), none},
        {none, ModalEvent::openSheet(Provider::r2), up},
        {none, ModalEvent::openKeySheet(Provider::b2), keys},
        {none, ModalEvent::sheetDismissed(), none},
        {none, ModalEvent::keySheetDismissed(), none},
    };
    // The events run through a pure function, so the rows are independent and their order does not
    // matter. The kinds are streamed as numbers so that a failing row can be told from its
    // neighbours.
    for (const auto& c : cases) {
        EXPECT_EQ(transition(c.from, c.event), c.to)
            << static_cast<int>(c.from.kind) << " by " << static_cast<int>(c.event.kind);
    }
}

TEST(ConnectPanelMachineTest, RowOperations) {
    const RowKey a = RowKey::account("r2:A:b"), b = RowKey::account("s3:b");
    Operations ops = begin({}, a, RowOperation::verifying);
    EXPECT_EQ(ops, (Operations{{a, RowOperation::verifying}}));
    EXPECT_EQ(begin(ops, a, RowOperation::rotating), ops);  // the running one keeps the key
    ops = begin(ops, b, RowOperation::verifying);
    EXPECT_EQ(ops.size(), 2u);
    EXPECT_EQ(end(ops, a), (Operations{{b, RowOperation::verifying}}));
    // Ending an operation for a key that has none returns the map as it was, so a finish reported
    // twice does no harm.
    EXPECT_EQ(end(ops, RowKey::ledgerRetry()), ops);
    EXPECT_FALSE(isRotating(ops));
    // Both accounts are only verifying here, so nothing rotates yet. Adding the ledger retry flips
    // the answer although its operation is also verifying: that row counts as rotating by its key.
    EXPECT_TRUE(isRotating(begin(ops, RowKey::ledgerRetry(), RowOperation::verifying)));
    EXPECT_FALSE(isBusy(ops, RowKey::account("")));
    // An account with an empty name is still an account key. It is busy when it was begun itself,
    // and the ledger retry, which has no account name, must not be mistaken for it.
    EXPECT_TRUE(isBusy(begin({}, RowKey::account(""), RowOperation::verifying),
                       RowKey::account("")));
    EXPECT_FALSE(isBusy(begin({}, RowKey::ledgerRetry(), RowOperation::rotating),
                        RowKey::account("")));
}

TEST(ConnectFormatTest, ShortKeyCountsCharacters) {
    EXPECT_EQ(ConnectFormat::shortKey("ABCDEFGHIJKL"), "ABCDEFGHIJKL");
    EXPECT_EQ(ConnectFormat::shortKey("ABCDEFGHIJKLM"), QString::fromUtf8("ABCDEF\u2026JKLM"));
    // A family emoji (a joined sequence) and an e with a combining acute accent are one each.
    const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const QString accented = QString::fromUtf8("e\u0301");
    // The count is 1 + 4 + 1 + 5 + 1 = 12 visible characters, though the string holds 21 UTF-16
    // units. Counting units would shorten it and could cut through the emoji.
    const QString twelve = family + "BCDE" + accented + "GHIJK" + accented;
    EXPECT_EQ(ConnectFormat::shortKey(twelve), twelve);
    const QString thirteen = family + "BCDE" + accented + "GHIJKL" + accented;
    // With one more letter the first six are the family, B, C, D, E and the accented e. The last
    // four are J, K, L and the accented e.
    EXPECT_EQ(ConnectFormat::shortKey(thirteen),
              family + "BCDE" + accented + QChar(0x2026) + "JKL" + accented);
}

TEST(ConnectFormatTest, ErrorLine) {
    EXPECT_EQ(ConnectFormat::errorLine(std::nullopt), QString::fromUtf8("That didn't work \u2014 try again."));
    // An empty message is treated like a missing one, so the person gets the general line and not
    // a blank.
    EXPECT_EQ(ConnectFormat::errorLine(std::optional<std::string>("")),
              QString::fromUtf8("That didn't work \u2014 try again."));
    EXPECT_EQ(ConnectFormat::errorLine(ConnectKit::S3Probe::Failure::hashMismatch()),
              QString::fromUtf8("The read-back didn't match \u2014 try again."));
}

// The name reader is passed in, which lets the test choose the name and the return code. The
// result is the part before the first dot. A name made of dots alone has no such part and comes
// back whole, and a reader that reports failure gives an empty string.
TEST(HostnameTest, FirstLabel) {
    auto with = [](const char* name) {
        return Hostname::current([name](char* buffer, std::size_t size) {
            std::strncpy(buffer, name, size);
            return 0;
        });
    };
    EXPECT_EQ(with("studio.local"), "studio");
    EXPECT_EQ(with("studio"), "studio");
    EXPECT_EQ(with("..."), "...");
    EXPECT_EQ(with(""), "");
    EXPECT_EQ(Hostname::current([](char*, std::size_t) { return -1; }), "");
    // This one asks the real machine, whose name is unknown, so it can only require a string that
    // is not null.
    EXPECT_FALSE(Hostname::current().isNull());
}

TEST(SurfacesTokenTest, AdaptiveByPalette) {
    QPalette light, dark;
    light.setColor(QPalette::Window, QColor(0xF5, 0xF5, 0xF5));
    dark.setColor(QPalette::Window, QColor(0x1E, 0x1E, 0x1E));
    // The variant follows the palette's window colour, near white or near black here. The mask
    // drops the alpha byte, which rgb() fills in as opaque.
    EXPECT_EQ(color(SurfacesToken::accentText, light).rgb() & 0xFFFFFF, 0x7A5A22u);
    EXPECT_EQ(color(SurfacesToken::accentText, dark).rgb() & 0xFFFFFF, 0xE3B563u);
    EXPECT_EQ(color(SurfacesToken::accent, light), color(SurfacesToken::accent, dark));
    EXPECT_EQ(color(SurfacesToken::accentOn, light), color(SurfacesToken::accentOn, dark));
    EXPECT_EQ(color(SurfacesToken::rail, dark).rgb() & 0xFFFFFF, 0x323B45u);
    // Alpha is held as a rounded integer, so 0.1 is compared with a tolerance.
    EXPECT_NEAR(color(SurfacesToken::quietHover, light).alphaF(), 0.1, 0.01);
}

TEST(GuidedKeysFormTest, RegionFromHost) {
    struct Case {
        const char* host;
        Provider provider;
        std::optional<std::string> region;
    };
    // Empty labels are dropped first, so "s3..amazonaws.com" counts as s3, amazonaws, com. With
    // three labels or more, the region is the first one, or the second when the first is exactly
    // "s3". The match is case-sensitive, which is why "S3" itself comes back. Two labels give
    // none, and neither do R2, MinIO and the other provider, whatever the host.
    const Case cases[] = {
        {"s3.eu-central-003.backblazeb2.com", Provider::b2, "eu-central-003"},
        {"nyc3.digitaloceanspaces.com", Provider::digitalocean, "nyc3"},
        {"s3..amazonaws.com", Provider::s3, "amazonaws"},
        {"s3.wasabisys.com", Provider::wasabi, "wasabisys"},
        {"eu-west-1.wasabisys.com", Provider::wasabi, "eu-west-1"},
        {"S3.us-west-2.amazonaws.com", Provider::s3, "S3"},
        {"wasabisys.com", Provider::wasabi, std::nullopt},
        {"acct.r2.cloudflarestorage.com", Provider::r2, std::nullopt},
        {"minio.lan.example", Provider::minio, std::nullopt},
        {"a.b.c", Provider::other, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GuidedKeysModel::regionFrom(c.host, c.provider), c.region) << c.host;
    }
}

TEST(GuidedKeysFormTest, EndpointNeedsAWholeHost) {
    struct Case {
        const char* endpoint;
        bool fine;
    };
    // The scheme must be lower-case https. The host may carry a port and a trailing slash, but it
    // needs a name before the port and no empty label at its start or in its middle.
    const Case cases[] = {
        {"https://s3.us-west-2.amazonaws.com", true},
        {"https://minio.local:9000", true},
        {"https://10.0.0.5:9000/", true},
        {"http://s3.us-west-2.amazonaws.com", false},
        {"HTTPS://s3.amazonaws.com", false},
        {"https://", false},
        {"https://:", false},
        {"https://s3..amazonaws.com", false},
        {"https://.example.com", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The function returns the problem, so an empty optional means the endpoint is usable.
        EXPECT_EQ(!GuidedKeysModel::endpointProblem(c.endpoint).has_value(), c.fine) << c.endpoint;
    }
}

}  // namespace
}  // namespace BrantelConnect
