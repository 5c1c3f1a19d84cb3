// The pane search, the sidebar's selection rules and the settings window.
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "app/shell/launch_hooks.hpp"
#include "app/shell/settings/settings_form.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/settings/settings_window.hpp"
#include "app/shell/tests/shell_fixture.hpp"

namespace {

using namespace brantel_shell_test;
using Brantel::SettingsTab;
using Brantel::SettingsView;
using Tabs = std::vector<SettingsTab>;

constexpr SettingsTab D = SettingsTab::destinations, U = SettingsTab::durability,
                      A = SettingsTab::appearance, P = SettingsTab::presence,
                      B = SettingsTab::about;

TEST(PaneSearch, QueriesFindTheirPanes) {
    const Tabs all{D, U, A, P, B};
    const struct {
        QString query;
        Tabs panes;
    } table[] = {
        {"", all},
        {"   ", all},
        {"bucket", {D}},
        {"accent", {A}},
        {"update", {B}},
        {"menu bar", {P}},
        {"zqxjv", {}},
        {"BUCKET", {D}},
        {" bucket ", {D}},
        {QString::fromUtf8("\u00e0ccent"), {A}},
        {"storage", {D}},
        {"menu", {P}},
        {"destinations bucket", {D}},  // the title and the first keyword
        {"bucket storage budget s3 r3", {}},  // matched as one string
        {"\tbucket\n", {D}},
    };
    for (const auto& row : table)
        EXPECT_EQ(SettingsView::panes(row.query), row.panes) << row.query.toStdString();
}

TEST(PaneSearch, RawValuesAreExact) {
    EXPECT_EQ(Brantel::settingsTabFromRaw("durability"), SettingsTab::durability);
    EXPECT_EQ(Brantel::settingsTabFromRaw("Durability"), std::nullopt);
    EXPECT_EQ(Brantel::searchTitle(SettingsTab::presence), "Menu Bar");
    ASSERT_EQ(Brantel::keywords(SettingsTab::about).size(), 1u);
    EXPECT_EQ(Brantel::keywords(SettingsTab::about)[0],
              "version update updates check for updates automatic");
}

class SettingsViewTest : public ShellFixture {
  protected:
    void SetUp() override {
        model = testModel(false);
        view = std::make_unique<SettingsView>(model);
        view->show();
        drain();
    }
    void TearDown() override {
        view.reset();
        ShellFixture::TearDown();
    }
    void type(const QString& text) {
        for (QChar c : text) {
            view->setSearch(view->search() + c);
            drain();
        }
    }
    std::shared_ptr<Brantel::AppModel> model;
    std::unique_ptr<SettingsView> view;
};

TEST_F(SettingsViewTest, TypingKeepsTheSelectedPaneWhileItMatches) {
    model->setSettingsTab(U);
    drain();
    std::vector<SettingsTab> seen;
    for (QChar c : QString("accent")) {
        view->setSearch(view->search() + c);
        drain();
        seen.push_back(model->settingsTab());
    }
    // "a" and "ac" still match durability ("acked"); "acc" no longer does.
    EXPECT_EQ(seen, (Tabs{U, U, A, A, A, A}));
    EXPECT_EQ(view->listed(), Tabs{A});
    EXPECT_EQ(view->shownTab(), A);

    view->setSearch("zqxjv");
    drain();
    EXPECT_EQ(model->settingsTab(), A);
    EXPECT_TRUE(view->listed().empty());
    EXPECT_TRUE(view->showsNoResults());
    EXPECT_TRUE(view->noResults()->labelText().contains("zqxjv"));
    EXPECT_EQ(view->shownTab(), A);

    QTest::mouseClick(view->clearButton(), Qt::LeftButton);
    drain();
    EXPECT_TRUE(view->search().isEmpty());
    EXPECT_FALSE(view->clearButton()->isVisible());
    EXPECT_EQ(view->listed(), (Tabs{D, U, A, P, B}));
    EXPECT_EQ(model->settingsTab(), A);
    EXPECT_EQ(view->sidebar()->currentRow(), 2);
}

TEST_F(SettingsViewTest, ReturnAcceptsTheFirstMatch) {
    model->setSettingsTab(A);
    drain();
    view->searchField()->setFocus();
    type("a");
    EXPECT_EQ(model->settingsTab(), A);
    EXPECT_TRUE(view->clearButton()->isVisible());
    QTest::keyClick(view->searchField(), Qt::Key_Return);
    drain();
    EXPECT_EQ(model->settingsTab(), D);
    EXPECT_FALSE(view->searchField()->hasFocus());

    // Nothing matches: Return changes nothing and the field keeps its focus.
    view->searchField()->setFocus();
    view->setSearch("zqxjv");
    drain();
    ASSERT_TRUE(view->searchField()->hasFocus());
    QTest::keyClick(view->searchField(), Qt::Key_Return);
    drain();
    EXPECT_EQ(model->settingsTab(), D);
    EXPECT_TRUE(view->searchField()->hasFocus());
    EXPECT_EQ(view->search(), "zqxjv");
}

TEST_F(SettingsViewTest, RowsAndTheModelSelectTheSamePane) {
    view->sidebar()->setCurrentRow(3);
    drain();
    EXPECT_EQ(model->settingsTab(), P);
    EXPECT_EQ(view->shownTab(), P);
    QWidget* before = view->page();
    model->setSettingsTab(U);
    drain();
    EXPECT_EQ(view->sidebar()->currentRow(), 1);
    EXPECT_EQ(view->shownTab(), U);
    EXPECT_NE(view->page(), before);  // a page of its own, made afresh
    EXPECT_EQ(view->page()->objectName(), "page.durability");
}

TEST_F(SettingsViewTest, ChangingPanesUnderTheOverrideWritesNoPreference) {
    StoreOverride store("/tmp/scratch");
    prefs->remove(Brantel::kSettingsTabKey);
    view->sidebar()->setCurrentRow(4);
    drain();
    EXPECT_EQ(model->settingsTab(), B);
    EXPECT_EQ(fromFile().string(Brantel::kSettingsTabKey), std::nullopt);
}

TEST_F(SettingsViewTest, TheDetailIsAsTallAsItsPageUpTo640) {
    // The Durability pane without readings is short: the scroll area is exactly as tall.
    model->setSettingsTab(U);
    QTest::qWait(50);
    drain();
    const int pageHeight = view->page()->sizeHint().height();
    ASSERT_LT(pageHeight, SettingsView::kMaxDetailHeight);
    EXPECT_EQ(view->detail()->height(), pageHeight);
    // Forty destinations make a taller page, which scrolls inside 640 points.
    std::vector<CW::Destination> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(destination("d" + std::to_string(i), "bucket-" + std::to_string(i)));
    stageReadings(*model, status(), std::nullopt, many);
    model->setSettingsTab(D);
    QTest::qWait(50);
    drain();
    EXPECT_GT(view->page()->sizeHint().height(), SettingsView::kMaxDetailHeight);
    EXPECT_EQ(view->detail()->height(), SettingsView::kMaxDetailHeight);
}

TEST_F(ShellFixture, TheWindowOpensWithoutTheSearchFocused) {
    auto model = testModel(false);
    Brantel::SettingsScene::install(model);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(Brantel::SettingsWindow::open());
        auto* w = Brantel::SettingsScene::window();
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        if (round == 0) w->view()->searchField()->setFocus();
        drain();
        EXPECT_TRUE(w->isVisible());
        EXPECT_FALSE(w->view()->searchField()->hasFocus()) << round;
        EXPECT_TRUE(model->readsWanted());
        w->close();
        drain();
        EXPECT_FALSE(model->readsWanted());
    }
    // The pane chosen through the model while the window shows is the one on screen.
    ASSERT_TRUE(Brantel::SettingsWindow::open());
    model->setSettingsTab(SettingsTab::about);
    drain();
    EXPECT_EQ(Brantel::SettingsScene::window()->view()->shownTab(), SettingsTab::about);
    delete Brantel::SettingsScene::window();
    Brantel::SettingsWindow::registerOpener({});
}

}  // namespace
