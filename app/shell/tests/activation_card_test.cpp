// The activation card rendered offscreen: one block per phase (a screenshot of each into
// build/screenshots/, each with its check), and Return starting an activation only while needed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>

#include "app/runtime/testing/pixel_contrast.hpp"
#include "app/shell/activation/activation_card.hpp"
#include "app/shell/connect_panel_host.hpp"
#include "app/shell/popover/failure_line.hpp"
#include "app/shell/popover/popover_hooks.hpp"
#include "app/shell/popover/popover_view.hpp"
#include "app/shell/popover/visible_texts.hpp"
#include "app/shell/testing/app_theme.hpp"
#include "app/shell/ui/themed.hpp"
#include "platform/desktop/desktop_settings.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/theme.hpp"

namespace brantel_shell_test {
namespace {

using Brantel::ActivationCard;
using Brantel::ActivationModel;
using BrantelActivation::ActivationFailure;
using BrantelActivation::ActivationStep;
using Phase = ActivationModel::Phase;
using Stage = ActivationModel::Stage;

QString screenshotPath(const QString& name) {
    const QString dir = QCoreApplication::applicationDirPath() + "/../screenshots";
    QDir().mkpath(dir);
    return dir + "/activation-card-" + name + ".png";
}

class CardFixture : public ShellFixture {
  protected:
    CardFixture() {
        std::filesystem::create_directories(bundle() + "/Contents/Resources");
        std::ofstream(bundle() + "/Contents/Resources/brantel-daemon") << "x";
    }
    std::string bundle() const { return dir.path().toStdString() + "/Brantel.app"; }
    std::shared_ptr<Brantel::AppModel> cardModel() {
        auto s = services();
        s.activation.helper = helper;
        s.activation.clock = &clock;
        s.activation.bundlePath = bundle();
        return track(Brantel::AppModel::createForTest(
            s, false, std::make_shared<BrantelRuntime::EmptyConnections>()));
    }
    // The card in a window of the popover's width.
    std::unique_ptr<QWidget> window(Brantel::AppModel& m, ActivationCard*& card) {
        auto w = std::make_unique<QWidget>();
        w->setFixedWidth(320);
        auto* column = new QVBoxLayout(w.get());
        column->setContentsMargins(16, 16, 16, 16);
        card = new ActivationCard(m, w.get());
        column->addWidget(card);
        column->addStretch();
        theme.apply(w.get());  // the look of the popover it shows in
        return w;
    }
    brantel_shell_testing::AppTheme theme;
    std::shared_ptr<BrantelRuntime::FakeHelperPort> helper =
        std::make_shared<BrantelRuntime::FakeHelperPort>();
};

TEST_F(CardFixture, OneBlockPerPhaseWithItsTexts) {
    auto m = cardModel();
    ActivationCard* card = nullptr;
    auto w = window(*m, card);
    w->show();
    const ActivationFailure approval{ActivationFailure::Kind::approvalNeeded, "dismissed"};
    struct Row {
        QString name;
        Phase phase;
        QStringList texts;
        QString button;  // empty: none
    };
    std::vector<Row> rows{
        {"unknown", Phase::of(Phase::Case::unknown), {}, {}},
        {"active", Phase::of(Phase::Case::active), {}, {}},
        {"needed",
         Phase::of(Phase::Case::needed),
         {"Add Brantel to Time Machine",
          "macOS asks for your approval once. Brantel then adds itself to Time Machine — no "
          "further steps."},
         "Activate"},
        {"working-preparing", Phase::working(Stage::preparing()), {"Getting ready"}, {}},
        {"working-password",
         Phase::working(Stage::waitingForApproval()),
         {"Waiting for your Mac password"},
         {}},
        {"failed-approval",
         Phase::failed(approval),
         {"Setup needs your Mac password once. Press Activate to try again."},
         "Try Again"},
        {"just-activated",
         Phase::of(Phase::Case::justActivated),
         {"Brantel is in Time Machine",
          "Time Machine does the rest — the first backup starts on its own."},
         {}},
    };
    for (auto step : BrantelActivation::kAllSteps)
        rows.push_back({"working-" + QString::fromUtf8(BrantelActivation::rawValue(step).data()),
                        Phase::working(Stage::of(step)),
                        {QString::fromStdString(BrantelActivation::title(step))},
                        {}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        m->activation().phase.set(row.phase);
        drain();
        QStringList texts = card->texts();
        texts.removeAll(QString());
        EXPECT_EQ(texts, row.texts);
        EXPECT_EQ(card->isVisible(), !row.texts.isEmpty());
        EXPECT_EQ(card->button() ? card->button()->text() : QString(), row.button);
        if (row.texts.isEmpty()) continue;
        w->adjustSize();
        theme.inBoth(w.get(), [&](QWidget* shown, const QString& appearance) {
            ASSERT_TRUE(shown->grab().save(screenshotPath(row.name + "-" + appearance)));
        });
    }
    // The done headline is drawn in the success colour.
    m->activation().phase.set(Phase::of(Phase::Case::justActivated));
    auto* done = card->findChild<QLabel*>("activationDone");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->palette().color(QPalette::WindowText),
              Brantel::Surfaces::success().resolve(card));
    // The failure line is the running screen's.
    m->activation().phase.set(Phase::failed(approval));
    EXPECT_NE(card->findChild<Brantel::FailureLine*>(), nullptr);
}

TEST_F(CardFixture, ReturnStartsAnActivationOnlyWhileNeeded) {
    auto m = cardModel();
    helper->activations.push_back(
        {{ActivationStep::installEngine}, BrantelKit::Err{ActivationFailure{
                                              ActivationFailure::Kind::busy, "running"}}});
    ActivationCard* card = nullptr;
    auto w = window(*m, card);
    m->activation().phase.set(Phase::of(Phase::Case::needed));
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    QTest::keyClick(w.get(), Qt::Key_Return);
    drain();
    EXPECT_EQ(helper->count("activate"), 1u);
    ASSERT_EQ(m->activation().phase().c, Phase::Case::failed);
    // In the failure block Return does nothing; the button does.
    QTest::keyClick(w.get(), Qt::Key_Return);
    drain();
    EXPECT_EQ(helper->count("activate"), 1u);
    helper->activations.push_back({{}, BrantelActivation::ActivationResult{}});
    ASSERT_NE(card->button(), nullptr);
    card->button()->click();
    drain();
    EXPECT_EQ(helper->count("activate"), 2u);
    EXPECT_EQ(m->activation().phase(), Phase::of(Phase::Case::justActivated));
}

// The card in its two places in the popover: under the connect panel and under the running
// screen's phase line.
TEST_F(CardFixture, InThePopoverOnBothScreens) {
    Brantel::registerActivationCard();
    auto m = cardModel();
    brantel_platform::FakeDesktopSettings desktop;
    Brantel::ThemeStore store(*prefs, desktop);
    m->activation().phase.set(Phase::of(Phase::Case::needed));
    for (auto screen : {Brantel::PopoverScreen::connect, Brantel::PopoverScreen::running}) {
        const bool running = screen == Brantel::PopoverScreen::running;
        SCOPED_TRACE(running ? "running" : "connect");
        m->setPopover(screen);
        stageReadings(*m, status(), std::nullopt,
                      running ? std::vector<CW::Destination>{destination("d1", "bkt")}
                              : std::vector<CW::Destination>{});
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSizeConstraint(QLayout::SetFixedSize);
        auto* view = new Brantel::PopoverView(m, &window);
        column->addWidget(view);
        Brantel::Themed::apply(&window, store);
        window.show();
        drain();
        const QStringList texts = Brantel::visibleTexts(view);
        EXPECT_TRUE(texts.contains("Add Brantel to Time Machine")) << texts.join(" | ").toStdString();
        auto* card = view->findChild<ActivationCard*>();
        ASSERT_NE(card, nullptr);
        ASSERT_NE(card->button(), nullptr);
        EXPECT_EQ(card->button()->text(), "Activate");
        const QString name = running ? "in-popover-running" : "in-popover-connect";
        for (bool dark : {false, true}) {
            desktop.setColorScheme(dark ? brantel_platform::ColorScheme::dark
                                        : brantel_platform::ColorScheme::light);
            drain();
            ASSERT_TRUE(window.grab().save(screenshotPath(name + (dark ? "-dark" : "-light"))));
        }
        desktop.setColorScheme(brantel_platform::ColorScheme::light);
    }
    Brantel::PopoverHooks::activationCard = nullptr;
}

// The headline keeps to the appearance as it changes while the popover shows the card, back and
// forth, as on a desktop whose scheme follows the time of day.
TEST_F(CardFixture, HeadlineReadsAfterTheAppearanceChanges) {
    Brantel::registerActivationCard();
    Brantel::registerConnectPanel();
    auto m = cardModel();
    m->activation().phase.set(Phase::of(Phase::Case::needed));
    m->setPopover(Brantel::PopoverScreen::connect);
    stageReadings(*m, status(), std::nullopt, {});
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSizeConstraint(QLayout::SetFixedSize);
    theme.apply(&window);
    column->addWidget(new Brantel::PopoverView(m, &window));
    window.show();
    drain();
    for (bool dark : {true, false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        theme.setDark(dark);
        drain();
        QLabel* headline = nullptr;
        for (auto* label : window.findChildren<QLabel*>())
            if (label->text() == "Add Brantel to Time Machine" && label->isVisible()) headline = label;
        ASSERT_NE(headline, nullptr);
        const QImage shot = window.grab().toImage();
        const QRect box(headline->mapTo(&window, QPoint(0, 0)), headline->size());
        EXPECT_GE(BrantelRuntime::Testing::contrastIn(shot, box), 4.5);
    }
    Brantel::PopoverHooks::activationCard = nullptr;
    Brantel::PopoverHooks::connectPanel = nullptr;
}

}  // namespace
}  // namespace brantel_shell_test
