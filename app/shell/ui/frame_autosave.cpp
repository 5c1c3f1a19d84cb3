/*
 * Keeps a window's position and size under a name in the preferences. Attaching restores the saved
 * frame and then watches the window's events, saving on moves, resizes and closing. A set shared
 * by the process lets one window at a time hold a name; a further window asking for it is centred
 * and not tracked. The object is the window's child, so its destruction frees the name.
 */
#include "app/shell/ui/frame_autosave.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSet>
#include <QWidget>

#include "app/runtime/preferences.hpp"

namespace Brantel {
namespace {

QSet<QString>& held() {
    static QSet<QString> names;
    return names;
}

}  // namespace

QString FrameAutosave::key(const QString& name) { return "window.frame." + name; }

bool FrameAutosave::saved(const QString& name) {
    return BrantelRuntime::Preferences::standard().string(key(name)).has_value();
}

QString FrameAutosave::nameOf(const QWidget* window) {
    // A null window and one without a tracker both give an empty name.
    if (window == nullptr) return {};
    const auto* kept = window->findChild<FrameAutosave*>(QString(), Qt::FindDirectChildrenOnly);
    return kept != nullptr ? kept->name_ : QString();
}

void FrameAutosave::centre(QWidget* window) {
    if (const QScreen* screen =
            window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

bool FrameAutosave::attach(QWidget* window, const QString& name) {
    if (held().contains(name)) {
        centre(window);
        return false;
    }
    // Not stored: the window owns it as its parent.
    new FrameAutosave(window, name);
    return true;
}

FrameAutosave::FrameAutosave(QWidget* window, QString name)
    : QObject(window), window_(window), name_(std::move(name)) {
    held().insert(name_);
    if (auto saved = BrantelRuntime::Preferences::standard().string(key(name_)))
        window_->restoreGeometry(QByteArray::fromBase64(saved->toLatin1()));
    // Installed after the restore, so putting the saved frame back is not itself taken for a
    // change to save.
    window_->installEventFilter(this);
}

FrameAutosave::~FrameAutosave() { held().remove(name_); }

bool FrameAutosave::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_) {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
                // Moves and resizes of a hidden window, such as its set-up before the first show,
                // must not replace the saved frame.
                if (window_->isVisible()) save();
                break;
            case QEvent::Close:
                save();
                break;
            case QEvent::Show:
                // Shown again after a close: where it was when it closed.
                if (!kept_.isEmpty()) window_->restoreGeometry(kept_);
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void FrameAutosave::save() {
    // Set before the store check, so closing and showing again works even when nothing is written
    // to the preferences.
    kept_ = window_->saveGeometry();
    // A run over a test store keeps the frame for this process only.
    if (BrantelRuntime::Store::isOverridden()) return;
    BrantelRuntime::Preferences::standard().setString(key(name_),
                                                      QString::fromLatin1(kept_.toBase64()));
}

}  // namespace Brantel
