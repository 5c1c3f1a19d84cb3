#include "app/shell/ui/themed.hpp"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include "platform/desktop/portal_desktop_settings.hpp"

namespace Brantel {
namespace {

// Fusion with the check box and radio button filled in the palette's highlight when on, the way
// the desktop's accent-coloured controls look; the mark is drawn in the highlighted-text ink.
class KitStyle final : public QProxyStyle {
  public:
    KitStyle() : QProxyStyle(QStyleFactory::create("Fusion")) { setObjectName("brantel-kit"); }

    void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p,
                       const QWidget* w) const override {
        const bool on = opt->state & (State_On | State_NoChange);
        if ((pe == PE_IndicatorCheckBox || pe == PE_IndicatorRadioButton) && on) {
            p->save();
            p->setRenderHint(QPainter::Antialiasing);
            const QRectF r = QRectF(opt->rect).adjusted(0.5, 0.5, -0.5, -0.5);
            QColor fill = opt->palette.color(QPalette::Highlight);
            if (!(opt->state & State_Enabled)) fill.setAlphaF(0.5f);
            p->setPen(Qt::NoPen);
            p->setBrush(fill);
            if (pe == PE_IndicatorRadioButton) {
                p->drawEllipse(r);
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
        QProxyStyle::drawPrimitive(pe, opt, p, w);
    }
};

void ensureKitStyle() {
    if (QApplication::style() && QApplication::style()->objectName() == "brantel-kit") return;
    QApplication::setStyle(new KitStyle);
}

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
    if (dark) {
        set(QPalette::Window, QColor(0x1E, 0x1F, 0x22));
        set(QPalette::WindowText, highContrast ? QColor(255, 255, 255) : QColor(0xE8, 0xE8, 0xEA));
        set(QPalette::Base, QColor(0x16, 0x17, 0x19));
        set(QPalette::AlternateBase, QColor(0x26, 0x27, 0x2B));
        set(QPalette::Text, highContrast ? QColor(255, 255, 255) : QColor(0xE8, 0xE8, 0xEA));
        set(QPalette::Button, QColor(0x2E, 0x30, 0x34));
        set(QPalette::ButtonText, highContrast ? QColor(255, 255, 255) : QColor(0xE8, 0xE8, 0xEA));
        set(QPalette::PlaceholderText, highContrast ? QColor(0xC8, 0xC8, 0xCC) : QColor(0x98, 0x98, 0x9F));
        set(QPalette::Mid, highContrast ? QColor(0xB0, 0xB0, 0xB8) : QColor(0x48, 0x4A, 0x50));
        set(QPalette::Light, QColor(0x3A, 0x3C, 0x42));
        set(QPalette::Midlight, QColor(0x34, 0x36, 0x3B));
        set(QPalette::Dark, QColor(0x10, 0x10, 0x12));
        set(QPalette::Shadow, QColor(0, 0, 0));
        set(QPalette::ToolTipBase, QColor(0x2E, 0x30, 0x34));
        set(QPalette::ToolTipText, QColor(0xE8, 0xE8, 0xEA));
        set(QPalette::BrightText, QColor(255, 255, 255));
        set(QPalette::Link, QColor(0x8B, 0xC3, 0xFF));
    } else {
        set(QPalette::Window, QColor(0xEC, 0xEC, 0xEC));
        set(QPalette::WindowText, highContrast ? QColor(0, 0, 0) : QColor(0x1D, 0x1D, 0x1F));
        set(QPalette::Base, QColor(255, 255, 255));
        set(QPalette::AlternateBase, QColor(0xF4, 0xF4, 0xF5));
        set(QPalette::Text, highContrast ? QColor(0, 0, 0) : QColor(0x1D, 0x1D, 0x1F));
        set(QPalette::Button, QColor(0xFA, 0xFA, 0xFA));
        set(QPalette::ButtonText, highContrast ? QColor(0, 0, 0) : QColor(0x1D, 0x1D, 0x1F));
        set(QPalette::PlaceholderText, highContrast ? QColor(0x40, 0x40, 0x44) : QColor(0x86, 0x86, 0x8B));
        set(QPalette::Mid, highContrast ? QColor(0x50, 0x50, 0x55) : QColor(0xC6, 0xC6, 0xC8));
        set(QPalette::Light, QColor(255, 255, 255));
        set(QPalette::Midlight, QColor(0xF4, 0xF4, 0xF4));
        set(QPalette::Dark, QColor(0xA0, 0xA0, 0xA4));
        set(QPalette::Shadow, QColor(0x60, 0x60, 0x60));
        set(QPalette::ToolTipBase, QColor(255, 255, 255));
        set(QPalette::ToolTipText, QColor(0x1D, 0x1D, 0x1F));
        set(QPalette::BrightText, QColor(255, 255, 255));
        set(QPalette::Link, QColor(0x0A, 0x64, 0xD2));
    }
    const QColor tint = theme.tint().value_or(systemAccent.value_or(QColor(0x0A, 0x84, 0xFF)));
    set(QPalette::Highlight, tint);
    set(QPalette::HighlightedText, theme.onAccent());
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
    connect(&store_.desktop(), &brantel_platform::DesktopSettings::changed, this,
            &Themed::reapply);
    reapply();
}

void Themed::reapply() {
    const auto& desktop = store_.desktop();
    const bool dark = desktop.colorScheme() == brantel_platform::ColorScheme::dark;
    root_->setPalette(palette(store_.theme(), dark, desktop.highContrast(), desktop.accent()));
    root_->update();
    emit applied();
}

}  // namespace Brantel
