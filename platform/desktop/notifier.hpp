// Notifier: the desktop's user notifications (one category with one action; immediate notices).
#pragma once

#include <QString>
#include <functional>
#include <vector>

namespace brantel_platform {

struct Notice {
    QString identifier;
    QString title;
    QString body;
    QString category;
    bool operator==(const Notice&) const = default;
};

class Notifier {
  public:
    virtual ~Notifier() = default;
    // Asks for permission to post (provisional, with sound); answers through `done`.
    virtual void requestAuthorization(std::function<void(bool granted)> done) = 0;
    // Registers a category and its one action.
    virtual void registerCategory(const QString& category, const QString& action,
                                  const QString& actionTitle) = 0;
    virtual void post(const Notice& notice) = 0;
    // Called with the notice's identifier and the action chosen ("" for a plain click).
    virtual void setActionHandler(std::function<void(QString id, QString action)> handler) = 0;
};

class FakeNotifier final : public Notifier {
  public:
    void requestAuthorization(std::function<void(bool)> done) override {
        ++authorizationRequests;
        done(grant);
    }
    void registerCategory(const QString& category, const QString& action, const QString&) override {
        categories.push_back({category, action});
    }
    void post(const Notice& notice) override { posted.push_back(notice); }
    void setActionHandler(std::function<void(QString, QString)> h) override { handler = h; }

    bool grant = true;
    int authorizationRequests = 0;
    std::vector<std::pair<QString, QString>> categories;
    std::vector<Notice> posted;
    std::function<void(QString, QString)> handler;
};

}  // namespace brantel_platform
