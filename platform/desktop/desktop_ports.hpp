// The production desktop ports: the workspace (the default browser through the desktop's URL
// handler, the system beep; the backup settings and backup browser
// of another system have no equivalent here, so the workspace answers those with an alert of its
// own) and modal alerts as message boxes whose texts are always plain text.
#pragma once

#include <QIcon>

#include "platform/desktop/alerts.hpp"
#include "platform/desktop/pasteboard.hpp"
#include "platform/desktop/workspace.hpp"

namespace brantel_platform {

class DesktopWorkspace final : public Workspace {
  public:
    // What the workspace says where this system has nothing to open, in the application's
    // language. `backupItemWhere` holds %1 for the snapshot and %2 for the path.
    struct Answers {
        QString noBackupSettings;
        QString noBackupBrowser;
        QString backupItemWhere;
        QString copy;
        QString done;
    };
    DesktopWorkspace(Alerts& alerts, Pasteboard& pasteboard, Answers answers);

    bool openURL(const QString& url) override;
    // No backup settings to open on this desktop: an alert says so, and the answer is false.
    bool openBackupSettings() override;
    // No backup browser on this desktop: an alert shows the snapshot and the path as selectable
    // text, with a button that copies them; the answer is false.
    bool revealBackupItem(const BackupItem& item) override;
    void beep() override;

  private:
    Alerts& alerts_;
    Pasteboard& pasteboard_;
    Answers answers_;
};

class MessageBoxAlerts final : public Alerts {
  public:
    // The alerts' icon; without one, the application's window icon.
    explicit MessageBoxAlerts(QIcon icon = {}) : icon_(std::move(icon)) {}
    // A window-modal message box; the first button is the default one. Answers when closed.
    void ask(const Question& question, std::function<void(int button)> answer) override;

  private:
    QIcon icon_;
};

}  // namespace brantel_platform
