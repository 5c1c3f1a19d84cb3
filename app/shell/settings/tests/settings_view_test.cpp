// The pane search, the sidebar's selection rules and the settings window.
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/runtime/testing/pixel_contrast.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/settings/settings_form.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/settings/settings_window.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"
#include "platform/desktop/desktop_settings.hpp"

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

namespace {

// A destination as the daemon lists one that has a budget and a long endpoint.
CW::Destination widestDestination() {
    CW::Destination d = destination("r2-1", "brantel-tm");
    d.provider = CW::Provider::r2;
    d.endpoint = "https://0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com";
    d.usedBytes = 20 * 1024 * 1024;
    d.quotaBytes = int64_t{500} << 30;
    return d;
}

}  // namespace

// The settings window as the menu opens it: the sidebar is a full-height column on every pane,
// its search field pinned at the foot; the Destinations table shows every column and every row
// action whole, without scrolling sideways.
TEST_F(ShellFixture, TheSidebarFillsTheWindowAndTheTableFitsItsPane) {
    auto model = testModel(false);
    stageReadings(*model, status(), std::nullopt, {widestDestination()});
    Brantel::SettingsScene::install(model);
    ASSERT_TRUE(Brantel::SettingsWindow::open());
    auto* w = Brantel::SettingsScene::window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    for (SettingsTab tab : {D, U, A, P, B}) {
        SCOPED_TRACE(static_cast<int>(tab));
        model->setSettingsTab(tab);
        QTest::qWait(50);
        drain();
        SettingsView* view = w->view();
        auto* sidebar = view->findChild<QWidget*>("sidebar");
        auto* bar = view->findChild<QWidget*>("searchBar");
        ASSERT_NE(sidebar, nullptr);
        const QRect side(sidebar->mapTo(view, QPoint(0, 0)), sidebar->size());
        EXPECT_EQ(side.top(), 0);
        EXPECT_EQ(side.bottom(), view->height() - 1);
        // The list's column reaches down to the search bar, which sits at the foot.
        EXPECT_EQ(bar->mapTo(view, QPoint(0, bar->height())).y(), view->height());
        EXPECT_EQ(view->sidebar()->mapTo(view, QPoint(0, view->sidebar()->height())).y(),
                  bar->mapTo(view, QPoint(0, 0)).y());
        screenshot(w, QString("settings-window-%1").arg(static_cast<int>(tab)));
    }
    model->setSettingsTab(D);
    QTest::qWait(50);
    drain();
    auto* table = w->findChild<QTableWidget*>("destinationsTable");
    ASSERT_NE(table, nullptr);
    EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0);
    const QHeaderView* header = table->horizontalHeader();
    int columns = 0;
    for (int c = 0; c < header->count(); ++c) {
        if (header->isSectionHidden(c)) continue;
        columns += header->sectionSize(c);
        // No title is cut: every column is at least as wide as its header needs.
        EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c)) << c;
    }
    EXPECT_LE(columns, table->viewport()->width());
    // The whole table shows inside its section's box and the window.
    const QRect inBox(table->mapTo(table->parentWidget(), QPoint(0, 0)), table->size());
    EXPECT_TRUE(table->parentWidget()->rect().contains(inBox));
    EXPECT_LE(table->mapTo(w, QPoint(table->width(), 0)).x(), w->width());
    for (auto* b : table->findChildren<QPushButton*>()) {
        SCOPED_TRACE(b->text().toStdString());
        const QRect inTable(b->mapTo(table->viewport(), QPoint(0, 0)), b->size());
        EXPECT_TRUE(table->viewport()->rect().contains(inTable));
        EXPECT_GE(b->width(), b->sizeHint().width());
    }
    // The storage text and the space used are whole; the endpoint is cut in its middle.
    for (const char* name : {"storageText", "spaceText", "statusText"}) {
        auto* label = table->findChild<QLabel*>(name);
        ASSERT_NE(label, nullptr) << name;
        EXPECT_GE(label->width(), label->sizeHint().width()) << name;
    }
    auto* endpoint = table->findChild<QWidget*>("endpointText");
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->property("shownText").toString().contains(QChar(0x2026)),
              endpoint->fontMetrics().horizontalAdvance(
                  QString::fromStdString(widestDestination().endpoint)) > endpoint->width());
    screenshot(w, "settings-window-destinations");
}

// The Destinations table spans its card, whether its columns need all the room or leave some
// (a short endpoint, as against a daemon on this Mac): the header band runs to the card's
// edge, with the same margin on either side, and no empty header follows the last column.
TEST_F(ShellFixture, TheDestinationsTableSpansItsCard) {
    CW::Destination shortest = destination("s3-1", "bkt");
    shortest.endpoint = "http://127.0.0.1:38439";
    shortest.usedBytes = 20 * 1024 * 1024;
    for (const CW::Destination& d : {widestDestination(), shortest}) {
        SCOPED_TRACE(d.endpoint);
        auto model = testModel(false);
        stageReadings(*model, status(), std::nullopt, {d});
        model->setSettingsTab(D);
        Brantel::SettingsScene::install(model);
        ASSERT_TRUE(Brantel::SettingsWindow::open());
        auto* w = Brantel::SettingsScene::window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        w->resize(1200, w->height());  // wider than the columns need
        QTest::qWait(50);
        drain();
        auto* table = w->findChild<QTableWidget*>("destinationsTable");
        ASSERT_NE(table, nullptr);
        QWidget* card = table->parentWidget();
        const int left = table->x();
        const int right = card->width() - (table->x() + table->width());
        EXPECT_EQ(right, left) << "the card is " << card->width() << " wide";
        const QHeaderView* header = table->horizontalHeader();
        int columns = 0;
        for (int c = 0; c < header->count(); ++c)
            if (!header->isSectionHidden(c)) columns += header->sectionSize(c);
        EXPECT_EQ(columns, table->viewport()->width());
        delete w;
        Brantel::SettingsWindow::registerOpener({});
    }
}

// The settings window open while the desktop switches from light to dark: the "Advanced"
// disclosure, the table's texts and buttons read at 4.5:1, and the selected row's symbol shows
// at 3:1 on the highlight, in both.
TEST_F(ShellFixture, TheSettingsWindowFollowsASwitchOfAppearance) {
    using BrantelRuntime::Testing::contrastIn;
    auto model = testModel(false);
    stageReadings(*model, status(), std::nullopt, {widestDestination()});
    brantel_platform::FakeDesktopSettings desktop;
    Brantel::ThemeStore store(*prefs, desktop);
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    auto* view = new SettingsView(model, &window);
    column->addWidget(view);
    Brantel::Themed::apply(&window, store);
    window.show();
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        desktop.setColorScheme(dark ? brantel_platform::ColorScheme::dark
                                    : brantel_platform::ColorScheme::light);
        QTest::qWait(50);
        drain();
        const QImage image = window.grab().toImage();
        auto area = [&](QWidget* w) { return QRect(w->mapTo(&window, QPoint(0, 0)), w->size()); };
        auto* advanced = view->findChild<QWidget*>("advancedToggle");
        ASSERT_NE(advanced, nullptr);
        EXPECT_GE(contrastIn(image, area(advanced)), 4.5);
        for (const char* name :
             {"storageText", "spaceText", "budgetButton", "verifyButton", "removeButton"}) {
            auto* w = view->findChild<QWidget*>(name);
            ASSERT_NE(w, nullptr) << name;
            EXPECT_GE(contrastIn(image, area(w)), 4.5) << name;
        }
        // The selected row: its symbol (the first 32 points of the bar) on the highlight.
        QListWidget* list = view->sidebar();
        const QRect row = list->visualItemRect(list->currentItem());
        const QRect symbol(list->viewport()->mapTo(&window, row.topLeft()) + QPoint(12, 2),
                           QSize(24, row.height() - 4));
        EXPECT_GE(contrastIn(image, symbol), 3.0);
    }
}
