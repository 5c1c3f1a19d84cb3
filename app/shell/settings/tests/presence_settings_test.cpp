// The Menu Bar pane: the two pickers over the presence store (and its keys), the preview's mark
// and word, and the Setup section by activation phase with "Try Again".
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "app/activation/messages.hpp"
#include "app/runtime/testing/pixel_contrast.hpp"
#include "app/shell/menubar/menu_bar_mark.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/settings/mark_view.hpp"
#include "app/shell/settings/presence_settings.hpp"
#include "app/shell/status_bar_controller.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"
#include "platform/desktop/desktop_settings.hpp"

namespace {

using namespace brantel_shell_test;
using Brantel::PresenceSettings;
using Brantel::PresenceStore;
using Mode = PresenceStore::Mode;
using Detail = PresenceStore::ReadoutDetail;
using Phase = Brantel::ActivationModel::Phase;
using Stage = Brantel::ActivationModel::Stage;
using BrantelActivation::ActivationFailure;
using BrantelActivation::ActivationStep;

// The fixture puts the pane on top of the stores and model the app would give it, with a fake
// helper in the activation services. The tests click the pane's buttons, then check the store, the
// preferences file, the tray item or the fake helper's recorded calls, so one click is followed
// through to its effect.
class PresencePane : public ShellFixture {
  protected:
    void SetUp() override {
        // The helper and clock are replaced in the services before the model is created from them,
        // so that "Try Again" reaches the fake and its calls can be counted.
        Brantel::AppModel::Services s = services();
        s.activation.helper = helper;
        s.activation.clock = &clock;
        model = track(Brantel::AppModel::createForTest(
            s, false, std::make_shared<BrantelRuntime::EmptyConnections>()));
        // The pane is handed the stores and the model, so it is made last. It is shown as well,
        // because Qt reports a child as not visible while its window is hidden, and the tests ask
        // isVisible().
        presence = std::make_unique<PresenceStore>(*prefs);
        theme = std::make_unique<Brantel::ThemeStore>(*prefs, desktop);
        pane = std::make_unique<PresenceSettings>(*presence, *model, *theme);
        pane->resize(520, 600);
        pane->show();
    }
    void TearDown() override {
        // The pane goes first, while the stores and the model it was built on are still alive, and
        // only then does the base fixture tear down.
        pane.reset();
        ShellFixture::TearDown();
    }

    // Shared with the model's services: the test keeps its own pointer to read the calls
    // afterwards.
    std::shared_ptr<BrantelRuntime::FakeHelperPort> helper =
        std::make_shared<BrantelRuntime::FakeHelperPort>();
    std::shared_ptr<Brantel::AppModel> model;
    brantel_platform::FakeDesktopSettings desktop;
    std::unique_ptr<PresenceStore> presence;
    std::unique_ptr<Brantel::ThemeStore> theme;
    std::unique_ptr<PresenceSettings> pane;
};

TEST_F(PresencePane, ThePickersAndThePreview) {
    // Icon: no detail picker, the mark alone.
    EXPECT_TRUE(pane->modeButton(Mode::icon)->isChecked());
    EXPECT_FALSE(pane->detailPicker()->isVisible());
    EXPECT_FALSE(pane->preview()->showsWord());

    pane->modeButton(Mode::readout)->click();
    EXPECT_EQ(fromFile().string("menubar.presence"), "readout");
    EXPECT_EQ(presence->mode(), Mode::readout);
    EXPECT_TRUE(pane->detailPicker()->isVisible());
    EXPECT_TRUE(pane->detailButton(Detail::action)->isChecked());
    EXPECT_TRUE(pane->preview()->showsWord());
    struct Row {
        Detail detail;
        const char* raw;
        bool word;
    };
    // Each click moves to a detail other than the checked one: the picker starts on action, and
    // action comes last, after never.
    for (const Row& r : {Row{Detail::always, "always", true}, Row{Detail::never, "never", false},
                         Row{Detail::action, "action", true}}) {
        pane->detailButton(r.detail)->click();
        EXPECT_EQ(fromFile().string("menubar.readout"), r.raw);
        EXPECT_EQ(pane->preview()->showsWord(), r.word) << r.raw;
    }
    // Back to the icon: the picker goes and the stored detail stays.
    pane->detailButton(Detail::never)->click();
    // The detail stored just before is never, not the action the picker starts with, so finding
    // "never" in the file below shows that the switch to the icon left it alone.
    pane->modeButton(Mode::icon)->click();
    EXPECT_FALSE(pane->detailPicker()->isVisible());
    EXPECT_FALSE(pane->preview()->showsWord());
    EXPECT_EQ(fromFile().string("menubar.readout"), "never");
    EXPECT_EQ(fromFile().string("menubar.presence"), "icon");
    EXPECT_EQ(Brantel::MarkView::word(), "Backing up");
}

// The preview's word "Backing up" stands on the item's highlight over the bar: it reads at 4.5:1
// there with each of GNOME's nine accents, in light and dark, read from the picture, as the tray's
// own word does on its plate.
TEST_F(PresencePane, ThePreviewsWordReadsWithEveryAccent) {
    Brantel::Themed::apply(pane.get(), *theme);
    // The accent follows the desktop only under this choice; with the default brass the loop below
    // would measure the same accent in each round.
    theme->setThemeID("system");
    pane->modeButton(Mode::readout)->click();
    pane->detailButton(Detail::always)->click();
    drain();
    auto* mark = pane->preview()->findChild<Brantel::MarkView*>();
    ASSERT_NE(mark, nullptr);
    // Without the word in the mark, the contrast below would be measured on an area holding no
    // text.
    ASSERT_EQ(mark->content(), Brantel::MarkView::Content::readout);
    struct Accent {
        const char* name;
        QColor color;
    };
    for (const Accent& a : {Accent{"blue", QColor(0x3584E4)}, Accent{"teal", QColor(0x2190A4)},
                            Accent{"green", QColor(0x3A944A)}, Accent{"yellow", QColor(0xC88800)},
                            Accent{"orange", QColor(0xED5B00)}, Accent{"red", QColor(0xE62D42)},
                            Accent{"pink", QColor(0xD56199)}, Accent{"purple", QColor(0x9141AC)},
                            Accent{"slate", QColor(0x6F8396)}}) {
        desktop.setAccent(a.color);
        for (bool dark : {false, true}) {
            desktop.setColorScheme(dark ? brantel_platform::ColorScheme::dark
                                        : brantel_platform::ColorScheme::light);
            // The accent and the scheme are both set before the drain, and the picture is taken
            // after it, so each of the 18 pictures (nine accents in two schemes) shows its own
            // pair.
            drain();
            SCOPED_TRACE(std::string(a.name) + (dark ? ", dark" : ", light"));
            QWidget* preview = pane->preview();
            const QImage image = preview->grab().toImage();
            // The picture is of the whole preview, so the mark's place is mapped into the
            // preview's coordinates before it is used to cut the word out.
            const QRect at(mark->mapTo(preview, QPoint(0, 0)), mark->size());
            // The word alone: right of the mark and the space after it.
            const int left = at.left() + static_cast<int>(Brantel::MenuBarReadout::kInset +
                                                          Brantel::MenuBarMark::kWidth +
                                                          Brantel::MenuBarReadout::kSpacing);
            // QRect::right() is the last column inside the rectangle, so this area stops one
            // column short of it. With the mark at 10 and 80 wide, right() is 89; a word starting
            // at 40 gives a width of 49, columns 40 to 88.
            EXPECT_GE(BrantelRuntime::Testing::contrastIn(
                          image, QRect(left, at.top(), at.right() - left, at.height())),
                      4.5);
            screenshot(
                preview,
                QStringLiteral("presence-preview-%1-%2").arg(a.name, dark ? "dark" : "light"));
        }
    }
    desktop.setColorScheme(brantel_platform::ColorScheme::light);
}

// The status item follows the pane's choices through the store.
TEST_F(PresencePane, TheTrayItemFollows) {
    stageReadings(*model, status(false), std::nullopt, {destination("d1", "tm-bucket")});
    // The tray item is built over the same presence store as the pane, which is the link between
    // them here.
    Brantel::StatusBarController bar(model, *presence, desktop);
    drain();
    EXPECT_EQ(bar.rendered().view, Brantel::StatusBarController::View::paddedMark);
    const int before = bar.renderCount();
    pane->modeButton(Mode::readout)->click();
    pane->detailButton(Detail::always)->click();
    drain();
    // Only growth is asked for: two clicks share one drain, and how many renders they cause is
    // left open.
    EXPECT_GT(bar.renderCount(), before);
    EXPECT_NE(bar.rendered().view, Brantel::StatusBarController::View::paddedMark);
    EXPECT_FALSE(bar.rendered().word.isEmpty());
    // The detail is still always, so the mode alone brings the padded mark back.
    pane->modeButton(Mode::icon)->click();
    drain();
    EXPECT_EQ(bar.rendered().view, Brantel::StatusBarController::View::paddedMark);
}

TEST_F(PresencePane, TheOverrideStoresNoChoice) {
    // The store was made in SetUp, before this override, so the test also needs the override to
    // count when a choice is written, not just when the store is made.
    StoreOverride scratch("/tmp/scratch-state");
    pane->modeButton(Mode::readout)->click();
    pane->detailButton(Detail::always)->click();
    EXPECT_EQ(presence->readoutDetail(), Detail::always);
    EXPECT_FALSE(fromFile().string("menubar.presence").has_value());
    EXPECT_FALSE(fromFile().string("menubar.readout").has_value());
}

TEST_F(PresencePane, TheSetupSectionByPhase) {
    for (auto c : {Phase::Case::active, Phase::Case::justActivated, Phase::Case::needed,
                   Phase::Case::unknown}) {
        model->activation().phase.set(Phase::of(c));
        // There is no drain in this test: the pane has to follow a phase change before set()
        // returns.
        EXPECT_EQ(pane->setupSection(), nullptr);
    }
    struct Row {
        Stage stage;
        QString line;
    };
    const std::vector<Row> rows{
        {Stage::preparing(), "Preparing setup…"},
        {Stage::waitingForApproval(),
         "macOS is asking for the setup password — approve it once and setup continues on its "
         "own."},
        {Stage::of(ActivationStep::seedMount),
         QString::fromStdString(BrantelActivation::title(ActivationStep::seedMount))}};
    // The row is fetched again after each phase change instead of being kept, so nothing here
    // relies on the same widget surviving.
    for (const Row& r : rows) {
        model->activation().phase.set(Phase::working(r.stage));
        ASSERT_NE(pane->setupRow(), nullptr);
        EXPECT_TRUE(pane->setupRow()->showsSpinner());
        EXPECT_EQ(pane->setupRow()->lineText(), r.line);
        EXPECT_EQ(pane->setupRow()->tryAgain(), nullptr);
    }
    const ActivationFailure failure{ActivationFailure::Kind::seedMount, "mount failed"};
    model->activation().phase.set(Phase::failed(failure));
    ASSERT_NE(pane->setupRow(), nullptr);
    EXPECT_FALSE(pane->setupRow()->showsSpinner());
    // Compared with the failure's own message, so a change of wording there does not break this
    // test, while a pane showing other text does.
    EXPECT_EQ(pane->setupRow()->lineText(), QString::fromStdString(failure.userMessage()));
    ASSERT_NE(pane->setupRow()->tryAgain(), nullptr);
    EXPECT_EQ(pane->setupRow()->tryAgain()->text(), "Try Again");
    model->activation().phase.set(Phase::of(Phase::Case::active));
    EXPECT_EQ(pane->setupSection(), nullptr);
}

// "Try Again" starts activation with the model's last status, or none when the daemon was never
// read.
TEST_F(PresencePane, TryAgainPassesTheLastStatus) {
    const ActivationFailure failure{ActivationFailure::Kind::seedMount, "mount failed"};
    model->activation().phase.set(Phase::failed(failure));
    pane->setupRow()->tryAgain()->click();
    drain();
    // No status and no bundle: nothing to ask the helper.
    EXPECT_EQ(helper->count("activate"), 0u);
    EXPECT_EQ(model->activation().phase().c, Phase::Case::failed);

    auto s = status();
    s.smbUser = "tmuser";
    s.listener.port = 4455;
    model->setStatus(s);
    // The failed phase is set again after the new status, since the click needs a row with the
    // button and a working row has none.
    model->activation().phase.set(Phase::failed(failure));
    pane->setupRow()->tryAgain()->click();
    drain();
    // The first click left the count at zero, so this single call belongs to the second.
    ASSERT_EQ(helper->count("activate"), 1u);
    bool named = false;
    // One call must hold both the quoted user and the port; a user in one call and the port in
    // another would not count. The |= keeps a match found early when later calls lack it.
    for (const auto& c : helper->calls)
        named |= c.find("\"tmuser\"") != std::string::npos && c.find("4455") != std::string::npos;
    EXPECT_TRUE(named);
}

}  // namespace
