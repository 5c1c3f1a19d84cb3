// The intents on the session bus: name "com.brantel.app", object "/com/brantel/app/Intents",
// interface "com.brantel.app.Intents" with List (the shortcut rows in order: intent id, phrase
// with the application's display name, short title, symbol) and Perform(id) (the intent's
// dialog; an unknown id is the error "com.brantel.app.Intents.UnknownIntent" naming the known
// ids). "QuitBrantel" is answered before the application is asked to end.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace Brantel {

struct ShortcutRowWire {
    QString intent;
    QString phrase;
    QString shortTitle;
    QString systemImage;
};

QDBusArgument& operator<<(QDBusArgument& arg, const ShortcutRowWire& row);
const QDBusArgument& operator>>(const QDBusArgument& arg, ShortcutRowWire& row);

class IntentService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.brantel.app.Intents")
  public:
    static constexpr const char* kServiceName = "com.brantel.app";
    static constexpr const char* kObjectPath = "/com/brantel/app/Intents";
    static constexpr const char* kUnknownIntentError = "com.brantel.app.Intents.UnknownIntent";

    explicit IntentService(QObject* parent = nullptr);

    // Registers the object and claims the name on `bus`; false (with a line on standard error)
    // when either fails. The application runs on without the service.
    bool registerOn(QDBusConnection bus);
    // The application's service on the session bus, made once the status bar exists.
    static void startForApplication();

  public slots:
    QList<Brantel::ShortcutRowWire> List();
    QString Perform(const QString& id);
};

}  // namespace Brantel

Q_DECLARE_METATYPE(Brantel::ShortcutRowWire)
