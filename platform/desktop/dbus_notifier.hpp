// The desktop notification service (org.freedesktop.Notifications on the session bus) as the
// application's notifier. The protocol has no categories: the category's one action is kept here
// and sent with every notice of that category. One notice at a time: each posting replaces the
// previous one (a posting made before the previous one's id has come back is sent once it has).
// Permission is "the service answers": Linux has no per-application authorisation.
#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <optional>

#include "platform/desktop/notifier.hpp"

namespace brantel_platform {

class DBusNotifier final : public QObject, public Notifier {
    Q_OBJECT
  public:
    explicit DBusNotifier(QObject* parent = nullptr);

    void requestAuthorization(std::function<void(bool granted)> done) override;
    void registerCategory(const QString& category, const QString& action,
                          const QString& actionTitle) override;
    void post(const Notice& notice) override;
    void setActionHandler(std::function<void(QString id, QString action)> handler) override;

    // The service's id of the notice shown now (0: none posted yet).
    uint currentId() const { return currentId_; }

  private slots:
    void onActionInvoked(uint id, const QString& action);

  private:
    void send(const Notice& notice);

    struct Action {
        QString identifier;
        QString title;
    };
    std::map<QString, Action> categories_;
    std::map<uint, QString> identifiers_;  // service id -> notice identifier
    uint currentId_ = 0;
    bool sending_ = false;           // a Notify call awaits its reply
    std::optional<Notice> waiting_;  // the notice to send once it has come
    std::function<void(QString, QString)> handler_;
    bool subscribed_ = false;
};

}  // namespace brantel_platform
