// The status components, the space-use wording, the confirmation popover, and the brand mark.
#include <QAccessible>
#include <QApplication>
#include <QLocale>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "app/shell/ui/brand_logo.hpp"
#include "app/shell/ui/components.hpp"
#include "app/shell/ui/tests/ui_fixture.hpp"
#include "app/shell/ui/themed.hpp"

namespace brantel_ui_test {
namespace {

using Brantel::StatusPill;
using Brantel::UploadRail;
using Kind = StatusPill::Kind;

// A themed window over the fixture's desktop and store.
class Components : public UiFixture {
  protected:
    // Members are initialised in the order they are declared, so the APP_ACCENT setting is in
    // place before makeStore runs. Tests start in the light appearance.
    Components() : accent("APP_ACCENT", nullptr), store(makeStore()) {
        setAppearance(false);
        layout = new QVBoxLayout(&window);
        Brantel::Themed::apply(&window, *store);
    }
    template <class W>
    W* add(W* w) {
        // Adding to the layout makes the window the parent, so the window deletes the widget. The
        // pointer comes back with its own type for use in the test.
        layout->addWidget(w);
        return w;
    }
    EnvVar accent;
    std::unique_ptr<Brantel::ThemeStore> store;
    // Declared after the store and so destroyed before it: the themed widgets are gone while the
    // store they use is still alive.
    QWidget window;
    QVBoxLayout* layout;
};

TEST_F(Components, PillDotPerKindAndBusyFollowsTheTheme) {
    auto* ready = add(new StatusPill(Kind::ready, "Up to date"));
    auto* busy = add(new StatusPill(Kind::busy, "Backing up"));
    auto* idle = add(new StatusPill(Kind::idle, "Not connected"));
    auto* failed = add(new StatusPill(Kind::failed, "Backup failed"));
    window.show();
    drain();
    EXPECT_EQ(rgbOf(ready->dotColor()), 0x2E6B45u);
    EXPECT_EQ(rgbOf(busy->dotColor()), 0xE3B563u);
    // The idle dot is compared with the widget's own palette and not with a fixed number, because
    // it takes the placeholder colour.
    EXPECT_EQ(idle->dotColor(), idle->palette().color(QPalette::PlaceholderText));
    EXPECT_EQ(rgbOf(failed->dotColor()), 0xA63A2Eu);
    EXPECT_EQ(busy->titleText(), "Backing up");
    EXPECT_EQ(busy->accessibleName(), "Backing up");
    // The dot as drawn.
    auto dotPixel = [](StatusPill* p) {
        // Samples x = 11 at mid-height, a point that has to fall inside the dot. This checks what
        // is painted, where dotColor() checks what is reported.
        return rgbOf(p->grab().toImage().pixelColor(8 + 3, p->height() / 2));
    };
    EXPECT_EQ(dotPixel(busy), 0xE3B563u);
    EXPECT_EQ(dotPixel(failed), 0xA63A2Eu);

    // No events are processed before the next checks, so the busy dot has to report the new theme
    // at once. The ready dot must not move with the theme, only with the appearance.
    store->setThemeID("teal");
    EXPECT_EQ(rgbOf(busy->dotColor()), 0x06B6D4u);
    EXPECT_EQ(dotPixel(busy), 0x06B6D4u);
    EXPECT_EQ(rgbOf(ready->dotColor()), 0x2E6B45u);
    setAppearance(true);
    EXPECT_EQ(rgbOf(ready->dotColor()), 0x7CC79Au);
    EXPECT_EQ(rgbOf(failed->dotColor()), 0xF09A90u);
}

TEST_F(Components, ReadingRowShowsTheValueVerbatim) {
    // The tags would show up any escaping or stripping of the value on its way through the row.
    auto* row = add(new Brantel::ReadingRow("Durable", "<b>1.5 GiB</b>"));
    EXPECT_EQ(row->labelText(), "Durable");
    EXPECT_EQ(row->valueText(), "<b>1.5 GiB</b>");
}

TEST_F(Components, RailClampsTheDrawingButNotTheAccessibleValue) {
    struct Row {
        double fraction;
        double shown;
        uint32_t lastPixel;
        int percent;
    };
    // At -0.2 the rail draws as empty, so the pixel near its right end keeps the track colour
    // while the value reads -20. At 1.7 it draws full and that pixel has the fill colour, with 170
    // as the value. At 0.5 the fill ends about x = 100 of 200, well short of x = 198.
    for (const Row r :
         {Row{-0.2, 0, 0xE2DED7, -20}, Row{1.7, 1, 0xA97A2E, 170}, Row{0.5, 0.5, 0xE2DED7, 50}}) {
        SCOPED_TRACE(r.fraction);
        // On the stack although it has a parent: it is destroyed at the end of each round and
        // takes itself out of the window's children before the window goes.
        UploadRail rail(r.fraction, &window);
        rail.resize(200, 4);
        EXPECT_DOUBLE_EQ(rail.shownFraction(), r.shown);
        const QImage img = rail.grab().toImage();
        EXPECT_EQ(rgbOf(img.pixelColor(198, 2)), r.lastPixel);
        // The number and the percent sign both come from the default locale, so the check does not
        // depend on the machine's language.
        EXPECT_EQ(rail.accessibilityValue(), QLocale().toString(r.percent) + QLocale().percent());
        QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(&rail);
        ASSERT_TRUE(a11y);
        EXPECT_EQ(a11y->role(), QAccessible::ProgressBar);
        EXPECT_EQ(a11y->text(QAccessible::Name), "Backup progress");
        EXPECT_EQ(a11y->text(QAccessible::Value), rail.accessibilityValue());
        ASSERT_TRUE(a11y->valueInterface());
        EXPECT_EQ(a11y->valueInterface()->currentValue().toInt(), r.percent);
        EXPECT_EQ(a11y->childCount(), 0);
    }
}

TEST_F(Components, RailMovesAtOnceWhenTheDesktopAsksForLessMotion) {
    auto* rail = add(new UploadRail(0.1));
    window.show();
    drain();
    rail->setFraction(0.8);  // animated: still on its way
    // No event loop has run since setFraction, so the animation cannot have arrived yet.
    EXPECT_LT(rail->shownFraction(), 0.8);
    // qWaitFor keeps processing events, which the animation needs in order to advance, for at most
    // 3 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return qFuzzyCompare(rail->shownFraction(), 0.8); }, 3000))
        << rail->shownFraction();

    desktop.setAnimationsEnabled(false);
    rail->setFraction(0.3);
    // Checked without running any events: with animations off the new value has to be in place
    // when setFraction returns.
    EXPECT_DOUBLE_EQ(rail->shownFraction(), 0.3);
}

TEST(BudgetTextTest, UsedAndBudgetWordings) {
    struct Row {
        std::optional<int64_t> used, quota;
        const char* want;
    };
    // 1536 << 20 is 1,610,612,736 bytes, which divided by 2^30 is 1.5 GiB. Rows with 0 and rows
    // with nullopt stand side by side because zero is a known figure and must not read as unknown.
    const Row rows[] = {
        {1536LL << 20, std::nullopt, "1.5 GiB used"},
        {1536LL << 20, 200LL << 30, "1.5 GiB used of 200.0 GiB budget"},
        {5LL << 30, 0, "5.0 GiB used of 0 bytes budget"},  // a budget of 0 bytes is still a budget
        {0, std::nullopt, "0 bytes used"},
        {0, 1024, "0 bytes used of 1.0 KiB budget"},
        {std::nullopt, std::nullopt, "Usage not known yet"},
        {std::nullopt, 100LL << 30, "Usage not known yet · 100.0 GiB budget"},
    };
    for (const Row& r : rows) {
        BrantelKit::ControlWire::Destination d;
        d.usedBytes = r.used;
        d.quotaBytes = r.quota;
        // The expected texts are UTF-8 and one holds a middle dot, so they are decoded as such.
        EXPECT_EQ(Brantel::BudgetText::reading(d), QString::fromUtf8(r.want));
    }
}

TEST_F(Components, ConfirmationReturnClosesThenConfirmsCancelAndEscapeOnlyClose) {
    setAppearance(true);
    auto* anchor = add(new QPushButton("Stop using…"));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    struct Case {
        const char* how;
        bool confirms;
    };
    for (const Case c : {Case{"return", true}, Case{"cancel", false}, Case{"escape", false},
                         Case{"click", true}}) {
        SCOPED_TRACE(c.how);
        int calls = 0;
        // Starts as true, so a confirming case passes only if the action really ran and found the
        // popover already hidden.
        bool shownDuringAction = true;
        // Turns null when the popover is deleted, which lets the checks after closing look at it
        // without touching freed memory.
        QPointer<QFrame> popup;
        // The action captures this round's locals by reference. The wait for deletion at the end
        // of the round keeps the popover from outliving them.
        auto* question = new Brantel::ConfirmationPopover("Stop using it?", "Sure?", [&] {
            ++calls;
            shownDuringAction = popup && popup->isVisible();
        });
        popup = Brantel::AnchoredPopover::present(anchor, question);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
        // The popover carries the window's look, below its anchor, 280 points wide.
        EXPECT_EQ(popup->palette().color(QPalette::Window),
                  window.palette().color(QPalette::Window));
        EXPECT_EQ(question->width(), 280);
        EXPECT_GE(popup->y(), anchor->mapToGlobal(QPoint(0, anchor->height())).y());
        const std::string how = c.how;
        // The keys go where the popover's focus is: the question itself, no Tab stop of its own.
        drain();
        QWidget* focus = QApplication::focusWidget();
        if (how == "return" || how == "escape") {
            EXPECT_EQ(focus, question);
        }
        if (how == "return")
            QTest::keyClick(focus, Qt::Key_Return);
        else if (how == "escape")
            QTest::keyClick(focus, Qt::Key_Escape);
        else
            QTest::mouseClick(
                question->findChild<QPushButton*>(how == "cancel" ? "cancel" : "confirm"),
                Qt::LeftButton);
        drain();
        // Closing and deleting are separate steps, so at this point the popover may be gone or
        // merely hidden; either counts as closed.
        EXPECT_TRUE(!popup || !popup->isVisible());
        EXPECT_EQ(calls, c.confirms ? 1 : 0);
        if (c.confirms) {
            EXPECT_FALSE(shownDuringAction);
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return popup.isNull(); }, 2000));  // deleted once closed
    }
}

// Where an anchored popover goes: centred below its anchor while it fits there, else above it,
// its lower edge by the anchor (so one that grows above its anchor grows upwards), else on the
// side with more room; always inside the screen's area, across too.
TEST(AnchoredPopoverPlace, BelowAboveOrTheLargerSideAlwaysOnTheScreen) {
    const QRect area(0, 0, 800, 600);
    const QSize popover(200, 150);
    struct Row {
        const char* name;
        QRect anchor;
        QSize size;
        QRect frame;
    };
    // First row: the anchor's centre is x = 350, less half of 200 gives 250, and y is 100 + 24 + a
    // gap of 4 = 128. At the foot, starting at 528 would end at 678, past 600, so it goes above:
    // 500 - 4 - 150 = 346. Grown to 184 it starts at 312 and its lower edge stays at 496. At the
    // right edge 780 - 100 = 680 is pulled back to 600. The 500-high one has 396 above against 172
    // below, so it goes above, held at 0.
    const Row rows[] = {
        {"room below", QRect(300, 100, 100, 24), popover, QRect(250, 128, 200, 150)},
        {"at the foot", QRect(300, 500, 100, 24), popover, QRect(250, 346, 200, 150)},
        {"grown at the foot", QRect(300, 500, 100, 24), QSize(200, 184), QRect(250, 312, 200, 184)},
        {"at the right edge", QRect(760, 100, 40, 24), popover, QRect(600, 128, 200, 150)},
        {"at the left edge", QRect(0, 100, 40, 24), popover, QRect(0, 128, 200, 150)},
        {"taller than either side, more room above", QRect(300, 400, 100, 24), QSize(200, 500),
         QRect(250, 0, 200, 500)},
        {"taller than the screen", QRect(300, 100, 100, 24), QSize(200, 700),
         QRect(250, 0, 200, 700)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QRect frame = Brantel::AnchoredPopover::place(r.anchor, r.size, area);
        EXPECT_EQ(frame, r.frame);
        // Only for heights up to 300, half the area; the 500 and 700 high rows are too tall to
        // clear the anchor, so they are checked by their frame alone.
        if (r.size.height() <= area.height() / 2) {
            EXPECT_TRUE(area.contains(frame));
            EXPECT_FALSE(frame.intersects(r.anchor));
        }
    }
}

TEST_F(Components, ConfirmationButtonsAndDefault) {
    Brantel::ConfirmationPopover question("T", "M", [] {});
    // The buttons are found by object name, which the tests rely on; the visible texts are checked
    // separately below.
    auto* cancel = question.findChild<QPushButton*>("cancel");
    auto* confirm = question.findChild<QPushButton*>("confirm");
    ASSERT_TRUE(cancel && confirm);
    EXPECT_EQ(cancel->text(), "Cancel");
    EXPECT_EQ(confirm->text(), "Stop using it");
    EXPECT_TRUE(confirm->isDefault());
}

TEST_F(Components, BrandLogoGeometryAndColoursInBothAppearances) {
    EXPECT_NEAR(Brantel::BrandLogo::heightFor(96), 66.8108, 1e-3);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        setAppearance(dark);
        // Made after the appearance is set and deleted before the next round, so each round tests
        // a fresh logo.
        auto* logo = new Brantel::BrandLogo(96, &window);
        EXPECT_EQ(logo->size(), QSize(96, 67));
        EXPECT_EQ(logo->darkAppearance(), dark);
        // Drawn on a transparent canvas. Row 0's coverage gives where the slanted sides cross the
        // row's middle; half a row up (32/93 units across per unit down, halved) is the top edge,
        // which runs from x = 23.35 to 72.65.
        QImage img(96, 67, QImage::Format_ARGB32);
        img.fill(Qt::transparent);
        // DrawChildren without the window background flag leaves unpainted pixels transparent,
        // which the coverage sums below depend on.
        logo->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
        // Each covered pixel moves the edge outwards from the middle by its alpha. About 24.82
        // pixels of coverage on the left gives 48 - 24.82 = 23.18, and adding the half-row slant
        // of 0.172 gives the 23.35 expected at the top edge.
        double left = 48, right = 48;
        for (int x = 0; x < 48; ++x) left -= img.pixelColor(x, 0).alphaF();
        for (int x = 48; x < 96; ++x) right += img.pixelColor(x, 0).alphaF();
        const double halfRowSlant = 0.5 * 32.0 / 93.0;
        EXPECT_NEAR(left + halfRowSlant, 23.35, 0.05);
        EXPECT_NEAR(right - halfRowSlant, 72.65, 0.05);
        // Pixel 21 ends at x = 22 and pixel 73 begins at 73. Even at the bottom of row 0 the sides
        // reach only about 23.01 and 72.99, so both pixels must stay empty.
        EXPECT_EQ(img.pixelColor(21, 0).alpha(), 0);
        EXPECT_EQ(img.pixelColor(73, 0).alpha(), 0);
        EXPECT_EQ(img.pixelColor(48, 8).rgb(), Brantel::BrandLogo::ink(dark).rgb());
        EXPECT_EQ(img.pixelColor(48, 8), dark ? QColor(217, 217, 217) : QColor(20, 23, 27));
        EXPECT_EQ(rgbOf(img.pixelColor(48, 62)), 0xE3B563u);  // the bar
        EXPECT_EQ(rgbOf(img.pixelColor(2, 62)), 0xE3B563u);   // full width
        delete logo;
    }
    EXPECT_FALSE(Brantel::BrandLogo::applicationIcon().availableSizes().isEmpty());
}

}  // namespace
}  // namespace brantel_ui_test
