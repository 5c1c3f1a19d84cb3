/*
 * Photographs the application's windows in staged states and writes each picture as a PNG into one
 * folder, with a JSON layout beside many of them and a SNAPSHOT line printed for progress and
 * failures. A run goes through the light and then the dark variant; in each it walks the page
 * table, sends every admitted page to the routine for its kind of window, and ends with the
 * settings panes. A page routine loads a seed into the model, sets the colour scheme, spins the
 * event loop so that Qt can lay out and paint, captures, and closes the window again. The model,
 * the update voice and the presence store are shared by all pages and keep their state between
 * them, so each routine has to set or reset what its picture depends on.
 */
#include "app/shell/snapshot/snapshot.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/runtime/plain_text.hpp"
#include "app/runtime/preferences.hpp"
#include "app/runtime/text_styles.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/popover/status_window.hpp"
#include "app/shell/settings/about_settings.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/snapshot/snapshot_layout.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/ui/themed.hpp"
#include "app/shell/updates/update_strings.hpp"
#include "app/shell/updates/update_voice.hpp"
#include "app/shell/welcome_window.hpp"

namespace Brantel::Snapshot {

namespace {

using C = SnapshotSeed::Case;
using brantel_platform::ColorScheme;

// Gives x, y, width and height, not the far corner: a 360 by 480 window at 10, 20 reads "(10, 20,
// 360, 480)".
std::string frameText(const QRect& r) {
    return "(" + std::to_string(r.x()) + ", " + std::to_string(r.y()) + ", " +
           std::to_string(r.width()) + ", " + std::to_string(r.height()) + ")";
}

// Empty pieces are dropped and blanks are kept: "welcome,,connect-keys," gives two names, while
// "welcome, connect-keys" gives a second name with a leading blank that matches no page. An empty
// value gives an empty list.
std::vector<std::string> splitFilter(const std::string& value) {
    std::vector<std::string> out;
    std::string piece;
    for (char ch : value) {
        if (ch == ',') {
            if (!piece.empty()) out.push_back(piece);
            piece.clear();
        } else {
            piece += ch;
        }
    }
    if (!piece.empty()) out.push_back(piece);
    return out;
}

// One run of the catalogue.
class Run {
  public:
    // Config and services are held by reference and must outlive the run.
    Run(const Config& config, Services& s) : config_(config), s_(s), capture_(s.capture) {}

    void all();

  private:
    void line(const std::string& text) { s_.print("SNAPSHOT " + text); }
    std::filesystem::path png(const std::string& name) const {
        return config_.folder / (name + ".png");
    }
    std::filesystem::path layout(const std::string& name) const {
        return config_.folder / (name + "-layout.json");
    }
    // Without a desktop settings object the scheme stays as it is, though the file names still
    // carry the variant.
    void appearance(bool dark) {
        if (s_.desktop) s_.desktop->setColorScheme(dark ? ColorScheme::dark : ColorScheme::light);
    }
    bool captureWindow(const std::string& name, QWidget* window);
    QWidget* popoverWindow() const;
    void capturePopover(const std::string& name);
    void captureAnyVisibleWindow(const std::string& name, const QString& title);
    bool captureContent(QWidget* content, const std::string& name);
    QWidget* makeSettingsWindow();
    void captureSettingsWindow(const std::string& name);
    void primeAboutPaneRender();
    void captureNotificationVoices(const std::string& name);
    // Takes back both halves of prepareReadyUpdate(), the staged feed and the voice's state, so
    // that a ready update does not show on later pages.
    void resetUpdates() {
        AboutSettings::stageReleaseFeed(false);
        UpdateVoice::shared().apply(UpdateVoice::Event::of(UpdateVoice::Event::Kind::reset));
    }
    void prepareReadyUpdate();
    void showPopover();

    void popoverPage(const Page& page, const std::string& name, bool dark);
    void statusWindowPage(const Page& page, const std::string& name, bool dark);
    void assistantPage(const Page& page, const std::string& name, bool dark);
    void welcomePage(const std::string& name, bool dark);
    void settingsSequence(const std::string& variant, bool dark);
    void oneLanguage();

    const Config& config_;
    Services& s_;
    brantel_platform::WindowCapture capture_;
};

// A failure is printed with its last reason and does not end the run. Callers use the result to
// leave out the path line, which therefore appears only for a picture that was written.
bool Run::captureWindow(const std::string& name, QWidget* window) {
    const auto outcome = capture_.capture(window, png(name));
    if (!outcome.written)
        line(name + " CAPTURE-FAILED screencapture wrote nothing after retries: " +
             outcome.lastReason);
    return outcome.written;
}

// Prefers the status bar's own popover. Failing that, the first visible top-level popup or tool
// window is taken, so another such window left open could be captured in its place.
QWidget* Run::popoverWindow() const {
    if (s_.statusBar != nullptr && s_.statusBar->popover() != nullptr &&
        s_.statusBar->popover()->isVisible())
        return s_.statusBar->popover();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        const Qt::WindowType type = w->windowType();
        if (type == Qt::Popup || type == Qt::Tool) return w;
    }
    return nullptr;
}

void Run::capturePopover(const std::string& name) {
    QWidget* window = popoverWindow();
    if (window == nullptr) {
        line(name + " no popover window");
        return;
    }
    // A popover that grew after it was placed may reach past the screen's edge, where no capture
    // sees it: it is moved back onto the screen first.
    if (QScreen* screen = window->screen()) {
        const QRect room = screen->availableGeometry();
        QRect frame = window->frameGeometry();
        // A frame larger than the screen in either direction is left where it is, because no move
        // could make it fit.
        if (!room.contains(frame) && frame.width() <= room.width() &&
            frame.height() <= room.height()) {
            // Right and bottom are pulled in first, then left and top. With a room 1920 wide
            // starting at 0, a frame 360 wide at x 1700 has its right edge at 2059; moved to 1919
            // it starts at x 1560, and the left clamp changes nothing.
            frame.moveRight(std::min(frame.right(), room.right()));
            frame.moveBottom(std::min(frame.bottom(), room.bottom()));
            frame.moveLeft(std::max(frame.left(), room.left()));
            frame.moveTop(std::max(frame.top(), room.top()));
            // move() takes the position including the window frame, which matches the
            // frameGeometry() used above. The wait after it lets the window system carry out the
            // move before the capture.
            window->move(frame.topLeft());
            runLoop(0.2);
        }
    }
    line("capture " + name + " -> " + window->metaObject()->className() + " frame " +
         frameText(window->frameGeometry()));
    const QSize size = window->size();
    if (!captureWindow(name, window)) return;
    writeLayout(layout(name), size, LayoutSource::mergingConnect, std::nullopt);
    line(png(name).string());
}

void Run::captureAnyVisibleWindow(const std::string& name, const QString& title) {
    QWidget* window = visibleWindowTitled(title);
    if (window == nullptr) {
        line(name + " no window titled " + title.toStdString());
        return;
    }
    if (captureWindow(name, window)) line(png(name).string());
}

// Has the widget paint itself into a pixmap instead of reading the screen, so windows lying above
// it do not matter. Each failure prints its own line and returns false.
bool Run::captureContent(QWidget* content, const std::string& name) {
    const int w = content->width();
    // Two pixels of difference are tolerated: kWidth + 2 passes, kWidth + 3 is refused before
    // anything is painted.
    if (std::abs(w - SettingsView::kWidth) > 2) {
        line(name + " width " + std::to_string(w) + " != " + std::to_string(SettingsView::kWidth) +
             " — capture would clip or race");
        return false;
    }
    const QPixmap bitmap = content->grab();
    if (bitmap.isNull()) {
        line(name + " no rep");
        return false;
    }
    const QImage image = bitmap.toImage();
    if (image.isNull() || !image.save(QString::fromStdString(png(name).string()), "PNG")) {
        line(name + " no png");
        return false;
    }
    line(png(name).string());
    return true;
}

// The caller must have checked that settingsView is set, and has to hide the window and delete it
// later, since closing does not delete it. The view belongs to the window through the layout and
// goes with it.
QWidget* Run::makeSettingsWindow() {
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowTitle(QStringLiteral("Settings"));
    Themed::apply(window);
    // Sized to its content as the application's settings window is: the view's width, and the
    // height of the page once it has been measured (the sidebar reaches the window's foot).
    auto* layout = new QHBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* view = s_.settingsView(s_.model);
    view->setFixedWidth(SettingsView::kWidth);
    layout->addWidget(view);
    const auto fit = [&] {
        // The height never falls below 200: a hint of 150 gives 200, one of 640 gives 640.
        window->resize(SettingsView::kWidth, std::max(200, view->sizeHint().height()));
    };
    fit();
    window->show();
    window->raise();
    window->activateWindow();
    runLoop(0.4);
    // Fitted a second time because the size hint can change once the shown page has been laid out
    // by the event loop; the first fit only gives it the right width to start from.
    fit();
    runLoop(0.1);
    return window;
}

void Run::captureSettingsWindow(const std::string& name) {
    if (!s_.settingsView) return;
    QWidget* window = makeSettingsWindow();
    captureContent(window, name);
    writeLayout(layout(name), window->size(), LayoutSource::mergingConnect, std::nullopt);
    window->hide();
    // The deletion is carried out when the next runLoop() begins, which for consecutive pictures
    // is inside the next makeSettingsWindow().
    window->deleteLater();
}

// Renders the About pane once and throws the picture away, before the variant's pages are taken.
// The reset on both sides keeps a staged update out of this render and out of the first page.
void Run::primeAboutPaneRender() {
    if (!s_.settingsView) return;
    resetUpdates();
    s_.model->load(C::statusRunning);
    s_.model->setSettingsTab(SettingsTab::about);
    QWidget* window = makeSettingsWindow();
    (void)window->grab();
    window->hide();
    window->deleteLater();
    runLoop(0.2);
    resetUpdates();
}

void Run::prepareReadyUpdate() {
    // A ready update comes over a wired feed, as in a release build: the About line says where
    // updates come from, not that this build checks for none.
    AboutSettings::stageReleaseFeed(true);
    UpdateVoice& voice = UpdateVoice::shared();
    voice.apply(UpdateVoice::Event::found(QStringLiteral("1.0.1")));
    UpdateVoice::Reply kept;
    // The reply is copied out before setReadiness() below replaces the readiness that holds it.
    if (voice.readiness().kind == UpdateVoice::Readiness::Kind::ready) kept = voice.readiness().reply;
    // The transition is computed and installed by hand with a choice handler that does nothing, so
    // a choice made on the staged update starts no installation.
    const auto t = UpdateVoice::reduce(voice.readiness(),
                                       UpdateVoice::Event::of(UpdateVoice::Event::Kind::readyToInstall),
                                       [](UpdateVoice::Choice) {});
    voice.setReadiness(t.readiness);
    // The earlier reply is answered only when the transition asks for it and one was kept, and
    // only after the new readiness is in place, so code run by the reply already sees the new
    // state.
    if (t.settle && kept) kept(*t.settle);
}

// Asks again after each wait of 0.2 seconds while the popover is not shown, five waits or about
// one second at the most. It then returns without a word; capturePopover() is what reports a
// missing popover.
void Run::showPopover() {
    if (s_.statusBar == nullptr) return;
    s_.statusBar->showPopover();
    for (int i = 0; i < 5; ++i) {
        if (s_.statusBar->popoverShown()) break;
        runLoop(0.2);
        if (!s_.statusBar->popoverShown()) s_.statusBar->showPopover();
    }
}

void Run::popoverPage(const Page& page, const std::string& name, bool dark) {
    // The seed first: the connect host reads its staged sheet when the content is built.
    s_.model->load(page.seed);
    if (s_.statusBar) s_.statusBar->remakePopoverContent();
    // Decided after the load, for every page: only the update page stages a ready update, and all
    // others clear one left by the page before.
    if (page.seed.c == C::menuUpdateReady)
        prepareReadyUpdate();
    else
        resetUpdates();
    appearance(dark);
    runLoop(0.2);
    showPopover();
    runLoop(0.3);
    runLoop(0.3);
    // Clears keyboard focus so that no control is drawn in its focused state; the waits after it
    // let the repaint happen before the capture.
    if (QWidget* panel = popoverWindow())
        if (QWidget* focus = panel->focusWidget()) focus->clearFocus();
    runLoop(0.4);
    runLoop(0.3);
    capturePopover(name);
    // Closed before the next page, whose content is remade from its own seed.
    if (s_.statusBar && s_.statusBar->popover()) s_.statusBar->popover()->close();
    runLoop(0.2);
}

void Run::statusWindowPage(const Page& page, const std::string& name, bool dark) {
    s_.model->load(page.seed);
    appearance(dark);
    runLoop(0.2);
    StatusWindow::present(s_.model);
    runLoop(0.4);
    // Looked up once more apart from the capture, because the layout needs the window's size while
    // it is still open. When no such window exists, captureAnyVisibleWindow() prints the line and
    // both layout and close are skipped.
    QWidget* window = visibleWindowTitled(QStringLiteral("Brantel"));
    if (window) runLoop(0.2);
    captureAnyVisibleWindow(name, QStringLiteral("Brantel"));
    if (window) {
        writeLayout(layout(name), window->size(), LayoutSource::mergingConnect,
                    std::nullopt);
        StatusWindow::close();
    }
    runLoop(0.2);
}

void Run::assistantPage(const Page& page, const std::string& name, bool dark) {
    s_.model->load(page.seed);
    appearance(dark);
    runLoop(0.2);
    // Cleared before the window is presented, so that the areas written below are those marked
    // while this page is built.
    clearLayoutAreas(assistantAreas());
    if (s_.presentAssistant) s_.presentAssistant(s_.model);
    runLoop(0.4);
    QWidget* window = visibleWindowTitled(QStringLiteral("Ask Vesk"));
    if (window) runLoop(0.2);
    captureAnyVisibleWindow(name, QStringLiteral("Ask Vesk"));
    if (window) {
        writeLayout(layout(name), window->size(), LayoutSource::none,
                    assistantAreas());
        window->close();
    }
    runLoop(0.2);
}

// Runs once per variant in the same process, so the lifecycle is reset before each presentOnce().
// This page gets a picture but no layout file.
void Run::welcomePage(const std::string& name, bool dark) {
    Lifecycle::resetForTesting();
    WelcomeWindow::presentOnce(s_.model);
    appearance(dark);
    runLoop(0.4);
    captureAnyVisibleWindow(name, QStringLiteral("Welcome to Brantel"));
    if (QWidget* controller = WelcomeWindow::activeController()) controller->window()->close();
    runLoop(0.2);
}

// Shows the notification texts in a plain window of the application. The page is a direct child
// without a layout, so it sits at the top left and fills the window's width by its own fixed 360.
void Run::captureNotificationVoices(const std::string& name) {
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setWindowTitle(QStringLiteral("Brantel"));
    Themed::apply(window);
    window->setFixedSize(360, 320);
    auto* page = new NotificationVoicesPage(updateText("notify.update.title"),
                                            updateText("notify.update.body", {"1.0.1"}),
                                            updateText("notify.action.install"), window);
    markLayoutArea(page, "notify-voices", 20);
    window->show();
    window->raise();
    window->activateWindow();
    runLoop(0.5);
    captureWindow(name, window);
    window->hide();
    window->deleteLater();
}

void Run::settingsSequence(const std::string& variant, bool dark) {
    (void)dark;
    if (!s_.settingsView) return;
    const std::string x = config_.prefix();
    // The name is prefix, stem and variant joined as they are, which is why each stem ends in a
    // hyphen: an empty prefix, "settings-about-" and "dark" give "settings-about-dark".
    auto shot = [&](const std::string& stem) { captureSettingsWindow(x + stem + variant); };
    for (SettingsTab tab : {SettingsTab::destinations, SettingsTab::durability,
                            SettingsTab::appearance, SettingsTab::presence}) {
        resetUpdates();
        s_.model->load(C::statusRunning);
        // Set after the load, because loading statusRunning leaves the tab of the picture before.
        s_.model->setSettingsTab(tab);
        shot("settings-" + std::string(rawValue(tab)) + "-");
        if (tab == SettingsTab::destinations) {
            // Loading this seed changes the adoption flow and not the tab, so the second picture
            // still shows the destinations pane.
            s_.model->load(C::destinationsAdoption);
            shot("settings-destinations-adoption-");
        }
    }
    // Needs no tab of its own: load() selects the destinations pane for this seed.
    s_.model->load(C::daemonTrouble);
    shot("settings-daemon-trouble-");
    resetUpdates();
    s_.model->load(C::statusRunning);
    s_.model->setSettingsTab(SettingsTab::about);
    shot("settings-about-");
    // The tab is still About from the picture before, and loading aboutUpdateReady does not change
    // it.
    prepareReadyUpdate();
    s_.model->load(C::aboutUpdateReady);
    shot("about-update-ready-");
    resetUpdates();

    using Mode = PresenceStore::Mode;
    using Detail = PresenceStore::ReadoutDetail;
    struct Step {
        Mode mode;
        Detail detail;
        C seed;
        const char* stem;
    };
    // Every row states both mode and detail, since the shared store would otherwise carry over
    // those of the row before. The last row returns to icon and action, so the dark variant starts
    // from these values. The seeds themselves select the presence pane.
    const Step steps[] = {
        {Mode::icon, Detail::action, C::presence, "settings-presence-"},
        {Mode::readout, Detail::always, C::presenceReadoutAlways, "settings-presence-readout-always-"},
        {Mode::readout, Detail::never, C::presenceReadoutNever, "settings-presence-readout-never-"},
        {Mode::icon, Detail::action, C::presenceActivationWait,
         "settings-presence-activation-wait-"},
    };
    for (const Step& step : steps) {
        PresenceStore::shared().setMode(step.mode);
        PresenceStore::shared().setReadoutDetail(step.detail);
        s_.model->load(step.seed);
        shot(step.stem);
    }
    if (config_.langSetUsed()) captureNotificationVoices(x + "notify-voices-" + variant);
    resetUpdates();
}

// A short run of two pictures named after the language: "de" gives "de-status-running" and
// "de-settings". The page filter and the variants play no part in it.
void Run::oneLanguage() {
    s_.model->load(C::statusRunning);
    if (s_.statusBar) s_.statusBar->remakePopoverContent();
    runLoop(0.2);
    showPopover();
    runLoop(0.3);
    capturePopover(config_.lang + "-status-running");
    if (s_.statusBar && s_.statusBar->popover()) s_.statusBar->popover()->close();
    runLoop(0.2);
    appearance(false);
    captureSettingsWindow(config_.lang + "-settings");
    runLoop(0.2);
}

void Run::all() {
    std::error_code ec;
    // The error code form does not throw, and a folder that already exists counts as success.
    std::filesystem::create_directories(config_.folder, ec);
    resetUpdates();
    if (config_.oneLanguage()) {
        oneLanguage();
        line("done " + config_.folder.string());
        return;
    }
    // The desktop's own contrast setting wins when there is one; the configured value only stands
    // in for it.
    const bool workspaceContrast = s_.desktop ? s_.desktop->highContrast() : config_.increaseContrast;
    s_.print(config_.halfLine(workspaceContrast));
    const auto variants = config_.variants();
    for (size_t v = 0; v < variants.size(); ++v) {
        // Relies on Config::variants() returning the light name first and the dark one second.
        const bool dark = v == 1;
        appearance(dark);
        runLoop(0.2);
        if (config_.wantsSettings()) primeAboutPaneRender();
        for (const Page& page : pages()) {
            if (!config_.admits(page.name)) continue;
            const std::string name = config_.prefix() + page.name + "-" + variants[v];
            // The numbers below are raw seed values and must be kept in step with SnapshotSeed.
            // The seed alone does not settle the routine: "status-running" and
            // "status-window-running" share statusRunning, so the page name decides between
            // popover and status window. Whatever matches no branch is taken as a popover.
            const int raw = page.seed.raw();
            const std::string pageName = page.name;
            if (raw == 15)
                welcomePage(name, dark);
            else if (raw >= 20 && raw <= 22)
                assistantPage(page, name, dark);
            else if ((raw == 0 && pageName == "status-window-running") ||
                     (raw == 3 && pageName == "status-window-failed"))
                statusWindowPage(page, name, dark);
            else
                popoverPage(page, name, dark);
        }
        if (config_.wantsSettings()) settingsSequence(variants[v], dark);
    }
    line("done " + config_.folder.string());
}

}  // namespace

// The title must match exactly, and the first match wins. The visibility test also passes over
// windows that are hidden and still waiting for deletion. Gives null when nothing matches.
QWidget* visibleWindowTitled(const QString& title) {
    // The tray's stand-in strip carries the application's name but is no window of the catalogue.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->isWindow() && w->windowTitle() == title &&
            w->objectName() != QLatin1String("strip"))
            return w;
    return nullptr;
}

NotificationVoicesPage::NotificationVoicesPage(QString t, QString m, QString a, QWidget* parent)
    : QWidget(parent), title(std::move(t)), message(std::move(m)), action(std::move(a)) {
    setObjectName(QStringLiteral("NotificationVoicesPage"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(4);
    // The labels read the members, not the parameters t, m and a, which were moved from in the
    // initialiser list.
    QLabel* titleLabel = BrantelRuntime::plainLabel(title, this);
    titleLabel->setFont(BrantelRuntime::font(BrantelRuntime::TextStyle::headline));
    QLabel* messageLabel = BrantelRuntime::plainLabel(message, this);
    messageLabel->setFont(BrantelRuntime::font(BrantelRuntime::TextStyle::body));
    messageLabel->setWordWrap(true);
    QLabel* actionLabel = BrantelRuntime::plainLabel(action, this);
    QFont actionFont = BrantelRuntime::font(BrantelRuntime::TextStyle::body);
    actionFont.setWeight(QFont::DemiBold);
    actionLabel->setFont(actionFont);
    for (QLabel* label : {titleLabel, messageLabel, actionLabel})
        stack->addWidget(label, 0, Qt::AlignLeft);
    // The width is fixed before adjustSize(), so that the height is worked out for the message
    // wrapped at 360.
    setFixedWidth(360);
    adjustSize();
}

Config Config::read(const Getenv& env, bool increaseContrast) {
    Config c;
    c.increaseContrast = increaseContrast;
    const auto folder = env("APP_SNAPSHOT");
    // With an error code the path functions do not throw; on failure they return an empty path. A
    // relative folder is taken from the working directory: "shots" in /work becomes /work/shots.
    std::error_code ec;
    if (!folder)
        c.folder = "/tmp/Brantel-shots";
    else if (folder->empty())
        c.folder = std::filesystem::current_path(ec);
    else
        c.folder = std::filesystem::absolute(*folder, ec);
    // An unset variable leaves the filter absent, which admits every page; a variable set to
    // nothing gives an empty filter, which admits none.
    if (auto pages = env("APP_SNAPSHOT_PAGES")) c.filter = splitFilter(*pages);
    c.lang = env("APP_SNAPSHOT_LANG").value_or("");
    c.langSet = env("APP_SNAPSHOT_LANG_SET").value_or("");
    return c;
}

std::array<std::string, 2> Config::variants() const {
    if (highContrastHalf()) return {"light-high-contrast", "dark-high-contrast"};
    return {"light", "dark"};
}

bool Config::admits(const std::string& page) const {
    if (!filter) return true;
    // Whole names only: "status" does not admit "status-running".
    for (const auto& f : *filter)
        if (f == page) return true;
    return false;
}

// partial tells whether a filter is set at all, even an empty one; lang is a hyphen when no
// language set is in use.
std::string Config::halfLine(bool workspaceContrast) const {
    return "SNAPSHOT half=" + half() + " workspaceContrast=" + (workspaceContrast ? "true" : "false") +
           " partial=" + (filter ? "true" : "false") +
           " lang=" + (langSetUsed() ? langSet : std::string("-"));
}

// The order here is the order of capture, and each name serves both as the word for the filter and
// as the stem of the file name, so renaming an entry changes both. Two seeds appear twice, once
// for the popover and once for the status window.
const std::vector<Page>& pages() {
    static const std::vector<Page> table{
        {"status-running", C::statusRunning},
        {"status-connecting", C::statusConnecting},
        {"status-backing-up", C::statusBackingUp},
        {"status-failed", C::statusFailed},
        {"activation-needed", C::activationNeeded},
        {"activation-approval", C::activationApproval},
        {"activation-working", C::activationWorking},
        {"activation-failed", C::activationFailed},
        {"activation-done", C::activationDone},
        {"askvesk-answer", C::askveskAnswer},
        {"askvesk-notfound", C::askveskNotFound},
        {"askvesk-fallback", C::askveskFallback},
        {"connect-keys", C::connectKeys},
        {"connect-steps", C::connectSteps},
        {"connect-ledger-retry", C::connectLedgerRetry},
        {"welcome", C::welcome},
        {"menu-update-ready", C::menuUpdateReady},
        {"adoption-pending", C::adoptionPending},
        {"adoption-sheet", C::adoptionSheet},
        {"adoption-linking", C::adoptionLinking},
        {"adoption-failed", C::adoptionFailed},
        {"adoption-done", C::adoptionDone},
        {"status-window-running", C::statusRunning},
        {"status-window-failed", C::statusFailed},
    };
    return table;
}

// One set serves both clearing and writing in assistantPage(), so the two cannot drift apart.
const std::set<std::string>& assistantAreas() {
    static const std::set<std::string> areas{"askvesk", "conversation", "fallback"};
    return areas;
}

// Blocks the caller for about the given time while events are still handled. Zero seconds only
// carries out pending deletions. Pointers to objects already given to deleteLater() must not be
// used after this call.
void runLoop(double seconds) {
    QElapsedTimer clock;
    clock.start();
    const qint64 total = static_cast<qint64>(seconds * 1000);
    // Objects whose deletion was asked for by the caller's code go now: the nested loops below
    // run deeper than where they were asked for, where Qt would keep them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    while (clock.elapsed() < total) {
        // Runs in slices of at most 50 milliseconds: 0.12 seconds is about 50, 50 and 20. The
        // clock is read again here and may have passed the total since the loop's test, so the
        // timer below gets at least 1.
        const qint64 slice = std::min<qint64>(50, total - clock.elapsed());
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(std::max<qint64>(slice, 1)), &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// Returns only when the whole catalogue is done, so the references kept by Run stay valid
// throughout.
void runCatalogue(const Config& config, Services& services) {
    Run run(config, services);
    run.all();
}

}  // namespace Brantel::Snapshot
