#include "app/runtime/button_keys.hpp"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRadioButton>
#include <QTextEdit>
#include <algorithm>
#include <map>

#include "app/runtime/tab_order.hpp"

namespace BrantelRuntime {
namespace {

const QString kName = QStringLiteral("brantel-button-keys");

// The buttons of the exclusive group `radio` is in: those of its button group, or its
// auto-exclusive siblings; none where it is in no exclusive group.
QList<QAbstractButton*> groupOf(QRadioButton* radio) {
    if (QButtonGroup* group = radio->group())
        return group->exclusive() ? group->buttons() : QList<QAbstractButton*>();
    QList<QAbstractButton*> out;
    if (!radio->autoExclusive() || radio->parentWidget() == nullptr) return out;
    for (auto* b : radio->parentWidget()->findChildren<QAbstractButton*>(
             QString(), Qt::FindDirectChildrenOnly))
        if (b->isCheckable() && b->autoExclusive() && b->group() == nullptr) out << b;
    return out;
}

class ButtonKeys final : public QObject {
  public:
    explicit ButtonKeys(QObject* parent) : QObject(parent) { setObjectName(kName); }

    bool eventFilter(QObject* watched, QEvent* e) override {
        if (!watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (e->type() == QEvent::KeyRelease) {
            auto* key = static_cast<QKeyEvent*>(e);
            if (!key->isAutoRepeat()) down_.erase(key->key());
            return false;
        }
        if (e->type() != QEvent::ShortcutOverride && e->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(e);
        if (!key->isAutoRepeat()) {
            down_[key->key()] = widget->window();
        } else if (repeatIgnored(key, widget)) {
            // Claimed as a shortcut override, no shortcut takes it either.
            e->accept();
            return true;
        }
        if (e->type() == QEvent::KeyPress &&
            (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)) {
            offerCheckedRadios(widget->window());
            orderKeptTabs(widget->window());
            return false;
        }
        // Only the button that holds its window's focus: a key passed up from a control inside
        // a button (none takes it) is that control's.
        auto* button = qobject_cast<QAbstractButton*>(widget);
        if (button == nullptr || !isReturnKey(key) || button->window()->focusWidget() != button)
            return false;
        // Claimed as a shortcut override, the key reaches the button before any shortcut.
        e->accept();
        if (e->type() == QEvent::KeyPress && button->isEnabled() &&
            qobject_cast<QCheckBox*>(button) == nullptr &&
            qobject_cast<QRadioButton*>(button) == nullptr)
            button->click();
        return true;
    }

  private:
    // A repeat of a held key does nothing where it would press (Return and Enter anywhere, Space
    // outside a text field), nor in a window other than the one the key went down in (one that
    // opened while it was held, or the one under a window it closed).
    bool repeatIgnored(const QKeyEvent* key, QWidget* widget) const {
        if (isReturnKey(key)) return true;
        if (isSpaceKey(key) && !isTextField(widget)) return true;
        const auto at = down_.find(key->key());
        return at != down_.end() && at->second != widget->window();
    }

    static bool isSpaceKey(const QKeyEvent* e) {
        return (e->key() == Qt::Key_Space || e->key() == Qt::Key_Select) &&
               (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    }

    // The keys down now, each with the window it went down in.
    std::map<int, QPointer<QWidget>> down_;
};

}  // namespace

// (Qt leaves a group's stop on the button focused last, or on the first of the group before any
// was: a button that is not the choice, where Space would change it.)
void offerCheckedRadios(QWidget* window) {
    for (QRadioButton* checked : window->findChildren<QRadioButton*>()) {
        if (!checked->isChecked()) continue;
        const QList<QAbstractButton*> group = groupOf(checked);
        const bool tabbed = std::any_of(group.begin(), group.end(), [](QAbstractButton* b) {
            return (b->focusPolicy() & Qt::TabFocus) != 0;
        });
        if (!tabbed) continue;
        for (QAbstractButton* b : group) {
            const int policy = b->focusPolicy();
            b->setFocusPolicy(static_cast<Qt::FocusPolicy>(b == checked ? policy | Qt::TabFocus
                                                                        : policy & ~Qt::TabFocus));
        }
    }
}

bool isReturnKey(const QKeyEvent* e) {
    return (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) &&
           (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

bool isTextField(const QWidget* w) {
    const auto* line = qobject_cast<const QLineEdit*>(w);
    if (line != nullptr) return !line->isReadOnly();
    return qobject_cast<const QTextEdit*>(w) != nullptr ||
           qobject_cast<const QPlainTextEdit*>(w) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(w) != nullptr;
}

void ensureButtonKeys() {
    auto* app = QCoreApplication::instance();
    if (app == nullptr || app->findChild<QObject*>(kName, Qt::FindDirectChildrenOnly) != nullptr)
        return;
    app->installEventFilter(new ButtonKeys(app));
}

}  // namespace BrantelRuntime
