/*
 * Builds the settings pane that shows the version, the update controls, the login switch and the
 * removal section, and keeps it in step with the state behind them. The constructor lays the
 * widgets out once; after that followUpdates rewrites the update part and showLoginState the login
 * part. Signals from the update voice and the two offer buttons lead to followUpdates, while the
 * login switch goes through changeLoginItem first. Both refreshers read the current state afresh
 * or from members and may be called again at any time once the widgets exist.
 */
#include "app/shell/settings/about_settings.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/kit/build_info.hpp"
#include "app/kit/login_item.hpp"
#include "app/runtime/glyph_view.hpp"
#include "app/runtime/glyphs.hpp"
#include "app/runtime/text_styles.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/settings/pane_pages.hpp"
#include "app/shell/settings/pane_strings.hpp"
#include "app/shell/settings/removal_section.hpp"
#include "app/shell/settings/settings_form.hpp"
#include "app/shell/ui/brand_logo.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/updates/update_voice.hpp"
#include "app/shell/updates/updater.hpp"

namespace Brantel {

using BrantelKit::LoginItem;
using BrantelRuntime::TextStyle;
using ReadinessKind = UpdateVoice::Readiness::Kind;

namespace {
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

BrantelRuntime::RoleButton* smallButton(const QString& title, QWidget* parent,
                                        ButtonRole role = ButtonRole::secondary) {
    auto* b = kitButton(role, title, parent, TextStyle::callout);
    b->setPadding({10, 3, 10, 3});
    return b;
}
}  // namespace

// A missing version reads as "0" and a missing build as "1", so the line still has both of its
// values when the build information is incomplete.
QString AboutSettings::versionLine(const std::optional<std::string>& version,
                                   const std::optional<std::string>& build) {
    return paneText("about.version", {version.value_or("0"), build.value_or("1")});
}

// The constructors form a chain. This one supplies the shared voice and a new removal flow, the
// next adds the bundle's update settings, and the last builds the pane from whatever it is given.
AboutSettings::AboutSettings(QWidget* parent)
    : AboutSettings(UpdateVoice::shared(), RemovalFlow::create(), parent) {}

AboutSettings::AboutSettings(UpdateVoice& voice, std::shared_ptr<RemovalFlow> removal,
                             QWidget* parent)
    : AboutSettings(voice, std::move(removal), Updater::bundleSettings(), parent) {}

AboutSettings::AboutSettings(UpdateVoice& voice, std::shared_ptr<RemovalFlow> removal,
                             Updater::Settings updates, QWidget* parent)
    : PaneColumn(parent), voice_(voice), updates_(std::move(updates)) {
    setObjectName("aboutSettings");
    // A snapshot does not ask the system about the login item, so the picture comes out the same
    // whatever the machine's setting is.
    loginEnabled_ = Snapshot::requested() ? false : LoginItem::isEnabled();

    // Section 1: the icon beside the name, version, lines and update controls.
    auto* head = new FormSection(QString());
    auto* row = new QWidget(head);
    auto* across = new QHBoxLayout(row);
    across->setContentsMargins(0, 4, 0, 4);
    across->setSpacing(16);
    auto* icon = new QLabel(row);
    icon->setObjectName("aboutIcon");
    icon->setPixmap(BrandLogo::applicationIcon().pixmap(96, 96));
    // An icon may return a pixmap smaller than the size asked for. The fixed size keeps the text
    // column in the same place either way.
    icon->setFixedSize(96, 96);
    across->addWidget(icon, 0, Qt::AlignVCenter);
    auto* text = new QWidget(row);
    auto* down = new QVBoxLayout(text);
    down->setContentsMargins(0, 0, 0, 0);
    down->setSpacing(4);
    auto* title = new QLabel(paneText("about.brantel"), text);
    QFont titleFont = BrantelRuntime::font(TextStyle::title2);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    down->addWidget(title);
    const auto& info = BrantelKit::BuildInfo::current();
    version_ = styledLabel(versionLine(info.version, info.build), text, TextStyle::callout, true);
    version_->setObjectName("aboutVersion");
    down->addWidget(version_);
    down->addWidget(styledLabel(paneText("about.time-machine-pointed-at-storage"), text,
                                TextStyle::callout, true));
    // Created empty, like the other changing labels below. The followUpdates call at the end of
    // the constructor gives them their first text.
    aboutLine_ = styledLabel({}, text, TextStyle::callout, true);
    aboutLine_->setObjectName("aboutUpdateSource");
    down->addWidget(aboutLine_);

    updateRow_ = new QWidget(text);
    updateRow_->setObjectName("aboutUpdateRow");
    auto* updateAcross = new QHBoxLayout(updateRow_);
    updateAcross->setContentsMargins(0, 0, 0, 0);
    updateAcross->setSpacing(4);
    // The colour is given as a function of the widget and not as a fixed value, so the accent is
    // looked up in the theme whenever the function is called.
    auto* symbol = new BrantelRuntime::GlyphView(
        "arrow.down.circle", 14,
        [](const QWidget* w) { return ThemeStore::shared().theme().accent().resolve(w); },
        updateRow_);
    updateAcross->addWidget(symbol);
    updateLine_ = new QLabel(updateRow_);
    // Keeps the label from treating text that looks like markup as rich text, which a QLabel
    // otherwise detects by itself.
    updateLine_->setTextFormat(Qt::PlainText);
    updateLine_->setFont(BrantelRuntime::font(TextStyle::callout));
    updateAcross->addWidget(updateLine_);
    auto* install = smallButton(paneText("about.install-update-and-restart"), updateRow_);
    install->setObjectName("aboutInstall");
    install->setGlyph("arrow.down.circle");  // drawn in the title's colour
    install_ = install;
    // presentInstallAsk is asynchronous and a click handler cannot await it, so the task is handed
    // to spawn.
    connect(install_, &QPushButton::clicked, this,
            [this] { BrantelRuntime::spawn(voice_.presentInstallAsk()); });
    updateAcross->addWidget(install_);
    updateAcross->addStretch(1);
    down->addWidget(updateRow_);

    offer_ = new QWidget(text);
    offer_->setObjectName("aboutOffer");
    auto* offerDown = new QVBoxLayout(offer_);
    offerDown->setContentsMargins(0, 0, 0, 0);
    offerDown->setSpacing(4);
    offerLine_ = styledLabel({}, offer_, TextStyle::callout, true);
    offerDown->addWidget(offerLine_);
    auto* offerButtons = new QHBoxLayout();
    accept_ = smallButton(paneText("about.update-automatically"), offer_, ButtonRole::primary);
    accept_->setObjectName("aboutAcceptOffer");
    // The pane is refreshed directly after the answer, so the offer's state is read again even if
    // the voice sends no signal for it.
    connect(accept_, &QPushButton::clicked, this, [this] {
        voice_.acceptOffer();
        followUpdates();
    });
    decline_ = smallButton(paneText("about.no-thanks"), offer_);
    decline_->setObjectName("aboutDeclineOffer");
    connect(decline_, &QPushButton::clicked, this, [this] {
        voice_.declineOffer();
        followUpdates();
    });
    offerButtons->addWidget(accept_);
    offerButtons->addWidget(decline_);
    offerButtons->addStretch(1);
    offerDown->addLayout(offerButtons);
    down->addWidget(offer_);

    automatic_ = new QCheckBox(paneText("about.check-for-updates-automatically"), text);
    automatic_->setObjectName("aboutAutomatic");
    automatic_->setAccessibleName(automatic_->text());
    // Uses clicked and not toggled: setChecked does not emit clicked, so when followUpdates shows
    // the toggle as off for a build without a feed, that value is not written back as the user's
    // choice.
    connect(automatic_, &QCheckBox::clicked, this,
            [this](bool on) { voice_.setAutomaticUpdates(on); });
    down->addWidget(automatic_);
    across->addWidget(text, 1);
    head->rows()->addWidget(row);
    add(head);

    // Section 2: opening at login.
    auto* mac = new FormSection(paneText("On this Mac"));
    login_ = new QCheckBox(paneText("about.open-brantel-at-login"), mac);
    login_->setObjectName("aboutLogin");
    login_->setAccessibleName(login_->text());
    connect(login_, &QCheckBox::clicked, this, [this](bool on) { changeLoginItem(on); });
    mac->rows()->addWidget(login_);
    loginStatus_ = styledLabel({}, mac, TextStyle::callout, true);
    loginStatus_->setObjectName("aboutLoginStatus");
    mac->rows()->addWidget(loginStatus_);
    add(mac);

    // Section 3: the removal.
    auto* removing = new FormSection(QString());
    removal_ = new RemovalSection(std::move(removal), removing);
    removing->rows()->addWidget(removal_);
    add(removing);

    // The three signals share one slot, because followUpdates reads everything again and need not
    // know what changed. With this pane as the receiver, Qt drops the connections when the pane is
    // destroyed.
    for (auto* signal :
         {&voice_.readinessSignal(), &voice_.automaticSignal(), &voice_.handInstalledSignal()})
        connect(signal, &BrantelRuntime::ObservableSignal::changed, this,
                &AboutSettings::followUpdates);
    // Both refreshers touch widgets created above, so they must come after the whole layout is
    // built.
    followUpdates();
    showLoginState();
}

namespace {
// A single flag for the process, so staging a feed affects every pane of this class and not just
// one.
bool& releaseFeedStaged() {
    static bool staged = false;
    return staged;
}
}  // namespace

// Only sets the flag. A pane that is already open shows the change at its next followUpdates, so
// stage the feed before creating the pane to have it from the start.
void AboutSettings::stageReleaseFeed(bool on) {
    releaseFeedStaged() = on;
}

void AboutSettings::followUpdates() {
    const std::string staged = "https://brantel.example/appcast.json";
    // The staged settings replace the real ones for this refresh only. updates_ is left as it was,
    // so clearing the flag brings the real feed back at the next refresh.
    const Updater::Settings settings = releaseFeedStaged()
                                           ? Updater::Settings{staged, "staged-key", staged}
                                           : updates_;
    aboutLine_->setText(Updater::aboutLine(Snapshot::requested(), settings, voice_));
    const QString line = voice_.aboutUpdateLine();
    // The row follows the text and the button inside it follows readiness, so a line can show
    // without a button. With an empty line the button is hidden too, even when the kind is ready,
    // because its parent is hidden.
    updateRow_->setVisible(!line.isEmpty());
    updateLine_->setText(line);
    install_->setVisible(voice_.readiness().kind == ReadinessKind::ready);
    // A build that checks for no updates shows its toggle off and out of reach, as the app menu
    // shows its item, and offers no automatic updates: one state, under the line that says so.
    const bool checks = Updater::feedWired(settings);
    // The voice is asked for an offer only when a feed is wired. An empty optional hides the offer
    // with both of its buttons and clears its text.
    const std::optional<QString> offer = checks ? voice_.offerLine() : std::nullopt;
    offer_->setVisible(offer.has_value());
    offerLine_->setText(offer.value_or(QString()));
    const QSignalBlocker quiet(automatic_);
    automatic_->setEnabled(checks);
    // If the voice has automatic updates on but no feed is wired, the toggle shows off. Only the
    // display changes here, not the voice's setting.
    automatic_->setChecked(checks && voice_.automaticUpdates());
}

// Suppose the user switches it on and the change fails: the state read back is still off, so the
// box returns to off and the failure text appears. That text stays until a later change succeeds.
void AboutSettings::changeLoginItem(bool wanted) {
    const auto changed = LoginItem::setEnabled(wanted);
    // The switch always shows the real state, whether or not the change went through.
    loginEnabled_ = LoginItem::isEnabled();
    if (changed.ok())
        loginMessage_.reset();
    else
        loginMessage_ = paneText("about.login-item.failed");
    showLoginState();
}

void AboutSettings::showLoginState() {
    // Blocks the box's signals, so showing the state that was read is not reported to listeners as
    // a change.
    const QSignalBlocker quiet(login_);
    login_->setChecked(loginEnabled_);
    // A failure message comes before the status text. A snapshot shows the fixed notRegistered
    // text, which matches the false that the constructor set, and only otherwise is the system's
    // own status asked for.
    if (loginMessage_)
        loginStatus_->setText(*loginMessage_);
    else if (Snapshot::requested())
        loginStatus_->setText(q(LoginItem::statusText(LoginItem::Status::notRegistered)));
    else
        loginStatus_->setText(q(LoginItem::statusText()));
}

// The model is not used by this page. The new widget belongs to parent under Qt's ownership rules,
// so with a null parent the caller has to delete it.
QWidget* SettingsPages::about(const std::shared_ptr<AppModel>&, QWidget* parent) {
    return new AboutSettings(parent);
}

}  // namespace Brantel
