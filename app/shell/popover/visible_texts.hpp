// What a person reads in a window, as lines: pills ("pill:Up to date"), reading rows
// ("Storage=Cloudflare R2 · bucket"), failure lines ("failure:…"), buttons ("button:Try again",
// "button:Try again (pressed)" while held down), menu rows ("row:Quit Brantel") and other texts, in
// the order of the widget tree. Tests and the debug output of the application read the screens
// through it.
#pragma once

#include <QStringList>

class QWidget;

namespace Brantel {

QStringList visibleTexts(const QWidget* root);

}  // namespace Brantel
