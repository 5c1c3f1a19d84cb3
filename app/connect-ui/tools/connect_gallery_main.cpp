// brantel-connect-gallery: renders the connection screens in one appearance into PNG files, for
// screenshots a reviewer looks at. Every screen is staged with scripted answers (no network, no
// keychain). Prints "SHOT <name> <path> <width>x<height>" per file, then "DONE".
//   brantel-connect-gallery [--dark] --out DIR
#include "app/connect-ui/connect_panel_view.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QScreen>
#include <QDir>
#include <QElapsedTimer>
#include <QLayout>
#include <QLineEdit>
#include <QPalette>
#include <QStyleFactory>
#include <QTextStream>
#include <QThread>
#include <atomic>
#include <cstdio>

#include "app/connect-ui/branch_steps_sheet.hpp"
#include "app/connect-ui/consent_bridge.hpp"
#include "app/connect-ui/guided_keys_sheet.hpp"
#include "app/connect/connect_copy.hpp"

using namespace BrantelConnect;
using ConnectKit::Provider;
using Account = ConnectKit::ConnectState::Account;

namespace {

std::atomic<bool> gRelease{false};
std::atomic<bool> gHoldAccounts{false};  // the account list is held while set

QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x1E, 0x21, 0x26));
    p.setColor(QPalette::WindowText, QColor(0xEC, 0xEC, 0xEC));
    p.setColor(QPalette::Base, QColor(0x2A, 0x2E, 0x34));
    p.setColor(QPalette::AlternateBase, QColor(0x30, 0x34, 0x3A));
    p.setColor(QPalette::Text, QColor(0xEC, 0xEC, 0xEC));
    p.setColor(QPalette::Button, QColor(0x33, 0x37, 0x3D));
    p.setColor(QPalette::ButtonText, QColor(0xEC, 0xEC, 0xEC));
    p.setColor(QPalette::PlaceholderText, QColor(0x9A, 0x9E, 0xA4));
    p.setColor(QPalette::Mid, QColor(0x45, 0x49, 0x50));
    p.setColor(QPalette::Highlight, QColor(0xE3, 0xB5, 0x63));
    p.setColor(QPalette::HighlightedText, QColor(0x14, 0x17, 0x1B));
    return p;
}

QPalette lightPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0xF6, 0xF4, 0xF0));
    p.setColor(QPalette::WindowText, QColor(0x1A, 0x1C, 0x1F));
    p.setColor(QPalette::Base, QColor(0xFF, 0xFF, 0xFF));
    p.setColor(QPalette::Text, QColor(0x1A, 0x1C, 0x1F));
    p.setColor(QPalette::Button, QColor(0xEC, 0xEA, 0xE6));
    p.setColor(QPalette::ButtonText, QColor(0x1A, 0x1C, 0x1F));
    p.setColor(QPalette::PlaceholderText, QColor(0x6E, 0x70, 0x74));
    p.setColor(QPalette::Mid, QColor(0xC8, 0xC6, 0xC2));
    // The brass accent in both appearances, as the application's windows have it.
    p.setColor(QPalette::Highlight, QColor(0xE3, 0xB5, 0x63));
    p.setColor(QPalette::HighlightedText, QColor(0x14, 0x17, 0x1B));
    return p;
}

void settle(int ms = 120) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 10000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

class Shots {
  public:
    explicit Shots(QString dir, QString suffix) : dir_(std::move(dir)), suffix_(std::move(suffix)) {}
    void take(const QString& name, QWidget* w) {
        w->show();
        settle();
        if (w->layout() != nullptr) w->layout()->activate();
        QSize size = w->sizeHint();
        // Wrapping text needs the height for the fixed width.
        if (QLayout* l = w->layout(); l != nullptr && l->hasHeightForWidth()) {
            size.setHeight(std::max(size.height(), l->totalHeightForWidth(size.width())));
        }
        w->resize(size);
        settle();
        const QPixmap shot = w->grab();
        const QString path = dir_ + "/connect-" + name + "-" + suffix_ + ".png";
        shot.save(path);
        std::printf("SHOT %s %s %dx%d\n", qPrintable(name), qPrintable(path), shot.width(),
                    shot.height());
        std::fflush(stdout);
    }

    // The screen under `w` and down to the bottom of `below` (a list that opened under it, a
    // window of its own); on a platform without a screen to read, `w` alone.
    void takeScreen(const QString& name, QWidget* w, QWidget* below) {
        take(name, w);
        QScreen* screen = w->screen();
        if (QGuiApplication::platformName() == QLatin1String("offscreen") || screen == nullptr)
            return;
        below->show();
        settle();
        QRect area = w->frameGeometry();
        area.setBottom(std::max(area.bottom(), below->frameGeometry().bottom() + 4));
        const QPixmap shot =
            screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        const QString path = dir_ + "/connect-" + name + "-" + suffix_ + ".png";
        shot.save(path);
        std::printf("SHOT %s %s %dx%d\n", qPrintable(name), qPrintable(path), shot.width(),
                    shot.height());
        std::fflush(stdout);
    }

  private:
    QString dir_, suffix_;
};

Account account(std::string provider, std::string keychain, std::string bucket, bool reauth,
                std::optional<ConnectKit::Instant> expires) {
    Account a;
    a.provider = std::move(provider);
    a.keychainAccount = std::move(keychain);
    a.bucket = std::move(bucket);
    a.needsReauth = reauth;
    a.accessTokenExpiresAt = expires;
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    bool dark = false;
    QString out = QStringLiteral(".");
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--dark") dark = true;
        if (args[i] == "--out" && i + 1 < args.size()) out = args[++i];
    }
    QDir().mkpath(out);
    app.setPalette(dark ? darkPalette() : lightPalette());
    Shots shots(out, dark ? QStringLiteral("dark") : QStringLiteral("light"));

    ConnectKit::Http http;
    brantel_platform::FakePasteboard pasteboard;
    brantel_platform::FakeDesktopSettings desktop;
    desktop.setAnimationsEnabled(false);
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());

    auto services = [&](ConnectKit::ConnectionManager& m, bool r2Client) {
        ConnectPanelView::Services s;
        s.manager = &m;
        s.http = &http;
        s.desktop = &desktop;
        s.pasteboard = &pasteboard;
        s.oneClickRegistered = [r2Client](Provider p) { return r2Client && p == Provider::r2; };
        s.now = [now] { return now; };
        return s;
    };

    {
        ConnectKit::ConnectionManager empty(ConnectKit::ConnectState{}, {});
        ConnectPanelView view(services(empty, true));
        shots.take("panel-empty", &view);
        view.toggleExpanded(Provider::r2);
        shots.take("row-r2-oneclick", &view);
    }
    {
        ConnectKit::ConnectionManager empty(ConnectKit::ConnectState{}, {});
        ConnectPanelView view(services(empty, false));
        view.toggleExpanded(Provider::r2);
        shots.take("row-r2-keys", &view);
        view.toggleExpanded(Provider::s3);
        shots.take("row-s3", &view);
    }
    {
        ConnectKit::ConnectionManager full(
            ConnectKit::ConnectState{
                {account("r2", "r2:acc:tm-office", "tm-office", false, now + std::chrono::hours(26 * 24)),
                 account("s3", "s3:tm-home", "tm-home", false, std::nullopt),
                 account("digitalocean", "digitalocean:team:old", "old", true, now)},
                {ConnectKit::ConnectCopy::passwordRotatedLine(),
                 "Delete the API token \"brantel-k2x9qp\" in Cloudflare's dashboard.",
                 ConnectKit::ConnectCopy::passwordRotationFailedLine()}},
            {});
        ConnectPanelView view(services(full, true));
        shots.take("panel-accounts", &view);
    }

    ConnectKit::ConnectionManager m(ConnectKit::ConnectState{}, {});
    auto sheetFor = [&](Provider p, GuidedKeysModel::RunProbe probe, GuidedKeysModel::CommitConnection commit) {
        auto* model = new GuidedKeysModel(
            p, m, http, pasteboard, std::move(probe),
            [](const GuidedKeysModel::Inputs&) { return std::vector<std::string>{}; },
            std::move(commit));
        auto* sheet = new GuidedKeysSheet(model, nullptr, [] {});
        return sheet;
    };
    auto okProbe = [](const GuidedKeysModel::Inputs&)
        -> brantel_engine::Result<GuidedKeysModel::ProbeOutcome, GuidedKeysModel::ProbeError> {
        return GuidedKeysModel::ProbeOutcome{true};
    };
    auto okCommit = [](const Account&, const ConnectKit::S3Credentials&)
        -> brantel_engine::Result<void, std::string> { return {}; };
    for (Provider p : {Provider::other, Provider::minio, Provider::s3}) {
        std::unique_ptr<GuidedKeysSheet> sheet(sheetFor(p, okProbe, okCommit));
        shots.take(QStringLiteral("keys-fresh-") + QString::fromUtf8(p.rawValue().data()), sheet.get());
    }
    auto fill = [](GuidedKeysSheet& s) {
        s.model().setEndpoint("https://s3.us-west-2.amazonaws.com");
        s.model().edit(GuidedKeysModel::Field::bucket, "tm-studio");
        s.model().edit(GuidedKeysModel::Field::accessKey, "AKIAIOSFODNN7EXAMPLE");
        s.model().edit(GuidedKeysModel::Field::secretKey, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    };
    {
        std::unique_ptr<GuidedKeysSheet> sheet(sheetFor(
            Provider::s3,
            [](const GuidedKeysModel::Inputs&)
                -> brantel_engine::Result<GuidedKeysModel::ProbeOutcome, GuidedKeysModel::ProbeError> {
                while (!gRelease.load()) QThread::msleep(5);
                return GuidedKeysModel::ProbeOutcome{true};
            },
            [](const Account&, const ConnectKit::S3Credentials&)
                -> brantel_engine::Result<void, std::string> {
                while (gRelease.load()) QThread::msleep(5);  // held until the shot is taken
                return {};
            }));
        fill(*sheet);
        BrantelRuntime::spawn(sheet->model().verifyAndSave());
        shots.take("keys-running", sheet.get());
        gRelease = true;
        waitFor([&] { return sheet->model().state().probeSucceeded(); });
        shots.take("keys-verified", sheet.get());
        gRelease = false;
        waitFor([&] { return !sheet->model().verifying(); });
        shots.take("keys-saved", sheet.get());
    }
    {
        std::unique_ptr<GuidedKeysSheet> sheet(sheetFor(
            Provider::b2,
            [](const GuidedKeysModel::Inputs&)
                -> brantel_engine::Result<GuidedKeysModel::ProbeOutcome, GuidedKeysModel::ProbeError> {
                return brantel_engine::Err{GuidedKeysModel::ProbeError{ConnectKit::S3Probe::Failure::auth(), std::nullopt}};
            },
            okCommit));
        fill(*sheet);
        BrantelRuntime::spawn(sheet->model().verifyAndSave());
        waitFor([&] { return !sheet->model().verifying(); });
        shots.take("keys-probe-failed", sheet.get());
    }
    // The one-click sheet through its phases, over scripted answers.
    auto wizard = [&](Provider p, std::vector<ConnectKit::ProviderAccount> accounts,
                      ConnectWizardModel::Buckets buckets, bool mintFails) {
        ConnectWizardModel::Context ctx;
        ctx.hasClientID = [](Provider) { return true; };
        return new ConnectWizardModel(
            p, ctx,
            []() -> WizardResult<ConnectKit::OAuthGrant> {
                while (!gRelease.load()) QThread::msleep(5);
                ConnectKit::OAuthGrant g;
                g.accessToken = "at";
                g.grantedScopes = "read write";
                return g;
            },
            [accounts](const ConnectKit::OAuthGrant&)
                -> WizardResult<std::vector<ConnectKit::ProviderAccount>> {
                while (gHoldAccounts.load()) QThread::msleep(5);
                return accounts;
            },
            [buckets](const ConnectKit::OAuthGrant&, const ConnectKit::ProviderAccount&)
                -> WizardResult<ConnectWizardModel::Buckets> { return buckets; },
            [mintFails](const ConnectWizardModel::MintInputs&) -> WizardResult<std::string> {
                if (mintFails) return brantel_engine::Err{WizardError::of(ConnectKit::S3Probe::Failure::hashMismatch())};
                return std::string("AKIDMINTED12345");
            });
    };
    namespace WM = ConnectKit::ConnectWizardMachine;
    {
        gRelease = false;
        BranchStepsSheet sheet(Provider::r2, {}, [] {},
                               wizard(Provider::r2, {{"A1", "Studio"}, {"A2", "Home office"}},
                                      {{"tm-office", std::nullopt}, {"photos", std::nullopt}}, true));
        shots.take("signin-signin", &sheet);
        gHoldAccounts = true;
        gRelease = true;
        waitFor([&] { return sheet.model().phase().as<WM::phase::LoadingAccounts>() != nullptr; });
        shots.take("signin-loadingaccounts", &sheet);
        gHoldAccounts = false;
        waitFor([&] { return sheet.model().phase().as<WM::phase::PickAccount>() != nullptr; });
        // The picker open, its list under it.
        if (auto* picker = sheet.findChild<QComboBox*>(QStringLiteral("accounts"))) {
            picker->showPopup();
            if (QWidget* list = picker->view() != nullptr ? picker->view()->window() : nullptr)
                shots.takeScreen("signin-accountpicker", &sheet, list);
            picker->hidePopup();
        }
        sheet.model().setSelectedAccount(ConnectKit::ProviderAccount{"A2", "Home office"});
        shots.take("signin-pickaccount", &sheet);
        BrantelRuntime::spawn(sheet.model().continueToBuckets());
        waitFor([&] { return sheet.model().phase().as<WM::phase::PickBucket>() != nullptr; });
        sheet.model().setSelectedBucket(ConnectWizardModel::BucketInfo{"tm-office", std::nullopt});
        BrantelRuntime::spawn(sheet.model().mint());
        waitFor([&] { return sheet.model().phase().as<WM::phase::Failed>() != nullptr; });
        shots.take("signin-failed-mint", &sheet);
    }
    {
        // The pre-consent page, with the kit's own texts for Cloudflare.
        ConsentBridge bridge;
        ConnectWizardModel::Context ctx;
        ctx.hasClientID = [](Provider) { return true; };
        ctx.consent = &bridge;
        auto prompt = bridge.prompt();
        auto* model = new ConnectWizardModel(Provider::r2, ctx, [prompt]() -> WizardResult<ConnectKit::OAuthGrant> {
            const auto texts = ConnectKit::PreConsentHint::texts(Provider::r2);
            if (!texts || !prompt(*texts)) return brantel_engine::Err{WizardError::cancelled()};
            return ConnectKit::OAuthGrant{};
        });
        BranchStepsSheet sheet(Provider::r2, ctx, [] {}, model);
        sheet.show();
        waitFor([&] { return sheet.asking(); });
        shots.take("signin-consent", &sheet);
        sheet.exit();
    }
    {
        // No browser could open the page: the address to open by hand, with its copy button.
        ConsentBridge bridge;
        ConnectWizardModel::Context ctx;
        ctx.hasClientID = [](Provider) { return true; };
        ctx.consent = &bridge;
        ctx.pasteboard = &pasteboard;
        auto open = bridge.browserOpener([](const std::string&) { return false; });
        gRelease = false;
        auto* model = new ConnectWizardModel(Provider::r2, ctx, [open]() -> WizardResult<ConnectKit::OAuthGrant> {
            (void)open("https://dash.cloudflare.com/oauth2/auth?response_type=code&client_id=brantel"
                       "&redirect_uri=http%3A%2F%2F127.0.0.1%3A18796%2Foauth%2Fr2&state=k2x9qp");
            while (!gRelease.load()) QThread::msleep(5);
            return brantel_engine::Err{WizardError::cancelled()};
        });
        BranchStepsSheet sheet(Provider::r2, ctx, [] {}, model);
        sheet.show();
        waitFor([&] { return !sheet.shownAddress().isEmpty(); });
        shots.take("signin-nobrowser", &sheet);
        gRelease = true;
        sheet.exit();
    }
    {
        ConnectKit::ProviderClient client(http);
        BranchStepsSheet sheet(Provider::digitalocean, {}, [] {},
                               wizard(Provider::digitalocean, {{"team", "DigitalOcean team"}},
                                      client.doSpacesBuckets(), false));
        sheet.show();
        waitFor([&] { return sheet.model().phase().as<WM::phase::PickBucket>() != nullptr; });
        sheet.model().setMakeNewBucket(true);
        sheet.model().setNewBucketRegion("ams3");
        shots.take("signin-pickbucket-do", &sheet);
        BrantelRuntime::spawn(sheet.model().mint());
        waitFor([&] { return sheet.model().phase().as<WM::phase::Done>() != nullptr; });
        shots.take("signin-done", &sheet);
    }
    std::printf("DONE\n");
    return 0;
}
