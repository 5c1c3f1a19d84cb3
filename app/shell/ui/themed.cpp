#include "app/shell/ui/themed.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTextEdit>
#include <QWidget>
#include <algorithm>

#include "app/runtime/button_keys.hpp"
#include "app/runtime/focus_ring.hpp"
#include "app/runtime/palette_tint.hpp"
#include "platform/desktop/portal_desktop_settings.hpp"

namespace Brantel {
namespace {

// Fusion with the kit's controls: every edge and state mark keeps 3:1 against what surrounds it
// (the window, a card of the base colour, the popover's surface between the two) in light and
// dark alike, where Fusion draws its edges as shades of the window colour. A check box or radio
// button is filled in the palette's highlight when on, the way the desktop's accent-coloured
// controls look, with the mark in the highlighted-text ink and an edge in a shade of the highlight
// wherever the highlight alone is too pale; off, it is a box of the base colour with the field
// edge. Text fields of one line or several take the same edge.
class KitStyle final : public QProxyStyle {
  public:
    // A round edge is a little wider than a straight one, so its antialiased pixels take its
    // colour.
    static constexpr double kRoundEdgeWidth = 1.5;

    KitStyle() : QProxyStyle(QStyleFactory::create("Fusion")) { setObjectName("brantel-kit"); }

    void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p,
                       const QWidget* w) const override {
        const bool on = opt->state & (State_On | State_NoChange);
        const bool enabled = opt->state & State_Enabled;
        if ((pe == PE_IndicatorCheckBox || pe == PE_IndicatorRadioButton) && on) {
            p->save();
            p->setRenderHint(QPainter::Antialiasing);
            const bool round = pe == PE_IndicatorRadioButton;
            const double inset = round ? kRoundEdgeWidth / 2 : 0.5;
            const QRectF r = QRectF(opt->rect).adjusted(inset, inset, -inset, -inset);
            QColor fill = opt->palette.color(QPalette::Highlight);
            QColor edge = BrantelRuntime::edgeShade(fill, opt->palette,
                                                    round ? BrantelRuntime::kRoundEdgeRatio : 3.0);
            if (!enabled) {
                fill.setAlphaF(0.5f);
                edge.setAlphaF(0.5f);
            }
            p->setPen(QPen(edge, round ? kRoundEdgeWidth : 1));
            p->setBrush(fill);
            if (round) {
                p->drawEllipse(r);
                p->setPen(Qt::NoPen);
                p->setBrush(opt->palette.color(QPalette::HighlightedText));
                const double d = r.width() * 0.4;
                p->drawEllipse(QRectF(r.center().x() - d / 2, r.center().y() - d / 2, d, d));
            } else {
                p->drawRoundedRect(r, 3, 3);
                QPen pen(opt->palette.color(QPalette::HighlightedText), r.width() / 7.0);
                pen.setCapStyle(Qt::RoundCap);
                pen.setJoinStyle(Qt::RoundJoin);
                p->setPen(pen);
                p->setBrush(Qt::NoBrush);
                if (opt->state & State_NoChange) {
                    p->drawLine(QPointF(r.left() + r.width() * 0.25, r.center().y()),
                                QPointF(r.right() - r.width() * 0.25, r.center().y()));
                } else {
                    QPainterPath tick;
                    tick.moveTo(r.left() + r.width() * 0.24, r.top() + r.height() * 0.52);
                    tick.lineTo(r.left() + r.width() * 0.43, r.top() + r.height() * 0.72);
                    tick.lineTo(r.left() + r.width() * 0.77, r.top() + r.height() * 0.30);
                    p->drawPath(tick);
                }
            }
            p->restore();
            return;
        }
        if (pe == PE_IndicatorCheckBox || pe == PE_IndicatorRadioButton) {
            // Off: a box of the base colour with the field edge, on a dark form as on a light one.
            p->save();
            p->setRenderHint(QPainter::Antialiasing);
            const bool round = pe == PE_IndicatorRadioButton;
            QColor edge = BrantelRuntime::fieldEdge(opt->palette,
                                                    round ? BrantelRuntime::kRoundEdgeRatio : 3.0);
            if (!enabled) edge.setAlphaF(0.4f);
            p->setPen(QPen(edge, round ? kRoundEdgeWidth : 1));
            p->setBrush(opt->palette.color(QPalette::Base));
            if (round) {
                const double inset = kRoundEdgeWidth / 2;
                p->drawEllipse(QRectF(opt->rect).adjusted(inset, inset, -inset, -inset));
            } else {
                p->drawRoundedRect(QRectF(opt->rect).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
            }
            p->restore();
            return;
        }
        if (pe == PE_PanelLineEdit) {
            // A text field: a rounded box of the base colour whose edge keeps 3:1 on the window
            // and on the box, in light and dark alike (Fusion's edge is a shade of the window).
            const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(opt);
            if (frame != nullptr && frame->lineWidth > 0) {
                fieldBox(opt, p, true);
                return;
            }
        }
        if (pe == PE_Frame && (qobject_cast<const QPlainTextEdit*>(w) != nullptr ||
                               qobject_cast<const QTextEdit*>(w) != nullptr)) {
            // A text box of several lines: the edge of a text field, over its own base colour.
            fieldBox(opt, p, false);
            return;
        }
        if (pe == PE_PanelMenu || pe == PE_FrameMenu ||
            (pe == PE_Frame && w != nullptr && w->isWindow())) {
            // A menu's, a list's or a popover's own window: an edge that keeps 3:1 against the
            // window it opens over, in light and dark (Fusion's is a shade of the window), round
            // Fusion's panel.
            if (pe == PE_PanelMenu) QProxyStyle::drawPrimitive(pe, opt, p, w);
            p->save();
            p->setPen(QPen(BrantelRuntime::fieldEdge(opt->palette), 1));
            p->setBrush(Qt::NoBrush);
            p->drawRect(QRectF(opt->rect).adjusted(0.5, 0.5, -0.5, -0.5));
            p->restore();
            return;
        }
        if (pe == PE_FrameFocusRect) {
            // The focus ring (a radio button's or a check box's label, a list's row); a push
            // button's and a combo box's stand inside their box, drawn with it.
            if (!(opt->state & State_KeyboardFocusChange) || boxedFocus(w)) return;
            BrantelRuntime::FocusRing::paint(*p, QRectF(opt->rect).adjusted(-2, -1, 2, 1), 4,
                                             BrantelRuntime::FocusRing::color(opt->palette));
            return;
        }
        if (pe == PE_PanelButtonCommand) {
            // A push button, and the box of a combo box that is not editable: the button colour
            // with the field edge (a shade of the highlight for the default button), where
            // Fusion's outline is a shade of the window too pale on it; focused from the
            // keyboard, the focus ring inside the edge.
            const auto* button = qstyleoption_cast<const QStyleOptionButton*>(opt);
            const bool isDefault =
                button != nullptr && (button->features & QStyleOptionButton::DefaultButton);
            if (button != nullptr && (button->features & QStyleOptionButton::Flat)) {
                QProxyStyle::drawPrimitive(pe, opt, p, w);
                return;
            }
            p->save();
            p->setRenderHint(QPainter::Antialiasing);
            QPainterPath box;
            box.addRoundedRect(QRectF(opt->rect).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
            QColor fill = opt->palette.color(QPalette::Button);
            if (opt->state & (State_Sunken | State_On)) fill = fill.darker(110);
            p->fillPath(box, fill);
            QColor edge = isDefault
                              ? BrantelRuntime::edgeShade(opt->palette.color(QPalette::Highlight),
                                                          opt->palette)
                              : BrantelRuntime::fieldEdge(opt->palette);
            if (!enabled) edge.setAlphaF(0.4f);
            p->strokePath(box, QPen(edge, 1));
            if ((opt->state & State_HasFocus) && (opt->state & State_KeyboardFocusChange) &&
                enabled)
                BrantelRuntime::FocusRing::paintInside(
                    *p, QRectF(opt->rect), 3,
                    BrantelRuntime::FocusRing::colorInside(
                        opt->palette, opt->palette.color(QPalette::Highlight), fill));
            p->restore();
            return;
        }
        QProxyStyle::drawPrimitive(pe, opt, p, w);
    }

    QRect subElementRect(SubElement se, const QStyleOption* opt, const QWidget* w) const override {
        QRect r = QProxyStyle::subElementRect(se, opt, w);
        if (se == SE_LineEditContents)
            r.adjust(kFieldRingRoom, kFieldRingRoom, -kFieldRingRoom, -kFieldRingRoom);
        return r;
    }

    int pixelMetric(PixelMetric metric, const QStyleOption* opt, const QWidget* w) const override {
        // A text box of several lines keeps its text clear of the ring too.
        if (metric == PM_DefaultFrameWidth && (qobject_cast<const QPlainTextEdit*>(w) != nullptr ||
                                               qobject_cast<const QTextEdit*>(w) != nullptr))
            return static_cast<int>(BrantelRuntime::FocusRing::kWidth);
        return QProxyStyle::pixelMetric(metric, opt, w);
    }

    void drawControl(ControlElement ce, const QStyleOption* opt, QPainter* p,
                     const QWidget* w) const override {
        QProxyStyle::drawControl(ce, opt, p, w);
        // A flat push button (a row that opens something) has no box to hold the ring: focused
        // from the keyboard, the ring goes round it.
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(opt);
        if (ce == CE_PushButton && button != nullptr &&
            (button->features & QStyleOptionButton::Flat) && (opt->state & State_HasFocus) &&
            (opt->state & State_KeyboardFocusChange) && (opt->state & State_Enabled))
            BrantelRuntime::FocusRing::paint(*p, QRectF(opt->rect), 4,
                                             BrantelRuntime::FocusRing::color(opt->palette));
    }

    int styleHint(StyleHint hint, const QStyleOption* opt, const QWidget* w,
                  QStyleHintReturn* ret) const override {
        // A disabled title is drawn once, in the faded text colour: an etched copy beside it
        // reads as doubled text on a dark surface.
        if (hint == SH_EtchDisabledText || hint == SH_DitherDisabledText) return 0;
        return QProxyStyle::styleHint(hint, opt, w, ret);
    }

    void drawComplexControl(ComplexControl cc, const QStyleOptionComplex* opt, QPainter* p,
                            const QWidget* w) const override {
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(opt);
        if (cc != CC_ScrollBar || bar == nullptr) {
            QProxyStyle::drawComplexControl(cc, opt, p, w);
            return;
        }
        // A scroll bar: a track of the window colour and a thumb in the field edge, so the thumb
        // shows at 3:1 (Fusion's thumb is the button colour on a track a shade of the window).
        p->save();
        p->fillRect(opt->rect, opt->palette.color(QPalette::Window));
        p->restore();
        QStyleOptionSlider arrows = *bar;
        arrows.subControls &= (SC_ScrollBarAddLine | SC_ScrollBarSubLine);
        if (arrows.subControls != SC_None) QProxyStyle::drawComplexControl(cc, &arrows, p, w);
        if (!(bar->subControls & SC_ScrollBarSlider)) return;
        const QRect thumb = subControlRect(cc, opt, SC_ScrollBarSlider, w);
        if (thumb.isEmpty()) return;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const bool across = bar->orientation == Qt::Horizontal;
        const QRectF r = QRectF(thumb).adjusted(across ? 1 : 3, across ? 3 : 1, across ? -1 : -3,
                                                across ? -3 : -1);
        const double radius = std::min(r.width(), r.height()) / 2;
        QColor fill = BrantelRuntime::fieldEdge(opt->palette);
        if ((bar->activeSubControls & SC_ScrollBarSlider) && (opt->state & State_Sunken))
            fill = BrantelRuntime::edgeShade(opt->palette.color(QPalette::Highlight), opt->palette);
        if (!(opt->state & State_Enabled)) fill.setAlphaF(0.4f);
        p->setPen(Qt::NoPen);
        p->setBrush(fill);
        p->drawRoundedRect(r, radius, radius);
        p->restore();
    }

  private:
    // Whether `w` draws its focus ring with its own box (a push button, a combo box).
    static bool boxedFocus(const QWidget* w) {
        return qobject_cast<const QPushButton*>(w) != nullptr ||
               qobject_cast<const QComboBox*>(w) != nullptr;
    }
    // A text field's rounded box (filled with the base colour when asked) and its edge: at
    // least 3:1 on the window and the box. Focused (from the keyboard or a click: typing goes
    // there), the edge gives way to the focus ring, 2 pixels wide, whose every pixel changes at
    // 3:1 from the field's look without the focus: a change of the edge's colour alone would not
    // show to everyone.
    static void fieldBox(const QStyleOption* opt, QPainter* p, bool fill) {
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        const QRectF whole(opt->rect);
        if (fill) {
            QPainterPath box;
            box.addRoundedRect(whole.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
            p->fillPath(box, opt->palette.color(QPalette::Base));
        }
        BrantelRuntime::FocusRing::paintFieldEdge(
            *p, whole, 5, opt->palette, opt->palette.color(QPalette::Highlight),
            opt->state & State_HasFocus, opt->state & State_Enabled);
        p->restore();
    }
    // A text field's contents stand clear of the ring's inner pixel.
    static constexpr int kFieldRingRoom = 1;
};

// Windows of their own (a combo box's list, a menu, an alert) take no palette from the window
// that opens them. As one shows it takes the theme of the themed window behind it; one with none
// behind it takes the application's palette, which follows the process's theme.
class PopupTheming final : public QObject {
  public:
    explicit PopupTheming(QObject* parent) : QObject(parent) {
        ThemeStore& store = ThemeStore::shared();
        connect(&store, &ThemeStore::changed, this, &PopupTheming::follow);
        connect(&store.desktop(), &brantel_platform::DesktopSettings::changed, this,
                &PopupTheming::follow);
        follow();
        qApp->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!watched->isWidgetType()) return false;
        if (event->type() == QEvent::Show) give(static_cast<QWidget*>(watched));
        if (event->type() == QEvent::ParentChange) takeBack(static_cast<QWidget*>(watched));
        return false;
    }

    // Gives the window `w` the palette of the theme behind it, unless it is not such a window.
    static void give(QWidget* w) {
        if (!w->isWindow() || w->findChild<Themed*>(QString(), Qt::FindDirectChildrenOnly))
            return;
        // A palette of the window's own (not one given here) stays.
        if (w->testAttribute(Qt::WA_SetPalette) && !w->property(kGiven).toBool()) return;
        const Themed* behind = Themed::of(w->parentWidget());
        const QPalette wanted = behind ? behind->palette() : QApplication::palette();
        if (!w->property(kGiven).toBool() || w->palette() != wanted) w->setPalette(wanted);
        w->setProperty(kGiven, true);
        // A combo box's list draws its entries as a menu's, in the application's menu palette
        // wherever its own leaves a colour unset: its own is made whole.
        for (QAbstractItemView* view : w->findChildren<QAbstractItemView*>())
            if (view->palette() != wanted || view->palette().resolveMask() != wanted.resolveMask())
                view->setPalette(wanted);
    }
    // A widget shown on its own before it was put in a window (a screen's part made before its
    // place) inherits again once it has a parent: the palette given to it would keep the
    // appearance of the moment it showed.
    static void takeBack(QWidget* w) {
        if (w->isWindow() || !w->property(kGiven).toBool()) return;
        w->setProperty(kGiven, QVariant());
        w->setPalette(QPalette());
    }
    // The windows shown with a palette given here take it again (the theme changed under them).
    static void giveAgain() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->property(kGiven).toBool()) give(w);
    }

  private:
    static constexpr const char* kGiven = "brantelPopupPalette";
    void follow() {
        const ThemeStore& store = ThemeStore::shared();
        const auto& desktop = store.desktop();
        const bool dark = desktop.colorScheme() == brantel_platform::ColorScheme::dark;
        QApplication::setPalette(
            Themed::palette(store.theme(), dark, desktop.highContrast(), desktop.accent()));
        giveAgain();
    }
};

void ensureKitStyle() {
    // Every button of a themed window, the kit's and the plain ones alike, takes Return.
    BrantelRuntime::ensureButtonKeys();
    if (QApplication::style() && QApplication::style()->objectName() == "brantel-kit") return;
    QApplication::setStyle(new KitStyle);
    new PopupTheming(qApp);
}

// The window palette's colours: light, dark, and where high contrast differs, its values.
struct RoleColor {
    QPalette::ColorRole role;
    DynamicColor color;
};
constexpr RoleColor kRoles[] = {
    {QPalette::Window, DynamicColor(0xECECEC, 0x1E1F22)},
    {QPalette::WindowText, DynamicColor(0x1D1D1F, 0xE8E8EA, 0x000000, 0xFFFFFF)},
    {QPalette::Base, DynamicColor(0xFFFFFF, 0x161719)},
    {QPalette::AlternateBase, DynamicColor(0xF4F4F5, 0x26272B)},
    {QPalette::Text, DynamicColor(0x1D1D1F, 0xE8E8EA, 0x000000, 0xFFFFFF)},
    {QPalette::Button, DynamicColor(0xFAFAFA, 0x2E3034)},
    {QPalette::ButtonText, DynamicColor(0x1D1D1F, 0xE8E8EA, 0x000000, 0xFFFFFF)},
    // Secondary text: at least 4.5:1 on the window, the popover's surface and a card.
    {QPalette::PlaceholderText, DynamicColor(0x69696E, 0x98989F, 0x404044, 0xC8C8CC)},
    {QPalette::Mid, DynamicColor(0xC6C6C8, 0x484A50, 0x505055, 0xB0B0B8)},
    {QPalette::Light, DynamicColor(0xFFFFFF, 0x3A3C42)},
    {QPalette::Midlight, DynamicColor(0xF4F4F4, 0x34363B)},
    {QPalette::Dark, DynamicColor(0xA0A0A4, 0x101012)},
    {QPalette::Shadow, DynamicColor(0x606060, 0x000000)},
    {QPalette::ToolTipBase, DynamicColor(0xFFFFFF, 0x2E3034)},
    {QPalette::ToolTipText, DynamicColor(0x1D1D1F, 0xE8E8EA)},
    {QPalette::BrightText, DynamicColor::fixed(0xFFFFFF)},
};

}  // namespace

QPalette Themed::palette(const Theme& theme, bool dark, bool highContrast,
                         std::optional<QColor> systemAccent) {
    QPalette p;
    auto set = [&p](QPalette::ColorRole role, QColor c) {
        p.setColor(QPalette::All, role, c);
        QColor faded = c;
        if (role == QPalette::WindowText || role == QPalette::Text || role == QPalette::ButtonText)
            faded.setAlphaF(0.45f);
        p.setColor(QPalette::Disabled, role, faded);
    };
    const Appearance appearance{dark, highContrast, systemAccent};
    for (const RoleColor& r : kRoles) set(r.role, r.color.resolve(appearance));
    const QColor tint = theme.tint().value_or(DynamicColor::systemAccent().resolve(appearance));
    set(QPalette::Highlight, tint);
    set(QPalette::HighlightedText, theme.onAccent(tint));
    // Links are written in the accent's text colour.
    set(QPalette::Link, theme.accentText().resolve(appearance));
    set(QPalette::LinkVisited, theme.accentText().resolve(appearance));
    return p;
}

Themed* Themed::apply(QWidget* root, ThemeStore& store) {
    if (auto* existing = root->findChild<Themed*>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new Themed(root, store);
}

const Themed* Themed::of(const QWidget* widget) {
    if (widget == nullptr) return nullptr;
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget())
        if (auto* t = w->findChild<Themed*>(QString(), Qt::FindDirectChildrenOnly)) return t;
    return nullptr;
}

brantel_platform::DesktopSettings& Themed::desktopOf(const QWidget* widget) {
    if (const Themed* t = of(widget)) return t->store().desktop();
    return brantel_platform::processDesktopSettings();
}

Themed::Themed(QWidget* root, ThemeStore& store) : QObject(root), root_(root), store_(store) {
    ensureKitStyle();
    connect(&store_, &ThemeStore::changed, this, &Themed::reapply);
    connect(&store_.desktop(), &brantel_platform::DesktopSettings::changed, this, &Themed::reapply);
    reapply();
}

QPalette Themed::palette() const {
    return root_->palette();
}

void Themed::reapply() {
    const auto& desktop = store_.desktop();
    const bool dark = desktop.colorScheme() == brantel_platform::ColorScheme::dark;
    root_->setPalette(palette(store_.theme(), dark, desktop.highContrast(), desktop.accent()));
    root_->update();
    PopupTheming::giveAgain();
    emit applied();
}

}  // namespace Brantel
