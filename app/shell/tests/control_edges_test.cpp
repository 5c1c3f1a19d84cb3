// Every control shows where it is and what state it is in: its edge, and the mark on it, read at
// 3:1 against what surrounds them, in light and dark, drawn in the application's theme. The kit's
// controls (check boxes and radio buttons off and on, text fields, read-only ones of one line and
// of several) on the window's colour, on a card and on the popover's surface; the settings
// window's search field; the welcome window's step dots. The kit's controls are pictured as
// ui-kit-controls-light.png and ui-kit-controls-dark.png when BRANTEL_SCREENSHOT_DIR names a
// folder.
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <iterator>

#include "app/connect-ui/connect_widgets.hpp"
#include "app/runtime/testing/keyboard_walk.hpp"
#include "app/runtime/testing/pixel_contrast.hpp"
#include "app/shell/popover/popover_view.hpp"
#include "app/shell/settings/settings_view.hpp"
#include "app/shell/testing/app_theme.hpp"
#include "app/shell/tests/shell_fixture.hpp"
#include "app/shell/ui/components.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/welcome_window.hpp"

namespace brantel_shell_test {
namespace {

using BrantelRuntime::Testing::edgeContrast;
using BrantelRuntime::Testing::markContrast;

// A surface controls stand on: the window's colour, a card of the base colour, the popover's.
class Surface : public QWidget {
  public:
    enum class Kind { window, card, popover };
    Surface(Kind kind, QWidget* parent) : QWidget(parent), kind_(kind) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        if (kind_ == Kind::card) p.fillRect(rect(), palette().color(QPalette::Base));
        if (kind_ == Kind::popover) {
            const Brantel::Appearance a = Brantel::Appearance::of(this);
            p.fillRect(rect(), Brantel::PopoverScrim::color(a.dark, a.highContrast, false));
        }
    }

  private:
    Kind kind_;
};

// Where the part of `w` that shows the control is drawn, in `top`'s coordinates.
QRect indicatorIn(QWidget* top, QWidget* w) {
    QStyleOptionButton opt;
    opt.initFrom(w);
    const bool radio = qobject_cast<QRadioButton*>(w) != nullptr;
    const QRect r = w->style()->subElementRect(
        radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &opt, w);
    return QRect(w->mapTo(top, r.topLeft()), r.size());
}

QRect wholeIn(QWidget* top, QWidget* w) {
    return QRect(w->mapTo(top, QPoint(0, 0)), w->size());
}

struct Control {
    const char* name;
    std::function<QWidget*(QWidget*)> make;
    bool indicator;  // the check box or radio button's box, not the whole widget
    bool mark;       // a mark on it (the tick, the dot) must show on its fill
};

const std::vector<Control>& kitControls() {
    static const std::vector<Control> controls = {
        {"check box off", [](QWidget* p) { return new QCheckBox("Make a new one", p); }, true,
         false},
        {"check box on",
         [](QWidget* p) {
             auto* b = new QCheckBox("Make a new one", p);
             b->setChecked(true);
             return b;
         },
         true, true},
        {"radio off", [](QWidget* p) { return new QRadioButton("Icon", p); }, true, false},
        {"radio on",
         [](QWidget* p) {
             auto* b = new QRadioButton("Icon with readout", p);
             b->setChecked(true);
             return b;
         },
         true, true},
        {"text field", [](QWidget* p) { return new QLineEdit(p); }, false, false},
        {"read-only field",
         [](QWidget* p) {
             auto* e = new QLineEdit("127.0.0.1:4280", p);
             e->setReadOnly(true);
             return e;
         },
         false, false},
        {"read-only text box",
         [](QWidget* p) {
             auto* e =
                 new QPlainTextEdit("https://dash.cloudflare.com/oauth2/auth?state=k2x9qp", p);
             e->setReadOnly(true);
             e->setFixedHeight(48);
             return e;
         },
         false, false},
        {"combo box",
         [](QWidget* p) {
             auto* c = new QComboBox(p);
             c->addItems({"ams3", "None"});
             return c;
         },
         false, false},
        {"button", [](QWidget* p) { return new QPushButton("OK", p); }, false, false},
        {"secondary button",
         [](QWidget* p) { return Brantel::kitButton(Brantel::ButtonRole::secondary, "Cancel", p); },
         false, false},
    };
    return controls;
}

using ControlEdges = ThemedShellFixture;

TEST_F(ControlEdges, TheKitsControlsShowOnEverySurface) {
    QWidget window;
    theme.apply(&window);
    auto* row = new QHBoxLayout(&window);
    struct Placed {
        const Control* control;
        Surface::Kind surface;
        QWidget* widget;
    };
    std::vector<Placed> placed;
    for (auto kind : {Surface::Kind::window, Surface::Kind::card, Surface::Kind::popover}) {
        auto* surface = new Surface(kind, &window);
        auto* column = new QVBoxLayout(surface);
        column->setContentsMargins(12, 12, 12, 12);
        for (const Control& c : kitControls()) {
            QWidget* w = c.make(surface);
            column->addWidget(w);
            placed.push_back({&c, kind, w});
        }
        row->addWidget(surface);
    }
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    theme.inBoth(&window, [&](QWidget*, const QString& appearance) {
        const QImage image = window.grab().toImage();
        screenshot(&window, "ui-kit-controls-" + appearance);
        for (const Placed& p : placed) {
            SCOPED_TRACE(appearance.toStdString() + ", " + p.control->name + ", on the " +
                         (p.surface == Surface::Kind::window ? "window"
                          : p.surface == Surface::Kind::card ? "card"
                                                             : "popover"));
            const QRect box =
                p.control->indicator ? indicatorIn(&window, p.widget) : wholeIn(&window, p.widget);
            EXPECT_GE(edgeContrast(image, box), 3.0);
            if (p.control->mark) {
                EXPECT_GE(markContrast(image, box), 3.0);
            }
        }
    });
}

TEST_F(ControlEdges, TheSettingsSearchFieldAndTheWelcomeDotsShow) {
    auto model = testModel(false);
    QWidget settings;
    auto* view = settingsViewIn(settings, model);
    theme.apply(&settings);
    settings.show();
    Brantel::WelcomeStepsView welcome(model);
    theme.apply(&welcome);
    welcome.QWidget::show();  // (its own show() picks a step)
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&welcome));
    auto* search = view->findChild<QLineEdit*>("searchField");
    ASSERT_NE(search, nullptr);
    auto* dots = welcome.findChild<Brantel::StepDots*>("stepDots");
    ASSERT_NE(dots, nullptr);
    for (auto step : Brantel::WelcomeSteps::kAll) {
        welcome.setStep(step);
        theme.inBoth(&welcome, [&](QWidget*, const QString& appearance) {
            SCOPED_TRACE(appearance.toStdString() + ", step " + std::to_string(int(step)));
            const QImage image = welcome.grab().toImage();
            for (int i = 0; i < int(std::size(Brantel::WelcomeSteps::kAll)); ++i) {
                SCOPED_TRACE(i);
                const QRect own = dots->dotRect(i);
                const QRect dot(dots->mapTo(&welcome, own.topLeft()), own.size());
                EXPECT_GE(edgeContrast(image, dot), 3.0);
            }
        });
    }
    theme.inBoth(&settings, [&](QWidget*, const QString& appearance) {
        SCOPED_TRACE(appearance.toStdString());
        EXPECT_GE(edgeContrast(settings.grab().toImage(), wholeIn(&settings, search)), 3.0);
    });
}

// A focused text field shows the focus ring inside its edge, at 3:1 against what it touches,
// where a change of the edge's colour alone would not show to everyone: the kit's fields of one
// line and of several, read-only or not, and the connection screens' field, on every surface.
TEST_F(ControlEdges, AFocusedTextFieldShowsTheRing) {
    QWidget window;
    theme.apply(&window);
    auto* row = new QHBoxLayout(&window);
    std::vector<QWidget*> fields;
    for (auto kind : {Surface::Kind::window, Surface::Kind::card, Surface::Kind::popover}) {
        auto* surface = new Surface(kind, &window);
        auto* column = new QVBoxLayout(surface);
        column->setContentsMargins(12, 12, 12, 12);
        auto* line = new QLineEdit("24", surface);
        auto* readOnly = new QLineEdit("127.0.0.1:4280", surface);
        readOnly->setReadOnly(true);
        auto* box =
            new QPlainTextEdit("https://dash.cloudflare.com/oauth2/auth?state=k2x9qp", surface);
        box->setReadOnly(true);
        box->setFixedHeight(48);
        auto* connect = new BrantelConnect::FieldEdit(surface);
        connect->setText("https://s3.example.com");
        for (QWidget* w : {static_cast<QWidget*>(line), static_cast<QWidget*>(readOnly),
                           static_cast<QWidget*>(box), static_cast<QWidget*>(connect)}) {
            column->addWidget(w);
            fields.push_back(w);
        }
        row->addWidget(surface);
    }
    ASSERT_NO_FATAL_FAILURE(present(&window));
    theme.inBoth(&window, [&](QWidget*, const QString& appearance) {
        for (QWidget* field : fields) {
            SCOPED_TRACE(appearance.toStdString() + ", " + field->metaObject()->className());
            EXPECT_GE(BrantelRuntime::Testing::focusMarkOf(&window, field), 3.0);
        }
        screenshot(&window, "ui-kit-fields-focused-" + appearance);
    });
}

TEST_F(ControlEdges, TheScrollThumbShowsOnItsTrack) {
    // A scroll area taller content scrolls in, as the popover's on a low screen.
    QWidget window;
    theme.apply(&window);
    auto* column = new QVBoxLayout(&window);
    auto* area = new QScrollArea(&window);
    auto* content = new QWidget;
    content->setFixedSize(200, 900);
    area->setWidget(content);
    area->setFixedSize(240, 200);
    column->addWidget(area);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QScrollBar* bar = area->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    theme.inBoth(&window, [&](QWidget*, const QString& appearance) {
        SCOPED_TRACE(appearance.toStdString());
        const QImage image = bar->grab().toImage();
        QStyleOptionSlider opt;
        opt.initFrom(bar);
        opt.orientation = bar->orientation();
        opt.minimum = bar->minimum();
        opt.maximum = bar->maximum();
        opt.sliderPosition = bar->sliderPosition();
        opt.sliderValue = bar->value();
        opt.singleStep = bar->singleStep();
        opt.pageStep = bar->pageStep();
        opt.upsideDown = bar->invertedAppearance();
        opt.subControls = QStyle::SC_All;
        const QRect thumb =
            bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, bar);
        const QRect groove =
            bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarGroove, bar);
        ASSERT_FALSE(thumb.isEmpty());
        // The thumb's colour at its middle; the track's midway between the thumb and the end.
        const QRect below(groove.left(), thumb.bottom() + 4, groove.width(),
                          groove.bottom() - thumb.bottom() - 4);
        ASSERT_FALSE(below.isEmpty());
        const QColor track(image.pixel(below.center()));
        const QColor fill(image.pixel(thumb.center()));
        EXPECT_GE(BrantelRuntime::contrast(fill, track), 3.0)
            << fill.name().toStdString() << " on " << track.name().toStdString();
        screenshot(&window, "ui-kit-scroll-" + appearance);
    });
}

}  // namespace
}  // namespace brantel_shell_test
