// Where the keyboard's focus goes when the control that holds it goes away: a popover, a sheet
// or a question that closes, a screen or a page switched in place, a list made again. It returns
// to the control that opened what closed (or the one standing in its place now), or goes to the
// first control of what shows next: never to nothing, where a keyboard user would start again
// from the window's first stop, nor to whatever control Qt finds next in the window.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

namespace BrantelRuntime::KeyboardPlace {

// Before the controls inside `scope` are hidden or taken away: while the focus of `scope`'s
// window is on one of them, `scope` itself takes it and keeps it until `land` (no other control
// of the window gets it meanwhile, and a key names nothing), and the name of that control and
// whether the keyboard brought the focus are noted. Nothing while the focus is elsewhere, and
// nothing new while `scope` already holds it.
void hold(QWidget* scope);
// Whether `scope` holds its window's focus now: hold gave it, and nothing took it since.
bool holds(const QWidget* scope);
// Once the new controls are in place, where `scope` holds the focus, it goes on: to `to` when
// given and shown (its first control where `to` is a page); else to the control inside `scope`
// named as the one that had it; else to the first control of `scope`. Where that control stands
// disabled (it works: "Trying…"), or no control stands there, `scope` keeps the focus for a later
// `land`.
void land(QWidget* scope, QWidget* to = nullptr);
// As land, for a block of a screen: where no control stands in `scope` now (none waits there
// either), the focus goes on to the first control of `around`, the screen the block stands in,
// with its ring where the keyboard had brought the focus: the keyboard never stays on a block.
void landWithin(QWidget* scope, QWidget* around);
// The control that had the keyboard as something opened in place of the controls of `scope` (a
// sheet over a screen), and its name: should that control be made again meanwhile, the one
// standing in its place has it.
struct Opener {
    QPointer<QWidget> control;
    QString name;
};
Opener openerIn(const QWidget* scope);
// As land, where `scope` holds the focus, going back to `opener`: to it, else to the control of its
// name, else as land goes on.
void landBack(QWidget* scope, const Opener& opener);
// The first control of `step` (a page, a sheet, a pane), as the window stands now: its first
// text field where it has one (a form opens for typing), else the first control Tab reaches
// inside it (a radio group by its checked button); `step` itself where it is such a control.
// nullptr where it has none.
QWidget* firstControl(QWidget* step);
// Gives the focus to `to`, as the keyboard does when `keyboard` (its ring shows), else quietly.
void give(QWidget* to, bool keyboard);

}  // namespace BrantelRuntime::KeyboardPlace
