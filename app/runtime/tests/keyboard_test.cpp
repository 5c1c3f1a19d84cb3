// The keyboard on buttons and across changes of a window: Return and Enter press the focused
// button (the kit's, a plain push or tool button) before the window's own Return, and press
// nothing on a check box; a key held down presses once and its repeats reach no window it opened;
// Tab enters a radio group on its checked button; and the focus keeps its
// place while the controls that hold it are made again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QKeyEvent>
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
#include "app/runtime/tab_order.hpp"
#include "app/runtime/testing/keyboard_walk.hpp"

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

// A question as a button opens it: a dialog whose default button confirms (focused as it opens,
// as a dialog's default is), beside Cancel and a field.
struct Question {
    QDialog dialog;
    QPushButton* confirm;
    QLineEdit* field;
    int confirmed = 0;

    explicit Question(QWidget* over) : dialog(over) {
        auto* column = new QVBoxLayout(&dialog);
        field = new QLineEdit(&dialog);
        auto* cancel = new QPushButton("Cancel", &dialog);
        confirm = new QPushButton("Stop using it", &dialog);
        confirm->setDefault(true);
        for (QWidget* w : std::initializer_list<QWidget*>{field, cancel, confirm})
            column->addWidget(w);
        QObject::connect(confirm, &QPushButton::clicked, &dialog, [this] { ++confirmed; });
        QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
        dialog.show();
        dialog.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
        confirm->setFocus(Qt::OtherFocusReason);
    }
};

// A key held down presses its button once, as it goes down, whatever presses it: the kit's
// button, a plain push button that Return presses (auto-default) and a tool button; its repeats
// press neither that button again, nor the window's own Return, nor the default button of the
// question the press opened, which holds the focus now; the first new press there confirms.
// Space held presses once, as it is let go (or at its first repeat, where the desktop sends it
// as a release); a control that acts as the key goes down, once. So for every way a desktop sends
// the repeats.
TEST(ButtonKeys, AHeldKeyPressesOnceAndItsRepeatsPressNothing) {
    using BrantelRuntime::Testing::Repeats;
    using BrantelRuntime::Testing::pressKey;
    using BrantelRuntime::Testing::releaseKey;
    using BrantelRuntime::Testing::repeatKey;
    for (Repeats how : BrantelRuntime::Testing::kEveryRepeats) {
        SCOPED_TRACE(BrantelRuntime::Testing::nameOf(how));
        for (auto [key, modifier] : {std::pair{Qt::Key_Return, Qt::NoModifier},
                                     std::pair{Qt::Key_Enter, Qt::KeypadModifier}}) {
            SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Enter");
            ShortcutWindow w;
            w.plain->setAutoDefault(true);
            std::unique_ptr<Question> question;
            for (QAbstractButton* b :
                 {static_cast<QAbstractButton*>(w.kit), static_cast<QAbstractButton*>(w.plain),
                  static_cast<QAbstractButton*>(w.tool)}) {
                SCOPED_TRACE(b->text().toStdString());
                QMetaObject::Connection opens = QObject::connect(
                    b, &QAbstractButton::clicked, &w.window,
                    [&] { question = std::make_unique<Question>(&w.window); });
                b->setFocus(Qt::TabFocusReason);
                pressKey(b, key, modifier);
                ASSERT_NE(question, nullptr) << "the press opened nothing";
                ASSERT_EQ(QApplication::focusWidget(), question->confirm);
                repeatKey(key, 5, modifier, how);
                EXPECT_EQ(w.pressed[b], 1) << "a repeat pressed the button again";
                EXPECT_EQ(question->confirmed, 0) << "a repeat confirmed the question";
                EXPECT_TRUE(question->dialog.isVisible());
                EXPECT_EQ(w.defaults, 0) << "a repeat reached the window's Return";
                releaseKey(key, modifier);
                // A new press counts.
                QTest::keyClick(BrantelRuntime::Testing::keyTarget(), key, modifier);
                settle();
                EXPECT_EQ(question->confirmed, 1) << "the new press did not confirm";
                QObject::disconnect(opens);
                question.reset();
                w.window.activateWindow();
                ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window));
            }
            // Nor does a repeat press a focused button that has no question to open.
            w.kit->setFocus(Qt::TabFocusReason);
            pressKey(w.kit, key, modifier);
            repeatKey(key, 5, modifier, how);
            releaseKey(key, modifier);
            EXPECT_EQ(w.pressed[w.kit], 2);
        }
        ShortcutWindow w;
        w.plain->setFocus(Qt::TabFocusReason);
        pressKey(w.plain, Qt::Key_Space);
        repeatKey(Qt::Key_Space, 5, Qt::NoModifier, how);
        if (how != Repeats::xPairs) {
            EXPECT_EQ(w.pressed[w.plain], 0) << "Space presses as it is let go";
        }
        releaseKey(Qt::Key_Space);
        EXPECT_EQ(w.pressed[w.plain], 1);
        // A control that acts as Space goes down (a menu's row) acts once for a held Space.
        struct Row : QWidget {
            int pressed = 0;
            void keyPressEvent(QKeyEvent*) override { ++pressed; }
        };
        auto* row = new Row;
        row->setParent(&w.window);
        row->setFocusPolicy(Qt::StrongFocus);
        row->show();
        row->setFocus(Qt::TabFocusReason);
        pressKey(row, Qt::Key_Space);
        repeatKey(Qt::Key_Space, 5, Qt::NoModifier, how);
        releaseKey(Qt::Key_Space);
        EXPECT_EQ(row->pressed, 1);
    }
}

// The repeats of a held key act in the window it went down in alone: a field there takes them
// (a letter, Space), a question that opened meanwhile takes none (its field stays empty until a
// new press), and the window under a question that the key closed takes none either. A held
// Escape dismisses once, though its repeats stay in its window. So for every way a desktop sends
// the repeats: a release between a repeat and the next forgets nothing.
TEST(ButtonKeys, TheRepeatsOfAHeldKeyStayInTheWindowItWentDownIn) {
    using BrantelRuntime::Testing::Repeats;
    using BrantelRuntime::Testing::pressKey;
    using BrantelRuntime::Testing::releaseKey;
    using BrantelRuntime::Testing::repeatKey;
    for (Repeats how : BrantelRuntime::Testing::kEveryRepeats) {
        SCOPED_TRACE(BrantelRuntime::Testing::nameOf(how));
        ShortcutWindow w;
        auto* field = new QLineEdit(&w.window);
        w.window.layout()->addWidget(field);
        int escapes = 0;
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), &w.window);
        QObject::connect(escape, &QShortcut::activated, &w.window, [&] { ++escapes; });
        field->setFocus(Qt::TabFocusReason);
        for (Qt::Key key : {Qt::Key_5, Qt::Key_Space}) {
            pressKey(field, key);
            repeatKey(key, 3, Qt::NoModifier, how);
            releaseKey(key);
        }
        EXPECT_EQ(field->text(), "5555    ");

        pressKey(field, Qt::Key_5);
        auto question = std::make_unique<Question>(&w.window);
        question->field->setFocus(Qt::OtherFocusReason);
        repeatKey(Qt::Key_5, 3, Qt::NoModifier, how);
        EXPECT_EQ(question->field->text(), "") << "a key held as the question opened typed there";
        releaseKey(Qt::Key_5);
        QTest::keyClick(question->field, Qt::Key_5);
        EXPECT_EQ(question->field->text(), "5");

        // "N" answers the question, which closes; its repeats reach the window under it, whose
        // field takes none of them.
        auto* no = new QShortcut(QKeySequence(Qt::Key_N), &question->dialog);
        QObject::connect(no, &QShortcut::activated, &question->dialog, &QDialog::reject);
        question->confirm->setFocus(Qt::OtherFocusReason);
        pressKey(question->confirm, Qt::Key_N);
        EXPECT_FALSE(question->dialog.isVisible());
        w.window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window));
        field->setFocus(Qt::OtherFocusReason);
        repeatKey(Qt::Key_N, 3, Qt::NoModifier, how);
        releaseKey(Qt::Key_N);
        EXPECT_EQ(field->text(), "5555    5") << "the key that closed the question typed under it";
        QTest::keyClick(field, Qt::Key_N);
        EXPECT_EQ(field->text(), "5555    5n");

        // Escape held in the window: it dismisses once.
        pressKey(field, Qt::Key_Escape);
        repeatKey(Qt::Key_Escape, 3, Qt::NoModifier, how);
        releaseKey(Qt::Key_Escape);
        EXPECT_EQ(escapes, 1) << "a repeat of Escape dismissed again";
        QTest::keyClick(field, Qt::Key_Escape);
        EXPECT_EQ(escapes, 2);
    }
}

// A press after a real release of its key is a new one, however soon a finger makes it: Return
// pressed twice in quick succession presses twice. So is the next press of a key whose release
// went to another program's window (the application lost the keyboard while it was held), or
// never came (the press closed its window): once another key was pressed, the mouse clicked, or
// after a pause longer than a desktop leaves between repeats; not at the pace of repeats.
TEST(ButtonKeys, APressAfterARealReleaseIsANewOne) {
    using BrantelRuntime::Testing::keyboardClock;
    using BrantelRuntime::Testing::sendKey;
    ShortcutWindow w;
    w.kit->setFocus(Qt::TabFocusReason);
    for (auto [key, modifier] : {std::pair{Qt::Key_Return, Qt::NoModifier},
                                 std::pair{Qt::Key_Enter, Qt::KeypadModifier}}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Enter");
        const int before = w.pressed[w.kit];
        for (int press = 0; press < 2; ++press) {
            sendKey(w.kit, true, key, modifier, false, keyboardClock() += 40);
            sendKey(w.kit, false, key, modifier, false, keyboardClock() += 30);
        }
        EXPECT_EQ(w.pressed[w.kit], before + 2) << "a quick second press did not count";
    }
    // Held as the application lost the keyboard; let go elsewhere; pressed again.
    sendKey(w.kit, true, Qt::Key_Return, Qt::NoModifier, false, keyboardClock() += 500);
    QEvent lost(QEvent::ApplicationDeactivate);
    QCoreApplication::sendEvent(qApp, &lost);
    sendKey(w.kit, true, Qt::Key_Return, Qt::NoModifier, false, keyboardClock() += 2000);
    sendKey(w.kit, false, Qt::Key_Return, Qt::NoModifier, false, keyboardClock() += 30);
    EXPECT_EQ(w.pressed[w.kit], 6) << "the press after one let go elsewhere did not count";

    // A press whose release never came, then what comes before the next press.
    const struct {
        const char* between;
        std::function<void()> happen;
        ulong after;
        int counts;
    } cases[] = {
        {"another key", [&] {
             sendKey(w.kit, true, Qt::Key_Tab, Qt::NoModifier, false, keyboardClock() += 200);
             sendKey(w.kit, false, Qt::Key_Tab, Qt::NoModifier, false, keyboardClock() += 30);
             w.kit->setFocus(Qt::TabFocusReason);
         }, 200, 1},
        {"a click", [&] { QTest::mouseClick(w.plain, Qt::LeftButton); w.kit->setFocus(Qt::TabFocusReason); }, 200, 1},
        {"a pause", [] {}, 2500, 1},
        {"nothing, at the pace of repeats", [] {}, 250, 0},
        {"a modifier", [&] {
             sendKey(w.kit, true, Qt::Key_Shift, Qt::NoModifier, false, keyboardClock() += 100);
             sendKey(w.kit, false, Qt::Key_Shift, Qt::ShiftModifier, false, keyboardClock() += 30);
         }, 100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.between);
        sendKey(w.kit, false, Qt::Key_Return, Qt::NoModifier, false, keyboardClock() += 3000);
        const int before = w.pressed[w.kit];
        sendKey(w.kit, true, Qt::Key_Return, Qt::NoModifier, false, keyboardClock() += 40);
        ASSERT_EQ(w.pressed[w.kit], before + 1);
        c.happen();
        sendKey(w.kit, true, Qt::Key_Return, Qt::NoModifier, false, keyboardClock() += c.after);
        EXPECT_EQ(w.pressed[w.kit], before + 1 + c.counts);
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

namespace {

// A screen of three blocks, one above the other, each with the buttons named.
struct BlockScreen {
    QWidget window;
    QWidget* screen;
    std::vector<QWidget*> blocks;

    explicit BlockScreen(std::vector<std::vector<const char*>> names) {
        BrantelRuntime::ensureButtonKeys();
        auto* column = new QVBoxLayout(&window);
        screen = new QWidget(&window);
        column->addWidget(screen);
        auto* inner = new QVBoxLayout(screen);
        for (const auto& buttons : names) {
            auto* block = new QWidget(screen);
            new QVBoxLayout(block);
            inner->addWidget(block);
            blocks.push_back(block);
            for (const char* name : buttons) add(block, name);
        }
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    QPushButton* add(QWidget* block, const char* name) {
        auto* b = new QPushButton(name, block);
        b->setObjectName(name);
        block->layout()->addWidget(b);
        b->show();
        return b;
    }
    std::string focused() const {
        QWidget* f = QApplication::focusWidget();
        return f ? f->objectName().toStdString() : "(none)";
    }
};

// A block whose control is made again later still comes in its place for Tab and Shift+Tab, on a
// screen that keeps its order by making: a control made after the blocks below it is not reached
// after theirs.
TEST(TabOrder, AScreenKeptInOrderByMakingIsTabbedBlockByBlock) {
    BlockScreen s({{"top"}, {}, {"bottom", "last"}});
    BrantelRuntime::keepTabByMaking(s.screen);
    s.add(s.blocks[1], "middle");  // made after the blocks below it
    s.window.findChild<QWidget*>("top")->setFocus(Qt::TabFocusReason);
    std::vector<std::string> forward, backward;
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
        forward.push_back(s.focused());
    }
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        settle();
        backward.push_back(s.focused());
    }
    EXPECT_EQ(forward, (std::vector<std::string>{"middle", "bottom", "last", "top"}));
    EXPECT_EQ(backward, (std::vector<std::string>{"last", "bottom", "middle", "top"}));
}

// A block of a screen made again without the control that had the keyboard, and with none at all:
// the focus goes on to the screen's first control, its ring showing as the keyboard had brought
// it, never staying on the block. A block whose control stands again disabled keeps it waiting.
TEST(KeyboardPlace, ABlockLeftWithoutControlsGivesTheFocusToTheScreensFirst) {
    using namespace BrantelRuntime::KeyboardPlace;
    for (bool keyboard : {true, false}) {
        SCOPED_TRACE(keyboard ? "by the keyboard" : "quietly");
        BlockScreen s({{"first"}, {"row"}, {"quit"}});
        s.window.setAttribute(Qt::WA_KeyboardFocusChange, keyboard);
        s.window.findChild<QWidget*>("row")->setFocus(keyboard ? Qt::TabFocusReason
                                                               : Qt::MouseFocusReason);
        QWidget* block = s.blocks[1];
        hold(block);
        delete s.window.findChild<QWidget*>("row");
        landWithin(block, s.screen);
        settle();
        EXPECT_EQ(s.focused(), "first");
        EXPECT_FALSE(holds(block));
        EXPECT_EQ(s.window.testAttribute(Qt::WA_KeyboardFocusChange), keyboard);
    }
    BlockScreen s({{"first"}, {"row"}, {"quit"}});
    s.window.findChild<QWidget*>("row")->setFocus(Qt::TabFocusReason);
    QWidget* block = s.blocks[1];
    hold(block);
    delete s.window.findChild<QWidget*>("row");
    s.add(block, "row")->setEnabled(false);
    landWithin(block, s.screen);
    EXPECT_TRUE(holds(block)) << "the block gave up the control that works";
    s.window.findChild<QWidget*>("row")->setEnabled(true);
    landWithin(block, s.screen);
    EXPECT_EQ(s.focused(), "row");
}

}  // namespace
