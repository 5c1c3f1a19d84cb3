// The application's push button, drawn for its role, one look per role everywhere:
//  - primary: a capsule filled with the accent, its title in the ink drawn on the accent;
//  - secondary: a rounded box of the palette's button colour with an edge, its title in the
//    button text colour (the default button's edge is the accent);
//  - plain: the title alone in the accent's text colour, like a link;
//  - destructive: a secondary box whose title is in the failure colour.
// Every colour is picked when the button is painted, from the palette it is drawn with, so an
// open window follows a switch of appearance. A disabled button of any role is drawn faded and
// neutral: never stronger than its enabled look. A symbol of the glyph table may stand before
// the title, in the title's colour.
// With the focus, Return and Enter press the button as Space does (button_keys.hpp): the key does
// what the focused button says, never what another control (a window's default button) would do.
#pragma once

#include <QMargins>
#include <QPushButton>
#include <optional>

#include "app/runtime/palette_tint.hpp"

namespace BrantelRuntime {

class RoleButton : public QPushButton {
    Q_OBJECT
  public:
    enum class Role { primary, secondary, plain, destructive };

    // Where the role colours come from; an empty pick takes the palette's role: accent the
    // highlight, onAccent the highlighted text, accentText the link colour, failure the text.
    struct Colors {
        ColorPick accent;
        ColorPick onAccent;
        ColorPick accentText;
        ColorPick failure;
    };

    RoleButton(Role role, const QString& title, Colors colors, QWidget* parent = nullptr);

    Role role() const { return role_; }
    void setRole(Role role);
    // A symbol of the glyph table before the title (empty: none), turned by `degrees`.
    void setGlyph(const QString& name, int degrees = 0);
    const QString& glyph() const { return glyph_; }
    // The room around the title (by default 12 by 4 for a box, 2 for a plain button).
    void setPadding(const QMargins& padding);

    // The colours the button is drawn with now: its fill (transparent for plain) and its title.
    QColor fillColor() const;
    QColor titleColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    QColor pick(const ColorPick& p, QPalette::ColorRole fallback) const;
    QMargins padding() const;

    Role role_;
    Colors colors_;
    QString glyph_;
    int glyphTurn_ = 0;
    // The focus came from the keyboard: only then is the focus ring drawn.
    bool keyboardFocus_ = false;
    std::optional<QMargins> padding_;
};

// The window's default action: Return or Enter pressed in `button`'s window while no control
// there holds the focus presses `button`, as long as it is shown as the default button
// (isDefault), visible and enabled. A control with the focus keeps the key: a focused button
// presses itself, a row acts, a field does what it does with Return.
void pressedByReturnInItsWindow(QPushButton* button);

}  // namespace BrantelRuntime
