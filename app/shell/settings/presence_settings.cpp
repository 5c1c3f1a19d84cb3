/*
 * Builds the Menu Bar pane and keeps it in step with the presence store and the activation model.
 * A click on a radio button only writes to the store; the store's change signal runs follow(),
 * which checks the matching buttons and updates the preview. A change of activation phase runs
 * followActivation(), which discards the Setup section and builds a new one if the phase calls for
 * it. The widgets keep references to the store, model and theme, so those must outlive the pane.
 */
#include "app/shell/settings/presence_settings.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/connect-ui/connect_widgets.hpp"
#include "app/runtime/glyphs.hpp"
#include "app/runtime/palette_tint.hpp"
#include "app/runtime/text_styles.hpp"
#include "app/shell/activation/guided_strings.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/settings/mark_view.hpp"
#include "app/shell/settings/pane_pages.hpp"
#include "app/shell/settings/pane_strings.hpp"
#include "app/shell/settings/settings_form.hpp"
#include "app/shell/ui/kit_button.hpp"
#include "app/shell/ui/theme.hpp"

namespace Brantel {

using BrantelRuntime::TextStyle;
using Mode = PresenceStore::Mode;
using Detail = PresenceStore::ReadoutDetail;
using Phase = ActivationModel::Phase;
using Stage = ActivationModel::Stage;

namespace {

// The three system symbols at the leading end of the mock bar.
class SystemSymbols final : public QWidget {
  public:
    // Three 16-pixel symbols with two 14-pixel gaps make 76 pixels. paintEvent steps by 16 + 14,
    // placing them at x = 0, 30 and 60, so the last ends exactly at 76; change both together.
    explicit SystemSymbols(QWidget* parent) : QWidget(parent) { setFixedSize(3 * 16 + 2 * 14, 16); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ink = palette().color(QPalette::WindowText);
        double x = 0;
        for (const char* name : {"battery.100", "wifi", "clock"}) {
            BrantelRuntime::Glyphs::paint(p, QRectF(x, 0, 16, 16), name, ink);
            x += 16 + 14;
        }
    }
};

// The status item's highlight: a rounded rectangle in the accent text colour at 12 %.
class ItemHighlight final : public QWidget {
  public:
    ItemHighlight(ThemeStore& store, QWidget* parent) : QWidget(parent), store_(store) {}

    // Used for painting and also by MenuBarPreview to work out the ground behind the word, so the
    // contrast calculation uses the same colour that is drawn.
    QColor fill() const {
        QColor fill = store_.theme().accentText().resolve(this);
        fill.setAlphaF(0.12);
        return fill;
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(fill());
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }

  private:
    ThemeStore& store_;
};

QString stageLine(const Stage& stage) {
    switch (stage.c) {
        case Stage::Case::preparing:
            return paneText("presence.setup.preparing");
        case Stage::Case::waitingForApproval:
            return paneText("presence.setup.waiting");
        case Stage::Case::step:
            // The step is read in this case only; the other two stages have fixed lines.
            return QString::fromStdString(BrantelActivation::title(stage.step));
    }
    // Reached only if the stage holds a value outside the enum; the row then shows an empty line.
    return {};
}

}  // namespace

MenuBarPreview::MenuBarPreview(ThemeStore& store, QWidget* parent)
    : QWidget(parent), store_(store) {
    setObjectName("menuBarPreview");
    setFixedHeight(44);
    setAccessibleName(paneText("presence.preview.a11y"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(14);
    row->addWidget(new SystemSymbols(this));
    row->addStretch(1);
    item_ = new ItemHighlight(store_, this);
    auto* itemRow = new QHBoxLayout(item_);
    itemRow->setContentsMargins(8, 4, 8, 4);
    itemRow->setSpacing(6);
    mark_ = new MarkView(store_, MarkView::Content::mark, item_);
    // The word stands on the item's highlight over the bar.
    mark_->setGround([item = item_, this](const QWidget*) {
        // The highlight is translucent, so the word's contrast has to be judged against its blend
        // with the bar, not against either colour alone. The mark calls this at each paint, so the
        // result follows theme and light or dark changes.
        return BrantelRuntime::over(static_cast<ItemHighlight*>(item)->fill(),
                                    material(looksDark()));
    });
    itemRow->addWidget(mark_);
    row->addWidget(item_, 0, Qt::AlignVCenter);
    // The highlight has no connection to the theme of its own; repainting the whole preview also
    // redraws the child widgets on it.
    connect(&store_, &ThemeStore::changed, this, qOverload<>(&QWidget::update));
}

void MenuBarPreview::show(Mode mode, Detail detail) {
    // The detail counts only in readout mode: readout with action or always shows the word, while
    // icon with always still shows the mark alone.
    const bool word = mode == Mode::readout && detail != Detail::never;
    mark_->setContent(word ? MarkView::Content::readout : MarkView::Content::mark);
    item_->update();
}

bool MenuBarPreview::showsWord() const {
    return mark_->content() == MarkView::Content::readout;
}

QColor MenuBarPreview::material(bool looksDark) {
    // The light and dark header-bar tones of the desktop's own bar.
    return looksDark ? srgb(0x2a2a2c) : srgb(0xececec);
}

bool MenuBarPreview::looksDark() const {
    return Appearance::of(this).dark;
}

void MenuBarPreview::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The one-pixel pen is centred on the path, so the half-pixel inset keeps the border inside
    // the widget: at a height of 44 the path runs from 0.5 to 43.5 and the stroke covers 0 to 44.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(shape, material(looksDark()));
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.1);
    p.setPen(QPen(border, 1));
    p.drawPath(shape);
}

// Reads the phase once, here, and does not follow later changes; PresenceSettings replaces the
// whole row instead. In phases other than working and failed, the line, spinner and button all
// stay null. The button's handler keeps a reference to the model, which must outlive the row.
PermissionStateRow::PermissionStateRow(const Phase& phase, AppModel& model, QWidget* parent)
    : QWidget(parent) {
    setObjectName("permissionStateRow");
    if (phase.c == Phase::Case::working) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto* spinner = new BrantelConnect::Spinner(14, this);  // work under way, no end known
        spinner->setObjectName("setupSpinner");
        spinner_ = spinner;
        row->addWidget(spinner);
        line_ = new QLabel(stageLine(phase.stage), this);
        row->addWidget(line_, 1);
    } else if (phase.c == Phase::Case::failed) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        line_ = new QLabel(QString::fromStdString(phase.failure.userMessage()), this);
        column->addWidget(line_);
        tryAgain_ = kitButton(ButtonRole::primary, guidedText("activation.try-again"), this);
        tryAgain_->setObjectName("setupTryAgain");
        tryAgain_->setDefault(true);
        // The model's last status, none when the daemon was never read; the new phase comes
        // back through the model.
        connect(tryAgain_, &QPushButton::clicked, this,
                [&model] { model.activation().start(model.status()); });
        column->addWidget(tryAgain_, 0, Qt::AlignLeft);
    }
    if (line_) {
        // Plain text keeps any markup characters in a failure message visible as they are, instead
        // of letting the label interpret them.
        line_->setTextFormat(Qt::PlainText);
        line_->setWordWrap(true);
        line_->setFont(BrantelRuntime::font(TextStyle::body));
        line_->setForegroundRole(QPalette::PlaceholderText);
    }
}

QString PermissionStateRow::lineText() const {
    return line_ ? line_->text() : QString();
}

// Dereferences AppRoot::model, so the application's model must be set before this constructor is
// used.
PresenceSettings::PresenceSettings(QWidget* parent)
    : PresenceSettings(PresenceStore::shared(), *AppRoot::model, ThemeStore::shared(), parent) {}

PresenceSettings::PresenceSettings(PresenceStore& presence, AppModel& model, ThemeStore& theme,
                                   QWidget* parent)
    : PaneColumn(parent), presence_(presence), model_(model), theme_(theme) {
    setObjectName("presenceSettings");

    auto* section = new FormSection(paneText("presence.section.presence"));
    section->rows()->addWidget(new QLabel(paneText("presence.picker.mode"), section));
    // Modes and details each get their own group, so checking a button in one set never unchecks a
    // button in the other.
    auto* modeGroup = new QButtonGroup(this);
    for (size_t i = 0; i < PresenceStore::allModes.size(); ++i) {
        const Mode m = PresenceStore::allModes[i];
        modes_[i] = new QRadioButton(PresenceStore::title(m), section);
        modes_[i]->setObjectName(QStringLiteral("presenceMode_") +
                                 QString::fromLatin1(PresenceStore::rawValue(m).data()));
        modeGroup->addButton(modes_[i]);
        // Connected to clicked, which setChecked() does not emit, so follow() can check a button
        // without writing back to the store.
        connect(modes_[i], &QRadioButton::clicked, this, [this, m] { presence_.setMode(m); });
        section->rows()->addWidget(modes_[i]);
    }
    detailPicker_ = new QWidget(section);
    detailPicker_->setObjectName("presenceDetailPicker");
    auto* detailColumn = new QVBoxLayout(detailPicker_);
    detailColumn->setContentsMargins(16, 0, 0, 0);
    detailColumn->addWidget(new QLabel(paneText("presence.picker.detail"), detailPicker_));
    auto* detailGroup = new QButtonGroup(this);
    for (size_t i = 0; i < PresenceStore::allDetails.size(); ++i) {
        const Detail d = PresenceStore::allDetails[i];
        details_[i] = new QRadioButton(PresenceStore::title(d), detailPicker_);
        details_[i]->setObjectName(QStringLiteral("presenceDetail_") +
                                   QString::fromLatin1(PresenceStore::rawValue(d).data()));
        detailGroup->addButton(details_[i]);
        connect(details_[i], &QRadioButton::clicked, this,
                [this, d] { presence_.setReadoutDetail(d); });
        detailColumn->addWidget(details_[i]);
    }
    section->rows()->addWidget(detailPicker_);
    section->setFooter(paneText("presence.footer"));
    add(section);

    auto* previewSection = new FormSection(paneText("presence.section.preview"));
    preview_ = new MenuBarPreview(theme_, previewSection);
    previewSection->rows()->addWidget(preview_);
    add(previewSection);

    connect(&presence_.mode, &BrantelRuntime::ObservableSignal::changed, this,
            &PresenceSettings::follow);
    connect(&presence_.readoutDetail, &BrantelRuntime::ObservableSignal::changed, this,
            &PresenceSettings::follow);
    connect(&model_.activation().phase, &BrantelRuntime::ObservableSignal::changed, this,
            &PresenceSettings::followActivation);
    // The signals report changes only, so the current state is applied once by hand. This has to
    // come last: follow() uses the buttons, detail picker and preview, and the Setup section
    // belongs below the two sections already added.
    follow();
    followActivation();
}

QRadioButton* PresenceSettings::modeButton(Mode m) const {
    // Relies on PresenceStore::allModes listing icon first and readout second, since the
    // constructor fills the array in that order.
    return modes_[m == Mode::icon ? 0 : 1];
}

QRadioButton* PresenceSettings::detailButton(Detail d) const {
    // The same dependence on order: PresenceStore::allDetails must list action, then always, then
    // never.
    return details_[d == Detail::action ? 0 : (d == Detail::always ? 1 : 2)];
}

void PresenceSettings::follow() {
    const Mode mode = presence_.mode();
    const Detail detail = presence_.readoutDetail();
    {
        // Keeps the toggled signals of both buttons quiet during the update. The group still
        // unchecks the previous button, because Qt does that directly and not through signals.
        const QSignalBlocker a(modes_[0]), b(modes_[1]);
        modeButton(mode)->setChecked(true);
    }
    {
        const QSignalBlocker a(details_[0]), b(details_[1]), c(details_[2]);
        detailButton(detail)->setChecked(true);
    }
    // The detail has no effect in icon mode, so its picker is hidden; the stored detail is left as
    // it is and applies again when readout returns.
    detailPicker_->setVisible(mode == Mode::readout);
    preview_->show(mode, detail);
}

void PresenceSettings::followActivation() {
    // The row is a child of the section and goes with it, so both pointers are cleared. On the
    // first call setup_ is null and the delete does nothing.
    delete setup_;
    setup_ = nullptr;
    setupRow_ = nullptr;
    const Phase& phase = model_.activation().phase();
    // Other phases leave the pane without a Setup section. When failed turns to working, for
    // instance, the row with "Try Again" is gone by now and a spinner row takes its place.
    if (phase.c != Phase::Case::working && phase.c != Phase::Case::failed) return;
    auto* section = new FormSection(paneText("presence.section.setup"));
    section->setObjectName("presenceSetup");
    setupRow_ = new PermissionStateRow(phase, model_, section);
    section->rows()->addWidget(setupRow_);
    setup_ = section;
    add(section);
}

QWidget* SettingsPages::presence(const std::shared_ptr<AppModel>& model, QWidget* parent) {
    // The page keeps a plain reference and no share of the model, so the caller's side must keep
    // the model alive while the page exists.
    return new PresenceSettings(PresenceStore::shared(), *model, ThemeStore::shared(), parent);
}

}  // namespace Brantel
