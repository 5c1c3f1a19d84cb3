/*
 * Ties palette roles of a widget to colours computed from that widget, and does the contrast
 * arithmetic for choosing colours that stand out. keepTinted files each pick in one helper per
 * widget, which asks all its picks again after a palette, style or parent change and writes the
 * palette once if a colour differs. The stepped searches start from an opaque colour, blend it
 * towards an end colour and take the first blend with enough contrast, else the end colour itself.
 */
#include "app/runtime/palette_tint.hpp"

#include <QEvent>
#include <QHash>
#include <QObject>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace BrantelRuntime {

namespace {

// Lives on the widget as its child; colours the roles again when the palette changes. Setting
// the same colour again is no change, so the palette change it causes ends here.
class Tint final : public QObject {
  public:
    explicit Tint(QWidget* widget) : QObject(widget), widget_(widget) {
        setObjectName(QStringLiteral("brantel-tint"));
        widget->installEventFilter(this);
    }

    void set(QPalette::ColorRole role, ColorPick pick) {
        picks_.insert(role, std::move(pick));
        apply();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_ &&
            (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange ||
             event->type() == QEvent::ParentChange))
            apply();
        return false;
    }

  private:
    void apply() {
        // setPalette below delivers PaletteChange to this filter before it returns; without the
        // flag, apply would run inside itself.
        if (applying_) return;
        applying_ = true;
        QPalette p = widget_->palette();
        bool changed = false;
        for (auto it = picks_.cbegin(); it != picks_.cend(); ++it) {
            const auto role = static_cast<QPalette::ColorRole>(it.key());
            const QColor c = it.value()(widget_);
            // An invalid colour leaves the role as it stands, even where an earlier run coloured
            // it.
            if (!c.isValid()) continue;
            for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
                if (p.color(g, role) != c) {
                    p.setColor(g, role, c);
                    changed = true;
                }
            }
            QColor faded = c;
            // Disabled keeps the colour and scales its alpha: 1.0 becomes 0.45, 0.5 becomes 0.225.
            faded.setAlphaF(c.alphaF() * 0.45f);
            if (p.color(QPalette::Disabled, role) != faded) {
                p.setColor(QPalette::Disabled, role, faded);
                changed = true;
            }
        }
        if (changed) widget_->setPalette(p);
        applying_ = false;
    }

    QWidget* widget_;
    QHash<int, ColorPick> picks_;
    bool applying_ = false;
};

double channel(double c) {
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

}  // namespace

QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t));
}

void keepTinted(QWidget* widget, QPalette::ColorRole role, ColorPick pick) {
    // Tint declares no Q_OBJECT, so the type matches any QObject child and the name alone picks
    // out the helper.
    auto* tint =
        widget->findChild<Tint*>(QStringLiteral("brantel-tint"), Qt::FindDirectChildrenOnly);
    if (tint == nullptr) tint = new Tint(widget);
    tint->set(role, std::move(pick));
}

// Symmetric: 1 for equal colours, 1.05 / 0.05 = 21 for black and white. Alpha is ignored, so
// translucent colours need flattening first.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableOn(const QColor& color, const QColor& background, double ratio) {
    const QColor towards = background.lightnessF() < 0.5 ? QColor(Qt::white) : QColor(Qt::black);
    const QColor opaque = over(color, background);
    // Step 0 tries the colour unblended. White on white at ratio 4.5 fails at step 10 (grey 0.5,
    // about 3.98) and returns at step 11 (grey 0.45, about 4.76).
    for (int step = 0; step <= 20; ++step) {
        const QColor c = mix(opaque, towards, step / 20.0);
        if (contrast(c, background) >= ratio) return c;
    }
    return towards;
}

QColor inkOn(const QColor& fill, const QColor& preferred, double ratio) {
    for (const QColor& ink : {preferred, QColor(Qt::white), QColor(20, 23, 27)})
        if (contrast(ink, fill) >= ratio) return ink;
    // The better of white and black reaches at least about 4.58 on an opaque fill, so only a
    // higher ratio can go unmet here.
    return contrast(Qt::white, fill) > contrast(Qt::black, fill) ? QColor(Qt::white)
                                                                  : QColor(Qt::black);
}

// `bottom` counts as opaque whatever its alpha: black at alpha 0.25 over white gives 0.75 in each
// channel.
QColor over(const QColor& top, const QColor& bottom) {
    const double a = top.alphaF();
    return QColor::fromRgbF(static_cast<float>(top.redF() * a + bottom.redF() * (1 - a)),
                            static_cast<float>(top.greenF() * a + bottom.greenF() * (1 - a)),
                            static_cast<float>(top.blueF() * a + bottom.blueF() * (1 - a)));
}

QColor fieldEdge(const QPalette& palette, double ratio) {
    const QColor window = palette.color(QPalette::Window);
    const QColor base = palette.color(QPalette::Base);
    const QColor text = palette.color(QPalette::Text);
    // Starts at 7 / 20 = 0.35 of the way to the text colour, so a low ratio still gets a visible
    // edge.
    for (int step = 7; step <= 20; ++step) {
        const QColor c = mix(window, text, step / 20.0);
        if (contrast(c, window) >= ratio && contrast(c, base) >= ratio) return c;
    }
    return text;
}

// Unlike fieldEdge, this starts from the fill itself, which comes back unshaded if it already
// contrasts with both.
QColor edgeShade(const QColor& fill, const QPalette& palette, double ratio) {
    return shadeAgainst(fill, palette,
                        {palette.color(QPalette::Window), palette.color(QPalette::Base)}, ratio);
}

QColor shadeAgainst(const QColor& fill, const QPalette& palette,
                    std::initializer_list<QColor> grounds, double ratio) {
    const QColor text = palette.color(QPalette::Text);
    const QColor opaque = over(fill, palette.color(QPalette::Window));
    for (int step = 0; step <= 40; ++step) {
        const QColor c = mix(opaque, text, step / 40.0);
        // One shade must pass against every ground; with no grounds the flattened fill is returned
        // at step 0.
        if (std::all_of(grounds.begin(), grounds.end(),
                        [&](const QColor& g) { return contrast(c, g) >= ratio; }))
            return c;
    }
    return text;
}

}  // namespace BrantelRuntime
