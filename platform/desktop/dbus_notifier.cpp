/*
 * Shows notices through the session bus without blocking: every method call is asynchronous, and
 * its reply is handled by a watcher. post lets one Notify call out at a time, and send keeps the
 * returned id for the next replacement. The id also maps back to the notice's identifier, which
 * onActionInvoked passes to the handler.
 */
#include "platform/desktop/dbus_notifier.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>
#include <utility>

namespace brantel_platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

DBusNotifier::DBusNotifier(QObject* parent) : QObject(parent) {}

// Without a bus `done` runs before this returns; otherwise it runs later, from the event loop. Any
// reply that is not an error counts as granted.
void DBusNotifier::requestAuthorization(std::function<void(bool)> done) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        done(false);
        return;
    }
    const QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetServerInformation");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [watcher, done = std::move(done)] {
                // The watcher is still emitting its signal here, so it must not be deleted
                // directly.
                watcher->deleteLater();
                done(!watcher->isError());
            });
}

void DBusNotifier::registerCategory(const QString& category, const QString& action,
                                    const QString& actionTitle) {
    categories_[category] = {action, actionTitle};
}

void DBusNotifier::post(const Notice& notice) {
    // A notice replaces the one shown by the id the service gave it; while that id is still on
    // its way, the newer notice waits for it (only the latest waits).
    if (sending_) {
        // If B and C are posted while A is being sent, C overwrites B, and only C goes out after
        // A's reply.
        waiting_ = notice;
        return;
    }
    send(notice);
}

void DBusNotifier::send(const Notice& notice) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // A failed subscription is tried again at the next notice. The flag prevents a second
    // connection, which would deliver each action twice.
    if (!subscribed_) {
        subscribed_ = bus.connect(kService, kPath, kInterface, "ActionInvoked", this,
                                  SLOT(onActionInvoked(uint, QString)));
    }
    QStringList actions;
    // The protocol takes actions as a flat list of identifier and title pairs; an unregistered
    // category sends an empty list.
    if (auto it = categories_.find(notice.category); it != categories_.end())
        actions << it->second.identifier << it->second.title;
    QVariantMap hints;
    hints.insert("sound-name", QStringLiteral("message-new-instant"));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // The order and types of the arguments form the call's signature. An id of 0 asks for a new
    // notice, and -1 leaves the display time to the service.
    call << QStringLiteral("Brantel") << currentId_ << QString() << notice.title << notice.body
         << actions << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    sending_ = true;
    const QString identifier = notice.identifier;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, identifier] {
        watcher->deleteLater();
        sending_ = false;
        QDBusPendingReply<uint> reply = *watcher;
        if (!reply.isError()) {  // else the service refused: nothing is shown
            currentId_ = reply.value();
            identifiers_[currentId_] = identifier;
        }
        // The waiting notice is taken out before sending, so it can't go twice, and sending_ is
        // already false for send to set again.
        if (auto next = std::exchange(waiting_, std::nullopt)) send(*next);
    });
}

void DBusNotifier::setActionHandler(std::function<void(QString, QString)> handler) {
    handler_ = std::move(handler);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!subscribed_ && bus.isConnected())
        subscribed_ = bus.connect(kService, kPath, kInterface, "ActionInvoked", this,
                                  SLOT(onActionInvoked(uint, QString)));
}

void DBusNotifier::onActionInvoked(uint id, const QString& action) {
    auto it = identifiers_.find(id);
    if (it == identifiers_.end() || !handler_) return;  // not one of ours
    handler_(it->second, action);
}

}  // namespace brantel_platform
