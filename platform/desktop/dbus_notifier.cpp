#include "platform/desktop/dbus_notifier.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace brantel_platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

DBusNotifier::DBusNotifier(QObject* parent) : QObject(parent) {}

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
                watcher->deleteLater();
                done(!watcher->isError());
            });
}

void DBusNotifier::registerCategory(const QString& category, const QString& action,
                                    const QString& actionTitle) {
    categories_[category] = {action, actionTitle};
}

void DBusNotifier::post(const Notice& notice) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    if (!subscribed_) {
        subscribed_ = bus.connect(kService, kPath, kInterface, "ActionInvoked", this,
                                  SLOT(onActionInvoked(uint, QString)));
    }
    QStringList actions;
    if (auto it = categories_.find(notice.category); it != categories_.end())
        actions << it->second.identifier << it->second.title;
    QVariantMap hints;
    hints.insert("sound-name", QStringLiteral("message-new-instant"));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    call << QStringLiteral("Brantel") << currentId_ << QString() << notice.title << notice.body
         << actions << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    const QString identifier = notice.identifier;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, identifier] {
        watcher->deleteLater();
        QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) return;  // the service refused: nothing is shown
        currentId_ = reply.value();
        identifiers_[currentId_] = identifier;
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
