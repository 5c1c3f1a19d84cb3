/*
 * Builds a sample window in its constructor: theme swatches in the left column, the other pieces
 * of the kit in the right one, with theming applied to the whole at the end. The swatches and the
 * symbol strip are painted here and resolve their colours at each paint; the rest are the kit's
 * real widgets with fixed sample values. The stop button leads to openConfirmation, which callers
 * can also use directly.
 */
#include "app/shell/ui/kit_gallery.hpp"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/runtime/glyphs.hpp"
#include "app/runtime/text_styles.hpp"
#include "app/shell/ui/brand_logo.hpp"
#include "app/shell/ui/components.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/themed.hpp"

namespace Brantel {
namespace {

// Three swatches of a theme: its accent, its accent text on the window, and its ink on the accent.
// Resolved when drawn, so the system row follows the desktop's accent.
class ThemeSwatch : public QWidget {
  public:
    // The store is held by reference and must outlive the swatch. Its changed signal only
    // schedules a repaint; the colours are worked out there.
    ThemeSwatch(QString id, ThemeStore& store, QWidget* parent)
        : QWidget(parent), id_(std::move(id)), store_(store) {
        setFixedSize(150, 22);
        setToolTip(id_);
        connect(&store_, &ThemeStore::changed, this, qOverload<>(&QWidget::update));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        // Resolved again at every paint, with the store's current answer for the desktop accent,
        // so nothing stale survives a change.
        theme_ = resolveTheme(id_, store_.macIsMulticolor());
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor accent = theme_.accent().resolve(this);
        p.setPen(Qt::NoPen);
        p.setBrush(accent);
        p.drawRoundedRect(QRectF(0, 1, 20, 20), 4, 4);
        p.setBrush(theme_.accentText().resolve(this));
        p.drawRoundedRect(QRectF(24, 1, 20, 20), 4, 4);
        p.setBrush(accent);
        p.drawRoundedRect(QRectF(48, 1, 20, 20), 4, 4);
        // The ink is chosen for the accent as just resolved for this widget, so it has to come
        // after that step.
        p.setPen(theme_.onAccent(accent));
        QFont f = BrantelRuntime::font(BrantelRuntime::TextStyle::caption);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRectF(48, 1, 20, 20), Qt::AlignCenter, "Aa");
        p.setPen(theme_.accentText().resolve(this));
        p.setFont(BrantelRuntime::font(BrantelRuntime::TextStyle::caption));
        // Writes the id of the resolved theme, while the tooltip keeps the id the swatch was made
        // with.
        p.drawText(QRectF(74, 0, 76, 22), Qt::AlignLeft | Qt::AlignVCenter, theme_.id);
    }

  private:
    QString id_;
    ThemeStore& store_;
    Theme theme_;
};

class GlyphStrip : public QWidget {
  public:
    explicit GlyphStrip(QWidget* parent) : QWidget(parent) {
        // Each symbol takes 22: 18 for the icon and 4 of gap, so ten names would need 220. The
        // step in paintEvent has to stay the same, or the last symbols are cut off.
        setFixedSize(BrantelRuntime::Glyphs::names().size() * 22, 20);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        int x = 0;
        for (const QString& name : BrantelRuntime::Glyphs::names()) {
            // The failure test comes first and matches "exclamation" anywhere in the name. A plain
            // "checkmark" meets neither test and takes the window's text colour.
            const QColor c = name.startsWith("xmark") || name.contains("exclamation")
                                 ? Surfaces::failure().resolve(this)
                             : name.startsWith("checkmark.circle")
                                 ? Surfaces::success().resolve(this)
                                 : palette().color(QPalette::WindowText);
            BrantelRuntime::Glyphs::paint(p, QRectF(x, 1, 18, 18), name, c);
            x += 22;
        }
    }
};

QLabel* heading(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(BrantelRuntime::font(BrantelRuntime::TextStyle::headline));
    return l;
}

// An absent figure stays absent and is not turned into 0: the wording differs between an unknown
// usage and an empty destination.
BrantelKit::ControlWire::Destination dest(std::optional<int64_t> used,
                                          std::optional<int64_t> quota) {
    BrantelKit::ControlWire::Destination d;
    d.usedBytes = used;
    d.quotaBytes = quota;
    return d;
}

}  // namespace

KitGallery::KitGallery(ThemeStore& store, QWidget* parent) : QWidget(parent) {
    setObjectName("kitGallery");
    setWindowTitle("Brantel UI kit");
    auto* columns = new QHBoxLayout(this);
    columns->setContentsMargins(16, 16, 16, 16);
    columns->setSpacing(24);

    auto* themes = new QVBoxLayout;
    themes->setSpacing(2);
    themes->addWidget(heading("Themes", this));
    // Only the id is passed on; the swatch resolves the theme for itself when painting.
    for (const Theme& row : Theme::all()) themes->addWidget(new ThemeSwatch(row.id, store, this));
    themes->addStretch(1);
    columns->addLayout(themes);

    auto* right = new QVBoxLayout;
    right->setSpacing(8);
    auto* top = new QHBoxLayout;
    top->addWidget(new BrandLogo(96, this));
    top->addSpacing(16);
    auto* pills = new QVBoxLayout;
    pills->setSpacing(4);
    pills->addWidget(new StatusPill(StatusPill::Kind::ready, "Up to date", this));
    pills->addWidget(new StatusPill(StatusPill::Kind::busy, "Backing up", this));
    pills->addWidget(new StatusPill(StatusPill::Kind::failed, "Backup failed", this));
    pills->addWidget(new StatusPill(StatusPill::Kind::idle, "Not connected", this));
    top->addLayout(pills);
    top->addStretch(1);
    right->addLayout(top);

    right->addWidget(heading("Readings", this));
    right->addWidget(new ReadingRow("Durable", "1.5 GiB", this));
    right->addWidget(new ReadingRow("Waiting", "0", this));
    right->addWidget(heading("Upload rails", this));
    for (double f : {0.0, 0.5, 1.0}) right->addWidget(new UploadRail(f, this));
    right->addWidget(heading("Space used", this));
    // One row per wording: usage alone (1536 << 20 is 1.5 GiB), nothing used of 200 GiB, a budget
    // of 0, neither figure, and a budget without usage. The LL suffix matters, since 5 << 30 does
    // not fit a 32-bit int.
    for (const auto& d :
         {dest(1536LL << 20, std::nullopt), dest(0, 200LL << 30), dest(5LL << 30, 0),
          dest(std::nullopt, std::nullopt), dest(std::nullopt, 100LL << 30)}) {
        auto* l = new QLabel(BudgetText::reading(d), this);
        // QLabel otherwise guesses whether a text is rich text; plain text shows the reading as it
        // is.
        l->setTextFormat(Qt::PlainText);
        right->addWidget(l);
    }
    right->addWidget(heading("Symbols", this));
    right->addWidget(new GlyphStrip(this));
    auto* controls = new QHBoxLayout;
    check_ = new QCheckBox("Themed check box", this);
    check_->setChecked(true);
    controls->addWidget(check_);
    controls->addStretch(1);
    stop_ = kitButton(ButtonRole::destructive, "Stop using…", this);
    controls->addWidget(stop_);
    right->addLayout(controls);
    right->addStretch(1);
    columns->addLayout(right, 1);
    connect(stop_, &QPushButton::clicked, this, [this] { openConfirmation(); });

    Themed::apply(this, store);
}

// The action is empty, so confirming here only closes the popover. Each call makes a new one, and
// it is deleted once closed, so a caller that keeps the returned pointer should hold it in a
// QPointer.
QWidget* KitGallery::openConfirmation() {
    auto* question = new ConfirmationPopover("Stop using this bucket?",
                                             "Time Machine keeps the backups already in it. "
                                             "Brantel stops sending new ones.",
                                             [] {});
    return AnchoredPopover::present(stop_, question);
}

}  // namespace Brantel
