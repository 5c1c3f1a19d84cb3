/*
 * Builds one provider's row as a clickable header and, if the row is expanded, a block with the
 * ways to connect. The constructor lays out everything once, and the expanded state has no setter,
 * so opening or closing a row means making another one. Clicks leave through the three callbacks;
 * the row itself changes only its background, which follows the pointer over the header. The
 * header paints nothing but its focus ring, so the row's fill shows through beneath the tile and
 * the text.
 */
#include "app/connect-ui/provider_row.hpp"

#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/connect/connect_copy.hpp"
#include "app/connect-ui/connect_probes.hpp"
#include "app/runtime/focus_ring.hpp"

namespace BrantelConnect {

namespace {


// The letter tile: the title's first character on a rounded square.
class MarkTile : public QWidget {
  public:
    MarkTile(QChar letter, bool expanded, QWidget* parent)
        : QWidget(parent), letter_(letter), expanded_(expanded) {
        setFixedSize(24, 24);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Colours are looked up at each paint, so a changed palette takes effect with the next
        // repaint.
        QColor fill = expanded_ ? color(SurfacesToken::accent, this)
                                : color(SurfacesToken::quietFill, this);
        // Only the accent is made translucent here; the quiet fill already carries its own alpha.
        if (expanded_) fill.setAlphaF(0.18f);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        p.fillPath(path, fill);
        QFont f = BrantelRuntime::font(BrantelRuntime::TextStyle::caption);
        f.setBold(true);
        p.setFont(f);
        p.setPen(expanded_ ? color(SurfacesToken::accentText, this)
                           : palette().color(QPalette::PlaceholderText));
        p.drawText(rect(), Qt::AlignCenter, QString(letter_));
    }

  private:
    QChar letter_;
    bool expanded_;
};

// The row's header: the whole line takes the click. It draws nothing of its own (the row draws
// the hover fill, the children the content) but a focus ring; no style sheet, so the palette of
// the window it shows in reaches its children.
class RowHeader : public QPushButton {
  public:
    explicit RowHeader(QWidget* parent) : QPushButton(parent) {}

  protected:
    void focusInEvent(QFocusEvent* e) override {
        // The reason for the focus is known only in this event, so the answer is kept for the
        // paint events that follow.
        keyboard_ = BrantelRuntime::FocusRing::fromKeyboard(this, e->reason());
        QPushButton::focusInEvent(e);
    }
    void paintEvent(QPaintEvent*) override {
        // The flag isn't cleared when focus leaves; the focus test covers that, and the next
        // focus-in sets it afresh.
        if (!hasFocus() || !keyboard_) return;
        QPainter p(this);
        BrantelRuntime::FocusRing::paint(
            p, QRectF(rect()), 10,
            BrantelRuntime::FocusRing::colorOnFill(palette(), color(SurfacesToken::accent, this),
                                                   color(SurfacesToken::quietHover, this)));
    }

  private:
    bool keyboard_ = false;  // focus from the keyboard: the ring shows
};

}  // namespace

QString ProviderRow::scanLine(ConnectKit::Provider provider) {
    return qs(provider.title()) + QString::fromUtf8(" \u2014 ") + qs(provider.kindWord());
}

// Each callback may be empty, in which case its button does nothing. The widgets made here are
// owned through their Qt parents.
ProviderRow::ProviderRow(ConnectKit::Provider provider, bool oneClickRegistered, bool isExpanded,
                         std::function<void()> onExpand, std::function<void()> onSignIn,
                         std::function<void()> onKeys, QWidget* parent)
    : RoundedBox(10, parent), provider_(provider), expanded_(isExpanded) {
    setObjectName(QStringLiteral("provider-row-") + qs(provider.rawValue()));
    connectProbe(this, objectName(), QStringLiteral("connect-panel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    header_ = new RowHeader(this);
    header_->setFlat(true);
    header_->setCursor(Qt::PointingHandCursor);
    // Focus comes by Tab but not by a click, so clicking a row doesn't move the focus to it.
    header_->setFocusPolicy(Qt::TabFocus);
    // Return and Enter open it as Space does.
    header_->setAutoDefault(true);
    // The filter is how the row learns that the pointer entered or left the header, since those
    // events go to the button.
    header_->installEventFilter(this);
    auto* line = new QHBoxLayout(header_);
    line->setContentsMargins(12, 8, 12, 8);
    line->setSpacing(10);
    const QString title = qs(provider.title());
    line->addWidget(new MarkTile(title.isEmpty() ? QChar() : title.front(), isExpanded, header_));
    const QString scan = scanLine(provider);
    auto* text = new ElidedLabel(scan, header_);
    text->setObjectName(QStringLiteral("scan-line"));
    text->setFont(BrantelRuntime::font(BrantelRuntime::TextStyle::callout));
    // Mouse events pass through the text to the button beneath, so a click on the label is a click
    // on the header.
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The text takes all spare width, which keeps the chevron at the right edge.
    line->addWidget(text, 1);
    // The chevron shows only while the row is open; a closed row draws nothing there, so its
    // line may use that room rather than be cut beside empty space.
    if (isExpanded) {
        line->addSpacing(4);
        auto* chevron = new SymbolView(QStringLiteral("chevron.right"), 12, std::nullopt, header_);
        chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
        line->addWidget(chevron);
    }
    // A push button takes its size from its own text and icon, not from a layout inside it, and
    // this one has neither. The tile's 24 pixels and the margins of 8 above and below make 40.
    header_->setMinimumHeight(40);
    // The button has no text of its own to be read out, so the name is set explicitly. It depends
    // on the provider and the expanded state, both set in the initializer list.
    header_->setAccessibleName(headerAccessibleName());
    header_->setCheckable(false);
    connect(header_, &QPushButton::clicked, this, [onExpand] {
        if (onExpand) onExpand();
    });
    column->addWidget(header_);

    if (isExpanded) {
        auto* block = new QWidget(this);
        auto* stack = new QVBoxLayout(block);
        stack->setContentsMargins(34, 10, 12, 12);
        stack->setSpacing(10);
        // Sign-in needs both conditions. An OAuth provider whose one-click sign-in isn't
        // registered gets the same keys-only block as a provider without OAuth.
        if (provider.isOAuth() && oneClickRegistered) {
            stack->addWidget(styledLabel(qs(ConnectKit::ConnectCopy::oauthSentence()),
                                         BrantelRuntime::TextStyle::callout, true, block));
            auto* signIn =
                roleButton(Role::primary, qs(ConnectKit::ConnectCopy::signInButton(provider)),
                           BrantelRuntime::TextStyle::body, block);
            signIn->setObjectName(QStringLiteral("sign-in"));
            connect(signIn, &QPushButton::clicked, this, [onSignIn] {
                if (onSignIn) onSignIn();
            });
            stack->addWidget(signIn, 0, Qt::AlignLeft);
            // This leads to the same callback as the "use-keys" button of the other branch; a row
            // has one or the other.
            auto* keys = roleButton(Role::secondary, qs(ConnectKit::ConnectCopy::advancedLine()),
                                    BrantelRuntime::TextStyle::caption, block);
            keys->setObjectName(QStringLiteral("advanced-keys"));
            keys->setPadding({10, 3, 10, 3});
            connect(keys, &QPushButton::clicked, this, [onKeys] {
                if (onKeys) onKeys();
            });
            stack->addWidget(keys, 0, Qt::AlignLeft);
        } else {
            auto* help = styledLabel(qs(ConnectKit::ConnectCopy::keysHelpLine()),
                                     BrantelRuntime::TextStyle::callout, true, block);
            // The ground is named because an expanded row is filled with the hover colour, and
            // this label lies on it.
            secondary(help, Ground{SurfacesToken::quietHover});
            stack->addWidget(help);
            auto* keys = roleButton(Role::secondary, qs(ConnectKit::ConnectCopy::useKeysButton()),
                                    BrantelRuntime::TextStyle::body, block);
            keys->setObjectName(QStringLiteral("use-keys"));
            connect(keys, &QPushButton::clicked, this, [onKeys] {
                if (onKeys) onKeys();
            });
            stack->addWidget(keys, 0, Qt::AlignLeft);
        }
        column->addWidget(block);
    }
    // An expanded row must be filled from the start, before any pointer event arrives.
    refreshFill();
}

QString ProviderRow::headerAccessibleName() const {
    return qs(provider_.title()) + QStringLiteral(", ") + qs(provider_.kindWord()) +
           QStringLiteral(", ") +
           (expanded_ ? QStringLiteral("expanded") : QStringLiteral("collapsed"));
}

bool ProviderRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == header_) {
        if (event->type() == QEvent::Enter) {
            hover_ = true;
            refreshFill();
        } else if (event->type() == QEvent::Leave) {
            hover_ = false;
            refreshFill();
        }
    }
    // The event is only observed; the base class decides whether it goes on to the button.
    return RoundedBox::eventFilter(watched, event);
}

void ProviderRow::refreshFill() {
    // Only a closed row without the pointer on its header is left unfilled; leaving the header of
    // an open row changes nothing.
    setFill(hover_ || expanded_ ? std::optional(SurfacesToken::quietHover) : std::nullopt);
}

}  // namespace BrantelConnect
