/*
 * Serves the shortcut intents over D-Bus. startForApplication puts one service object on the
 * session bus, and calls then arrive in two slots: List turns the shortcut rows into plain strings
 * for the wire, while Perform maps an id to an intent and runs it through AppIntents. A reply is
 * normally the slot's return value. A quit that came over the bus sends its reply by hand instead,
 * waits for a ping to end, and then asks the application to quit.
 */
#include "app/shell/intents/intent_service.hpp"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QGuiApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app/shell/app_model.hpp"
#include "app/shell/app_root.hpp"
#include "app/shell/intents/app_intents.hpp"
#include "platform/desktop/portal_desktop_settings.hpp"

namespace Brantel {

// Writes the row as one structure of four strings. The field order is the wire format, so it has
// to match the reading operator below and what callers expect.
QDBusArgument& operator<<(QDBusArgument& arg, const ShortcutRowWire& row) {
    arg.beginStructure();
    arg << row.intent << row.phrase << row.shortTitle << row.systemImage;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, ShortcutRowWire& row) {
    arg.beginStructure();
    arg >> row.intent >> row.phrase >> row.shortTitle >> row.systemImage;
    arg.endStructure();
    return arg;
}

namespace {

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

QString displayName() {
    const QString name = QGuiApplication::applicationDisplayName();
    return name.isEmpty() ? QStringLiteral("Brantel") : name;
}

// For scripts (BRANTEL_DEBUG): the intent performed, its dialog and the settings pane after it.
void debugLine(const QString& id, const QString& dialog) {
    if (std::getenv("BRANTEL_DEBUG") == nullptr) return;
    // The model may be gone or not yet set, in which case the line says "none" instead of a tab.
    const std::string_view tab = AppRoot::model ? rawValue(AppRoot::model->settingsTab()) : "none";
    std::printf("INTENT %s | %s | settings tab %.*s\n", id.toUtf8().constData(),
                dialog.toUtf8().constData(), int(tab.size()), tab.data());
    // Standard output into a pipe is block buffered; without the flush a waiting script would not
    // see the line yet.
    std::fflush(stdout);
}

// How long the quit waits for the bus to confirm that the reply went out.
constexpr int kReplyFlushBoundMs = 2000;

}  // namespace

// Qt can marshal List's result only once both the row and the list of rows are registered, so this
// comes before any bus call.
IntentService::IntentService(QObject* parent) : QObject(parent) {
    qDBusRegisterMetaType<ShortcutRowWire>();
    qDBusRegisterMetaType<QList<ShortcutRowWire>>();
}

bool IntentService::registerOn(QDBusConnection bus) {
    if (!bus.isConnected()) {
        std::fprintf(stderr, "brantel: no session bus; shortcut actions are not offered\n");
        return false;
    }
    // The object is exported before the name is claimed, so a caller that finds the name also
    // finds the object.
    if (!bus.registerObject(kObjectPath, this, QDBusConnection::ExportAllSlots)) {
        std::fprintf(stderr, "brantel: the intent object could not be registered\n");
        return false;
    }
    if (!bus.registerService(kServiceName)) {
        // Undoes the export, so a failed call leaves nothing of this object on the connection.
        bus.unregisterObject(kObjectPath);
        std::fprintf(stderr, "brantel: the bus name %s is taken; shortcut actions are not offered\n",
                     kServiceName);
        return false;
    }
    return true;
}

void IntentService::startForApplication() {
    static IntentService* service = nullptr;
    // Does nothing before the status bar exists or once a service runs. After a failed
    // registration the pointer is null again, so a later call tries anew.
    if (service != nullptr || AppRoot::statusBar == nullptr) return;
    if (!brantel_platform::sessionBusKnown()) return;  // no bus: no service, and none started
    service = new IntentService(qApp);
    if (!service->registerOn(QDBusConnection::sessionBus())) {
        delete service;
        service = nullptr;
    }
}

QList<ShortcutRowWire> IntentService::List() {
    QList<ShortcutRowWire> rows;
    for (const ShortcutRow& row : BrantelShortcuts::appShortcuts()) {
        rows.append({qs(AppIntents::info(row.intent).id), row.spokenPhrase(displayName()),
                     IntentTexts::text(row.shortTitle), qs(row.systemImage)});
    }
    return rows;
}

QString IntentService::Perform(const QString& id) {
    const auto kind = AppIntents::from(id.toStdString());
    if (!kind) {
        if (calledFromDBus())
            sendErrorReply(kUnknownIntentError,
                           QString("no intent \"%1\"; the intents are %2").arg(id, AppIntents::knownIds()));
        return {};
    }
    // Called directly, even a quit runs at once; only a quit from the bus takes the delayed path
    // below.
    if (*kind != IntentKind::quitBrantel || !calledFromDBus()) {
        const QString dialog = AppIntents::perform(*kind);
        debugLine(id, dialog);
        return dialog;
    }
    debugLine(id, IntentTexts::text(IntentTexts::kQuittingDialog));

    // Quitting: the dialog goes out first. Messages leave the connection in order, so once the
    // bus has answered a ping sent after the reply, the reply is on its way to the caller.
    setDelayedReply(true);
    QDBusConnection bus = connection();
    const QDBusMessage reply = message().createReply(IntentTexts::text(IntentTexts::kQuittingDialog));
    bus.send(reply);
    const QDBusMessage ping = QDBusMessage::createMethodCall(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ping, kReplyFlushBoundMs), this);
    // The watcher also finishes on an error or after the 2000 ms bound, so the quit goes ahead
    // even if the bus does not answer the ping.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher] {
        watcher->deleteLater();
        (void)AppIntents::perform(IntentKind::quitBrantel);
    });
    // Not sent to the caller: the delayed reply has already been sent by hand.
    return {};
}

}  // namespace Brantel
