// The keyboard on buttons and across changes of a window: Return and Enter press the focused
// button (the kit's, a plain push or tool button) before the window's own Return, and press
// nothing on a check box; Tab enters a radio group on its checked button; and the focus keeps its
// place while the controls that hold it are made again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <map>
#include <memory>

#include "app/runtime/button_keys.hpp"
#include "app/runtime/keyboard_place.hpp"
#include "app/runtime/role_button.hpp"

namespace {

using BrantelRuntime::RoleButton;

void settle() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

// A window with a Return and an Enter shortcut of its own (a sheet's default press) and, in it,
// a kit button, a plain push button, a tool button and a check box, each counting its presses.
struct ShortcutWindow {
    QWidget window;
    RoleButton* kit;
    QPushButton* plain;
    QToolButton* tool;
    QCheckBox* box;
    int defaults = 0;
    std::map<QAbstractButton*, int> pressed;

    ShortcutWindow() {
        auto* column = new QVBoxLayout(&window);
        // A kit button in the window puts the keys in place, for the plain buttons too.
        kit = new RoleButton(RoleButton::Role::secondary, "Kit", {}, &window);
        plain = new QPushButton("Plain", &window);
        tool = new QToolButton(&window);
        tool->setText("Tool");
        box = new QCheckBox("Box", &window);
        for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{kit, plain, tool, box}) {
            column->addWidget(b);
            QObject::connect(b, &QAbstractButton::clicked, &window, [this, b] { ++pressed[b]; });
        }
        for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
            auto* shortcut = new QShortcut(QKeySequence(key), &window);
            shortcut->setContext(Qt::WindowShortcut);
            QObject::connect(shortcut, &QShortcut::activated, &window, [this] { ++defaults; });
        }
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
};

TEST(ButtonKeys, ReturnAndEnterPressTheFocusedButtonBeforeTheWindowsShortcut) {
    for (auto [key, modifier] : {std::pair{Qt::Key_Return, Qt::NoModifier},
                                 std::pair{Qt::Key_Enter, Qt::KeypadModifier}}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Enter");
        ShortcutWindow w;
        for (QAbstractButton* b :
             {static_cast<QAbstractButton*>(w.kit), static_cast<QAbstractButton*>(w.plain),
              static_cast<QAbstractButton*>(w.tool)}) {
            SCOPED_TRACE(b->text().toStdString());
            b->setFocus(Qt::TabFocusReason);
            QTest::keyClick(b, key, modifier);
            settle();
            EXPECT_EQ(w.pressed[b], 1) << "the focused button was not pressed";
            EXPECT_EQ(w.defaults, 0) << "the window's Return took the key";
        }
        // A focused check box: neither it nor the window's Return.
        w.box->setFocus(Qt::TabFocusReason);
        QTest::keyClick(w.box, key, modifier);
        settle();
        EXPECT_FALSE(w.box->isChecked());
        EXPECT_EQ(w.pressed[w.box], 0);
        EXPECT_EQ(w.defaults, 0);
        // No button focused: the window's own Return.
        w.box->clearFocus();
        QTest::keyClick(&w.window, key, modifier);
        settle();
        EXPECT_EQ(w.defaults, 1);
        EXPECT_EQ(w.pressed[w.kit] + w.pressed[w.plain] + w.pressed[w.tool], 3);
    }
}

// Tab and Shift+Tab reach a radio group at its checked button, wherever the group was entered
// before; Space there keeps the choice. The same for a button group and for radio buttons that
// are exclusive as siblings.
TEST(ButtonKeys, ARadioGroupIsEnteredOnItsCheckedButton) {
    BrantelRuntime::ensureButtonKeys();
    for (bool grouped : {true, false}) {
        SCOPED_TRACE(grouped ? "button group" : "siblings");
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* before = new QLineEdit(&window);
        column->addWidget(before);
        auto* radios = new QWidget(&window);
        auto* radioColumn = new QVBoxLayout(radios);
        auto* group = new QButtonGroup(&window);
        std::vector<QRadioButton*> choice;
        for (const char* title : {"One", "Two", "Three"}) {
            choice.push_back(new QRadioButton(title, radios));
            radioColumn->addWidget(choice.back());
            if (grouped) group->addButton(choice.back());
        }
        column->addWidget(radios);
        auto* after = new QCheckBox("After", &window);
        column->addWidget(after);
        choice[1]->setChecked(true);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

        before->setFocus(Qt::TabFocusReason);
        QTest::keyClick(before, Qt::Key_Tab);
        settle();
        EXPECT_EQ(QApplication::focusWidget(), choice[1]);
        QTest::keyClick(choice[1], Qt::Key_Space);
        settle();
        EXPECT_TRUE(choice[1]->isChecked());
        QTest::keyClick(choice[1], Qt::Key_Tab);
        settle();
        EXPECT_EQ(QApplication::focusWidget(), after);
        // The choice moves while the group has no focus: Shift+Tab comes back to the new one.
        choice[2]->setChecked(true);
        QTest::keyClick(after, Qt::Key_Backtab, Qt::ShiftModifier);
        settle();
        EXPECT_EQ(QApplication::focusWidget(), choice[2]);
    }
}

// A page of controls made again while one of them has the keyboard: the page holds the focus
// meanwhile (nothing else in the window takes it), then gives it to the control of the same name
// on the new page (once it is enabled), to the one named, or to the new page's first field.
TEST(KeyboardPlace, TheFocusGoesOnToTheControlInItsPlace) {
    using namespace BrantelRuntime::KeyboardPlace;
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* outside = new QPushButton("Outside", &window);
    column->addWidget(outside);
    auto* scope = new QWidget(&window);
    auto* scopeColumn = new QVBoxLayout(scope);
    column->addWidget(scope);
    QWidget* page = nullptr;
    // A new page of buttons with these names, and a field where `field`.
    const auto makePage = [&](std::vector<const char*> names, bool field) {
        if (page != nullptr) {
            page->hide();
            page->deleteLater();
        }
        page = new QWidget(scope);
        auto* l = new QVBoxLayout(page);
        for (const char* name : names) {
            auto* b = new QPushButton(name, page);
            b->setObjectName(name);
            l->addWidget(b);
        }
        if (field) {
            auto* f = new QLineEdit(page);
            f->setObjectName("field");
            l->addWidget(f);
        }
        scopeColumn->addWidget(page);
    };
    makePage({"first", "second"}, false);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    struct Step {
        std::vector<const char*> names;
        bool field;
        const char* to;        // the control named to land on, if any
        const char* expected;  // the control that has the focus afterwards
    };
    const Step steps[] = {
        {{"first", "second"}, false, nullptr, "second"},  // its own place again
        {{"other", "more"}, false, nullptr, "other"},     // gone: the first control
        {{"other", "more"}, false, "more", "more"},       // the one named
        {{"one", "two"}, true, nullptr, "field"},         // a page with a field opens on it
    };
    page->findChild<QPushButton*>("second")->setFocus(Qt::TabFocusReason);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.expected);
        hold(scope);
        EXPECT_TRUE(holds(scope));
        EXPECT_EQ(QApplication::focusWidget(), scope);
        makePage(s.names, s.field);
        land(scope, s.to ? page->findChild<QWidget*>(s.to) : nullptr);
        settle();
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), s.expected);
        EXPECT_TRUE(page->isAncestorOf(QApplication::focusWidget()));
        EXPECT_FALSE(holds(scope));
    }
    // A page with no control: the scope keeps the focus, and gives it on once one comes.
    hold(scope);
    makePage({}, false);
    land(scope);
    EXPECT_EQ(QApplication::focusWidget(), scope);
    makePage({"back"}, false);
    land(scope);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "back");
    // Its control made again disabled (it works): the scope waits with the focus, and gives it
    // once the control can take it.
    hold(scope);
    makePage({"other", "back"}, false);
    page->findChild<QWidget*>("back")->setEnabled(false);
    land(scope);
    EXPECT_EQ(QApplication::focusWidget(), scope);
    makePage({"other", "back"}, false);
    land(scope);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "back");

    // The focus elsewhere: the scope holds nothing and gives nothing.
    outside->setFocus(Qt::TabFocusReason);
    hold(scope);
    EXPECT_FALSE(holds(scope));
    makePage({"again"}, false);
    land(scope);
    EXPECT_EQ(QApplication::focusWidget(), outside);
}

}  // namespace
