// brantel-connect-gallery: renders the connection screens in one appearance into PNG files, for
// screenshots a reviewer looks at: each screen in the application's theme, on the popover's
// surface where the popover shows it. Every screen is staged with scripted answers (no network,
// no keychain). Prints "SHOT <name> <path> <width>x<height>" per file, then "DONE".
//   brantel-connect-gallery [--dark] --out DIR
#include "app/connect-ui/connect_panel_view.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QTextStream>
#include <QThread>
#include <atomic>
#include <cstdio>

#include "app/connect-ui/branch_steps_sheet.hpp"
#include "app/connect-ui/consent_bridge.hpp"
#include "app/connect-ui/guided_keys_sheet.hpp"
#include "app/connect/connect_copy.hpp"
#include "app/shell/testing/app_theme.hpp"

using namespace BrantelConnect;
using ConnectKit::Provider;
using Account = ConnectKit::ConnectState::Account;

namespace {

std::atomic<bool> gRelease{false};
std::atomic<bool> gHoldAccounts{false};  // the account list is held while set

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

// Takes each screen on the popover's surface, in the application's theme. A screen keeps its
// surface from one picture to the next; the surface outlives a screen that goes first.
class Shots {
  public:
    Shots(QString dir, brantel_shell_testing::AppTheme& theme)
        : dir_(std::move(dir)), theme_(theme) {}

    void take(const QString& name, QWidget* w) {
        QWidget* shown = surface(w);
        shown->show();
        settle();
        if (shown->layout() != nullptr) shown->layout()->activate();
        settle();
        save(name, shown->grab());
    }

    // The screen under `w` and down to the bottom of `below` (a list that opened under it, a
    // window of its own); on a platform without a screen to read, `w` alone.
    void takeScreen(const QString& name, QWidget* w, QWidget* below) {
        take(name, w);
        QWidget* shown = surface(w);
        QScreen* screen = shown->screen();
        if (QGuiApplication::platformName() == QLatin1String("offscreen") || screen == nullptr)
            return;
        below->show();
        settle();
        QRect area = shown->frameGeometry();
        area.setBottom(std::max(area.bottom(), below->frameGeometry().bottom() + 4));
        save(name, screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()));
    }

  private:
    struct Hosted {
        QPointer<QWidget> screen;
        std::unique_ptr<brantel_shell_testing::PopoverSurface> surface;
    };

    QWidget* surface(QWidget* w) {
        for (Hosted& h : hosted_)
            if (h.screen == w) return h.surface.get();
        hosted_.push_back({w, std::make_unique<brantel_shell_testing::PopoverSurface>(theme_, w)});
        return hosted_.back().surface.get();
    }

    void save(const QString& name, const QPixmap& shot) {
        const QString suffix = theme_.dark() ? QStringLiteral("dark") : QStringLiteral("light");
        const QString path = dir_ + "/connect-" + name + "-" + suffix + ".png";
        shot.save(path);
        std::printf("SHOT %s %s %dx%d\n", qPrintable(name), qPrintable(path), shot.width(),
                    shot.height());
        std::fflush(stdout);
    }

    QString dir_;
    brantel_shell_testing::AppTheme& theme_;
    std::vector<Hosted> hosted_;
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
    bool dark = false;
    QString out = QStringLiteral(".");
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--dark") dark = true;
        if (args[i] == "--out" && i + 1 < args.size()) out = args[++i];
    }
    QDir().mkpath(out);
    brantel_shell_testing::AppTheme theme;
    theme.setDark(dark);
    Shots shots(out, theme);
    brantel_platform::FakeDesktopSettings& desktop = theme.desktop();

    ConnectKit::Http http;
    brantel_platform::FakePasteboard pasteboard;
    const auto now =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());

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
                {account("r2", "r2:acc:tm-office", "tm-office", false,
                         now + std::chrono::hours(26 * 24)),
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
    auto sheetFor = [&](Provider p, GuidedKeysModel::RunProbe probe,
                        GuidedKeysModel::CommitConnection commit) {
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
        shots.take(QStringLiteral("keys-fresh-") + QString::fromUtf8(p.rawValue().data()),
                   sheet.get());
    }
    auto fill = [](GuidedKeysSheet& s,
                   const char* endpoint = "https://s3.us-west-2.amazonaws.com") {
        s.model().setEndpoint(endpoint);
        s.model().edit(GuidedKeysModel::Field::bucket, "tm-studio");
        s.model().edit(GuidedKeysModel::Field::accessKey, "AKIAIOSFODNN7EXAMPLE");
        s.model().edit(GuidedKeysModel::Field::secretKey,
                       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    };
    {
        std::unique_ptr<GuidedKeysSheet> sheet(sheetFor(
            Provider::s3,
            [](const GuidedKeysModel::Inputs&)
                -> brantel_engine::Result<GuidedKeysModel::ProbeOutcome,
                                          GuidedKeysModel::ProbeError> {
                while (!gRelease.load()) QThread::msleep(5);
                return GuidedKeysModel::ProbeOutcome{true};
            },
            [](const Account&,
               const ConnectKit::S3Credentials&) -> brantel_engine::Result<void, std::string> {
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
                -> brantel_engine::Result<GuidedKeysModel::ProbeOutcome,
                                          GuidedKeysModel::ProbeError> {
                return brantel_engine::Err{GuidedKeysModel::ProbeError{
                    ConnectKit::S3Probe::Failure::auth(), std::nullopt}};
            },
            okCommit));
        fill(*sheet, "https://s3.us-west-004.backblazeb2.com");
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
                if (mintFails)
                    return brantel_engine::Err{
                        WizardError::of(ConnectKit::S3Probe::Failure::hashMismatch())};
                return std::string("AKIDMINTED12345");
            });
    };
    namespace WM = ConnectKit::ConnectWizardMachine;
    {
        gRelease = false;
        BranchStepsSheet sheet(
            Provider::r2, {}, [] {},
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
        auto* model = new ConnectWizardModel(
            Provider::r2, ctx, [prompt]() -> WizardResult<ConnectKit::OAuthGrant> {
                const auto texts = ConnectKit::PreConsentHint::texts(Provider::r2);
                if (!texts || !prompt(*texts)) return brantel_engine::Err{WizardError::cancelled()};
                return ConnectKit::OAuthGrant{};
            });
        BranchStepsSheet sheet(
            Provider::r2, ctx, [] {}, model);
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
        auto* model = new ConnectWizardModel(
            Provider::r2, ctx, [open]() -> WizardResult<ConnectKit::OAuthGrant> {
                (void)open(
                    "https://dash.cloudflare.com/oauth2/auth?response_type=code&client_id=brantel"
                    "&redirect_uri=http%3A%2F%2F127.0.0.1%3A18796%2Foauth%2Fr2&state=k2x9qp");
                while (!gRelease.load()) QThread::msleep(5);
                return brantel_engine::Err{WizardError::cancelled()};
            });
        BranchStepsSheet sheet(
            Provider::r2, ctx, [] {}, model);
        sheet.show();
        waitFor([&] { return !sheet.shownAddress().isEmpty(); });
        shots.take("signin-nobrowser", &sheet);
        gRelease = true;
        sheet.exit();
    }
    {
        ConnectKit::ProviderClient client(http);
        BranchStepsSheet sheet(
            Provider::digitalocean, {}, [] {},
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
