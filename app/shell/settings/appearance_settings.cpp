/*
 * Builds the pane for the accent choice and the two window switches, with a painted preview above
 * them. A click writes straight to the theme store or the window state store. The stores' change
 * signals then run follow(), which reads both stores back into the controls, so a change made
 * elsewhere shows the same way as a click. The preview asks the theme store for the accent each
 * time it paints and holds no colour of its own. Both stores are kept by reference, so they must
 * outlive the pane.
 */
#include "app/shell/settings/appearance_settings.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/runtime/glyphs.hpp"
#include "app/runtime/text_styles.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/launch_hooks.hpp"
#include "app/shell/settings/mark_view.hpp"
#include "app/shell/settings/pane_pages.hpp"
#include "app/shell/settings/pane_strings.hpp"
#include "app/shell/settings/settings_form.hpp"
#include "app/shell/ui/components.hpp"
#include "app/shell/popover/status_window.hpp"
#include "app/shell/ui/theme.hpp"
#include "app/shell/ui/window_helpers.hpp"

namespace Brantel {

using BrantelRuntime::TextStyle;

// The theme id written for a choice. The views point at string literals and stay valid after the
// call. accentChoiceFor must be able to read these back: "brass" by comparison, "system" through
// its fallback.
std::string_view rawValue(AccentChoice c) {
    return c == AccentChoice::system ? "system" : "brass";
}

QString title(AccentChoice c) {
    return paneText(c == AccentChoice::system ? "appearance.accent.system"
                                              : "appearance.accent.brass");
}

// The comparison is exact, case included: "Brass" or an empty id gives system.
AccentChoice accentChoiceFor(const QString& themeID) {
    return themeID == QLatin1String("brass") ? AccentChoice::brass : AccentChoice::system;
}

namespace {

// The accent button of the popover, drawn: a capsule in the accent with the label in the ink on
// the accent.
class MockAccentButton final : public QWidget {
  public:
    MockAccentButton(ThemeStore& store, QWidget* parent) : QWidget(parent), store_(store) {
        font_ = BrantelRuntime::font(TextStyle::callout);
        font_.setWeight(QFont::Medium);
        setFixedHeight(24);
        const int textWidth = QFontMetrics(font_).horizontalAdvance(label());
        // Left padding 12, glyph 14, gap 4, the text, right padding 12: a label 100 wide makes a
        // button 142 wide. paintEvent uses the same figures, so the two change together.
        setFixedWidth(12 + 14 + 4 + textWidth + 12);
    }
    QString label() const { return paneText("appearance.open-time-machine-settings"); }

  protected:
    void paintEvent(QPaintEvent*) override {
        const Theme theme = store_.theme();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // Resolved once for this widget, then passed to onAccent, so that the ink is chosen for
        // the very colour that lies under it.
        const QColor fill = theme.accent().resolve(this);
        p.setBrush(fill);
        const QRectF box = rect();
        p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        const QColor ink = theme.onAccent(fill);
        BrantelRuntime::Glyphs::paint(p, QRectF(12, 5, 14, 14), "clock.arrow.circlepath", ink);
        p.setPen(ink);
        p.setFont(font_);
        // The text starts at 30, past padding, glyph and gap (12 + 14 + 4), and 42 is that plus
        // the right padding. A button 142 wide leaves the text the 100 it was measured at.
        p.drawText(QRectF(30, 0, box.width() - 42, box.height()), Qt::AlignVCenter | Qt::AlignLeft,
                   label());
    }

  private:
    ThemeStore& store_;
    QFont font_;
};

}  // namespace

// The rows hold fixed sample text; nothing here reads the state of a real backup.
AccentPreview::AccentPreview(ThemeStore& store, QWidget* parent) : QWidget(parent), store_(store) {
    setObjectName("accentPreview");
    // The preview is a picture: no child takes a click.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(paneText("appearance.preview-of-the-accent-on"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    auto* top = new QHBoxLayout();
    top->setContentsMargins(4, 0, 4, 0);
    top->setSpacing(8);
    top->addWidget(new MarkView(store_, MarkView::Content::mark, this));
    top->addStretch(1);
    top->addWidget(new StatusPill(StatusPill::Kind::ready, "Up to date", this));
    column->addLayout(top);
    column->addWidget(new ReadingRow("Last backup", QStringLiteral("12 minutes ago"), this));
    column->addWidget(
        new ReadingRow("Storage", QStringLiteral("Cloudflare R2 \u00b7 brantel-backups"), this));
    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    auto* button = new MockAccentButton(store_, this);
    button->setObjectName("accentPreviewButton");
    bottom->addWidget(button);
    column->addLayout(bottom);
    // Runs once the layout is complete, since findChildren finds just the widgets that exist by
    // then, nested ones included.
    for (QWidget* child : findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The mock button reads the theme while painting and is not told of a change itself, so each
    // child is asked to repaint along with the preview. With this as the context, the connection
    // ends with the preview.
    connect(&store_, &ThemeStore::changed, this, [this] {
        for (QWidget* child : findChildren<QWidget*>()) child->update();
        update();
    });
}

QColor AccentPreview::accentColor() const {
    return store_.theme().accent().resolve(this);
}

void AccentPreview::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // A pen one unit wide is centred on its path. Half a unit inward, the left edge is drawn from
    // 0 to 1 and fills a whole pixel; on the bare rectangle half of it would fall outside the
    // widget.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.fillPath(shape, palette().color(QPalette::Window));
    p.setPen(QPen(palette().color(QPalette::Mid), 1));
    p.drawPath(shape);
}

AppearanceSettings::AppearanceSettings(ThemeStore& store, WindowStateStore& windowState,
                                       QWidget* parent)
    : PaneColumn(parent), store_(store), windowState_(windowState) {
    setObjectName("appearanceSettings");

    auto* accent = new FormSection(QString());
    preview_ = new AccentPreview(store_, accent);
    auto* previewHolder = new QVBoxLayout();
    previewHolder->setContentsMargins(0, 4, 0, 4);
    previewHolder->addWidget(preview_);
    accent->rows()->addLayout(previewHolder);

    auto* row = new QHBoxLayout();
    auto* label = new QLabel(paneText("Accent"), accent);
    row->addWidget(label, 0, Qt::AlignTop);
    row->addStretch(1);
    auto* right = new QVBoxLayout();
    right->setSpacing(4);
    auto* group = new QButtonGroup(this);
    system_ = new QRadioButton(title(AccentChoice::system), accent);
    system_->setObjectName("accentSystem");
    brass_ = new QRadioButton(title(AccentChoice::brass), accent);
    brass_->setObjectName("accentBrass");
    group->addButton(system_);
    group->addButton(brass_);
    for (auto [button, choice] :
         {std::pair{system_, AccentChoice::system}, std::pair{brass_, AccentChoice::brass}}) {
        button->setAccessibleDescription(paneText("appearance.accent"));
        right->addWidget(button, 0, Qt::AlignRight);
        // clicked comes from a person's press and not from setChecked, so follow() can set the
        // buttons without writing to the store again.
        connect(button, &QRadioButton::clicked, this, [this, choice] {
            // A string_view does not promise a closing null, so the length goes along with the
            // pointer.
            store_.setThemeID(QString::fromLatin1(rawValue(choice).data(),
                                                  static_cast<qsizetype>(rawValue(choice).size())));
        });
    }
    help_ = styledLabel({}, accent, TextStyle::caption, true);
    help_->setObjectName("accentHelp");
    help_->setFixedWidth(240);
    help_->setAlignment(Qt::AlignRight);
    right->addWidget(help_, 0, Qt::AlignRight);
    row->addLayout(right);
    accent->rows()->addLayout(row);
    add(accent);

    auto* window = new FormSection(paneText("window.section.window"));
    float_ = new QCheckBox(paneText("window.float.toggle"), window);
    float_->setObjectName("windowFloat");
    // The switch is stored before the window is shown or closed, and it is stored even when there
    // is no model to show a window with.
    connect(float_, &QCheckBox::clicked, this, [this](bool on) {
        windowState_.setFloat(on);
        // Without the application's model (a tool showing the pane alone) nothing can show.
        if (on && AppRoot::model)
            StatusWindow::present(AppRoot::model);
        else if (!on && StatusWindow::window() != nullptr)
            StatusWindow::close();
    });
    window->rows()->addWidget(float_);
    openAtLaunch_ = new QCheckBox(paneText("window.open-at-launch.toggle"), window);
    openAtLaunch_->setObjectName("windowOpenAtLaunch");
    // Stores the wish and nothing more: no window opens or closes now.
    connect(openAtLaunch_, &QCheckBox::clicked, this,
            [this](bool on) { windowState_.setOpenAtLaunch(on); });
    window->rows()->addWidget(openAtLaunch_);
    window->setFooter(paneText("window.footer"));
    add(window);

    connect(&store_.themeID, &BrantelRuntime::ObservableSignal::changed, this,
            &AppearanceSettings::follow);
    connect(&windowState_.floating, &BrantelRuntime::ObservableSignal::changed, this,
            &AppearanceSettings::follow);
    connect(&windowState_.openAtLaunch, &BrantelRuntime::ObservableSignal::changed, this,
            &AppearanceSettings::follow);
    // Fills the controls for the first time. It uses the buttons, the help line, the switches and
    // the preview, so it has to come after all of them are made.
    follow();
}

// Brings every control in line with the stores. Any of the three signals runs the whole of it,
// which is harmless because running it again with the same values changes nothing.
void AppearanceSettings::follow() {
    const AccentChoice choice = accentChoiceFor(store_.themeID());
    {
        // Checking one button unchecks the other through their exclusive group, so both are kept
        // quiet while it happens.
        const QSignalBlocker a(system_), b(brass_);
        choiceButton(choice)->setChecked(true);
    }
    help_->setText(paneText(choice == AccentChoice::brass ? "appearance.accent.help.brass"
                                                          : "appearance.accent.help.system"));
    const QSignalBlocker f(float_), o(openAtLaunch_);
    float_->setChecked(windowState_.floating());
    openAtLaunch_->setChecked(windowState_.openAtLaunch());
    preview_->update();
}

// The model is not used: the pane works on the shared stores, so it shows the same settings
// wherever it is made. A parent, when given, owns the pane.
QWidget* SettingsPages::appearance(const std::shared_ptr<AppModel>&, QWidget* parent) {
    return new AppearanceSettings(ThemeStore::shared(), WindowStateStore::shared(), parent);
}

}  // namespace Brantel
