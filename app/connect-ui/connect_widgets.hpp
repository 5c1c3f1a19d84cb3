// Small widgets the connection screens share: a box on a rounded fill of one of their colours, a
// symbol from the runtime's glyph table in one of their colours, a status dot, a small spinner, a
// divider, the text field and the buttons of the screens. Every colour is resolved when it is
// painted (or again on a palette change), from the palette of the window the widget shows in.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <optional>
#include <string_view>

#include "app/connect-ui/surfaces_token.hpp"
#include "app/runtime/glyph_view.hpp"
#include "app/runtime/role_button.hpp"
#include "app/runtime/text_styles.hpp"

class QLayout;
class QTimer;

namespace BrantelConnect {

// A widget whose background is a rounded rectangle filled with a token at an opacity (or nothing).
class RoundedBox : public QWidget {
    Q_OBJECT
  public:
    explicit RoundedBox(double radius, QWidget* parent = nullptr);
    void setFill(std::optional<SurfacesToken> token, double opacity = 1.0);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double radius_;
    std::optional<SurfacesToken> fill_;
    double opacity_ = 1.0;
};

// One symbol of the glyph table, square, coloured by a token (or the palette's secondary text).
class SymbolView : public BrantelRuntime::GlyphView {
    Q_OBJECT
  public:
    SymbolView(QString name, int size, std::optional<SurfacesToken> token,
               QWidget* parent = nullptr);
    void setToken(std::optional<SurfacesToken> token);
};

class Dot : public QWidget {
    Q_OBJECT
  public:
    explicit Dot(SurfacesToken token, QWidget* parent = nullptr);
    SurfacesToken token() const { return token_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    SurfacesToken token_;
};

class Spinner : public QWidget {
    Q_OBJECT
  public:
    explicit Spinner(int size, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int size_;
    int step_ = 0;
    QTimer* timer_;
};

// One line of text cut at the end with an ellipsis when it does not fit.
class ElidedLabel : public QWidget {
    Q_OBJECT
  public:
    ElidedLabel(QString text, QWidget* parent = nullptr);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
};

// A symbol beside a wrapping callout line (a probe result, a failure).
struct MarkedLine {
    QWidget* row;
    SymbolView* mark;
    QLabel* text;
};
MarkedLine markedLine(const QString& symbol, SurfacesToken token, const QString& textName,
                      QWidget* parent);
// A failure: the cross mark and the line, both in the failure colour.
MarkedLine failureLine(const QString& textName, QWidget* parent);

// Takes every item out of `layout`; its widgets leave the screen now and are deleted once the
// event that led here has been handled.
void clearLayout(QLayout* layout);

// A button title shown as written: an "&" is not taken as a shortcut mark.
QString buttonTitle(const QString& text);

// Outside text (UTF-8) as a QString.
QString qs(std::string_view text);

// A label in a text style, showing outside text as plain text, optionally wrapping.
QLabel* styledLabel(const QString& text, BrantelRuntime::TextStyle style, bool wrap,
                    QWidget* parent = nullptr);
// Colours a label's text with a token, resolved for the palette it is drawn with (again on every
// palette change).
void tint(QLabel* label, SurfacesToken token);
// Colours a label's text with the palette's secondary text colour.
void secondary(QLabel* label);
// A fill a text stands on: a token's colour at `opacity` over the window (a row's hover, the
// ledger's rail).
struct Ground {
    SurfacesToken fill;
    double opacity = 1;
};
// The secondary text colour on `ground` for the palette `widget` draws with: the palette's, or the
// shade of it nearest to it that reads at 4.5:1 there, with room for a caption's thin strokes.
QColor secondaryOn(const QWidget* widget, Ground ground);
// Colours a label's text with the secondary text colour on `ground`, again on every palette change.
void secondary(QLabel* label, Ground ground);

// The screens' button colours: the accent fill and its ink, the accent text, the failure colour.
BrantelRuntime::RoleButton::Colors buttonColors();
using Role = BrantelRuntime::RoleButton::Role;
// A button of the screens in `role`, its title shown as written, in `style`.
BrantelRuntime::RoleButton* roleButton(Role role, const QString& title,
                                       BrantelRuntime::TextStyle style, QWidget* parent);
// A plain button whose title is in the secondary colour ("Cancel" in a sheet's header).
BrantelRuntime::RoleButton* quietButton(const QString& title, BrantelRuntime::TextStyle style,
                                        QWidget* parent, std::optional<Ground> ground = {});

// A hairline across the screen in the palette's separator colour.
class Divider : public QWidget {
    Q_OBJECT
  public:
    explicit Divider(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {1, 1}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A text field of the screens: a rounded box with an edge that shows on a dark window as on a
// light one, its text in the monospaced design, its placeholder (while empty) in the regular one
// and the secondary colour, so a prompt never reads as a value.
class FieldEdit : public QLineEdit {
    Q_OBJECT
  public:
    explicit FieldEdit(QWidget* parent = nullptr);
    // The font the field shows now: monospaced while it holds text, regular while it is empty.
    bool showsMonospace() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void followText();
    bool mono_ = false;
};

// A borderless tool button showing a symbol of the glyph table in the secondary colour.
class GlyphToolButton : public QToolButton {
    Q_OBJECT
  public:
    GlyphToolButton(QString glyph, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    QString glyph_;
    // The focus came from the keyboard: the focus ring shows.
    bool keyboardFocus_ = false;
};

}  // namespace BrantelConnect
