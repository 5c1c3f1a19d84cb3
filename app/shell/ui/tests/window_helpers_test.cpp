// The scroll area sized to its content, the window that opens without a focused text field, and
// the two window preferences.
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "app/shell/ui/tests/ui_fixture.hpp"
#include "app/shell/ui/window_helpers.hpp"

namespace brantel_ui_test {
namespace {

using Brantel::FitsContent;

// Calls measured() by hand, with no window or layout, so each step shows one rule of how a
// measured height becomes the scroll area's height.
TEST(FitsContentTest, HeightFollowsTheContentsWholePointUpToTheMaximum) {
    QScrollArea area;
    FitsContent fits(&area, 640);
    EXPECT_FALSE(fits.height());
    fits.measured(0);  // nothing measured yet: no fixed height
    EXPECT_FALSE(fits.height());
    EXPECT_EQ(area.maximumHeight(), QWIDGETSIZE_MAX);

    // 300.4 rounds up to 301, so a fraction of a point is not cut off. Below the maximum of 640
    // the area's minimum and actual height are both held at that number.
    fits.measured(300.4);
    EXPECT_EQ(fits.height(), 301);
    EXPECT_EQ(area.height(), 301);
    EXPECT_EQ(area.minimumHeight(), 301);
    fits.measured(300.9);  // the same whole point
    EXPECT_EQ(fits.height(), 301);
    fits.measured(301.6);
    EXPECT_EQ(fits.height(), 302);
    fits.measured(301.2);  // ceiling 302 again: kept
    EXPECT_EQ(fits.height(), 302);
    // The stored height stays the uncapped 900. The limit of 640 is applied to the area alone, so
    // the two numbers differ from here on.
    fits.measured(900);
    EXPECT_EQ(fits.height(), 900);
    EXPECT_EQ(area.maximumHeight(), 640);

    // The rule by itself: a different whole point replaces the stored height.
    EXPECT_EQ(FitsContent::next(std::nullopt, 0), std::nullopt);
    EXPECT_EQ(FitsContent::next(301, 302), 302);
    EXPECT_EQ(FitsContent::next(301, 301), 301);
}

// Runs once with content that fits and once with content that does not: 300 gives an area of 300
// without a scroll range, 900 gives 640 with one.
TEST(FitsContentTest, RealContentScrollsOnlyBeyondTheMaximum) {
    for (const int contentHeight : {300, 900}) {
        SCOPED_TRACE(contentHeight);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* area = new QScrollArea;
        auto* content = new QWidget;
        content->setMinimumHeight(contentHeight);
        area->setWidget(content);
        layout->addWidget(area);
        FitsContent fits(area, 640);
        // A window 1000 high has room for the full 640, so the expected height comes from the fit
        // and not from lack of space.
        window.resize(300, 1000);
        window.show();
        drain();
        EXPECT_EQ(area->height(), std::min(contentHeight, 640));
        EXPECT_EQ(area->verticalScrollBar()->maximum() > 0, contentHeight > 640);
    }
}

// The area is still empty when the window shows, so the fit has to pick up content set later and
// then follow it in both directions.
TEST(FitsContentTest, FollowsContentSetLaterAndGrowing) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* area = new QScrollArea;
    layout->addWidget(area);
    FitsContent fits(area, 640);
    window.resize(300, 1000);
    window.show();
    drain();
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* block = new QWidget;
    block->setFixedHeight(300);
    column->addWidget(block);
    // Without margins the column is exactly as high as its one block, so the block's 300, 500 and
    // 200 are the expected area heights.
    column->setContentsMargins(0, 0, 0, 0);
    area->setWidget(content);
    drain();
    EXPECT_EQ(area->height(), 300);
    block->setFixedHeight(500);  // the pane grows
    drain();
    EXPECT_EQ(area->height(), 500);
    block->setFixedHeight(200);  // and shrinks
    drain();
    EXPECT_EQ(area->height(), 200);
}

// A window whose first control is a text field.
struct FieldWindow {
    // The field comes first in the tab order, so Qt would hand it the focus on activation if the
    // hook did nothing.
    FieldWindow() {
        auto* layout = new QVBoxLayout(&window);
        field = new QLineEdit;
        layout->addWidget(field);
        layout->addWidget(new QPushButton("OK"));
        Brantel::WindowHook::install(&window);
    }
    // Waits up to two seconds for the window system. Callers assert the result, because in an
    // inactive window hasFocus() is false anyway and the check would prove nothing.
    bool showAndActivate() {
        window.show();
        window.activateWindow();
        const bool active = QTest::qWaitForWindowActive(&window, 2000);
        drain();
        return active;
    }
    QWidget window;
    QLineEdit* field;
};

TEST(WindowHookTest, NoFocusedFieldWhenShownOrShownAgainButKeptAcrossActivation) {
    FieldWindow w;
    ASSERT_TRUE(w.showAndActivate());
    EXPECT_FALSE(w.field->hasFocus());
    // A window remembers its focus child even while inactive, so this rules out a field that is
    // merely waiting to get the focus back.
    EXPECT_NE(w.window.focusWidget(), w.field);

    // close() only hides the window here, so the same hook sees it shown a second time. Its
    // reopened() holds between the closing and the next showing.
    w.window.close();
    drain();
    EXPECT_TRUE(Brantel::WindowHook::install(&w.window)->reopened());
    ASSERT_TRUE(w.showAndActivate());
    EXPECT_FALSE(w.field->hasFocus());
    EXPECT_FALSE(Brantel::WindowHook::install(&w.window)->reopened());

    // The person clicks into the field, goes to another window and comes back: still there.
    w.field->setFocus();
    drain();
    ASSERT_TRUE(w.field->hasFocus());
    // Activating another window takes the focus away without closing the first one, which is the
    // case where the field must keep its place.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other, 2000));
    w.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window, 2000));
    drain();
    EXPECT_TRUE(w.field->hasFocus());
}

class WindowState : public UiFixture {};

// fromFile() opens a new Preferences on the same path for each check, so the expectations concern
// what reached the file and not what the store holds in memory.
TEST_F(WindowState, FreshStartOffWritesUnlessOverriddenObserversOnChange) {
    Brantel::WindowStateStore store(*prefs);
    EXPECT_FALSE(store.floating());
    EXPECT_FALSE(store.openAtLaunch());
    QSignalSpy floatSpy(&store.floating, &BrantelRuntime::ObservableSignal::changed);

    {
        // While this variable is set, the setters change the values and notify observers but leave
        // the file alone. The closing brace clears it again.
        EnvVar scratch("APP_STORE", "/tmp/scratch");
        store.setFloat(true);
        store.setOpenAtLaunch(true);
        EXPECT_TRUE(store.floating());
        EXPECT_TRUE(store.openAtLaunch());
        EXPECT_EQ(floatSpy.count(), 1);
        EXPECT_FALSE(fromFile().boolean(Brantel::kWindowFloatKey));
        EXPECT_FALSE(fromFile().boolean(Brantel::kWindowOpenAtLaunchKey));
    }
    // The value has been true since the overridden block, so this call is the one that first puts
    // it into the file.
    store.setFloat(true);  // unchanged: written, nobody told
    EXPECT_EQ(floatSpy.count(), 1);
    EXPECT_EQ(fromFile().boolean(Brantel::kWindowFloatKey), true);
    store.setOpenAtLaunch(false);
    EXPECT_EQ(fromFile().boolean(Brantel::kWindowOpenAtLaunchKey), false);

    Brantel::WindowStateStore reloaded(*prefs);
    EXPECT_TRUE(reloaded.floating());
    EXPECT_FALSE(reloaded.openAtLaunch());
}

}  // namespace
}  // namespace brantel_ui_test
