// The production desktop ports: the workspace (the default browser through the desktop's URL
// handler, the file manager showing a file, the system beep; the backup settings of another system have no equivalent here and
// are only recorded) and modal alerts as message boxes whose texts are always plain text.
#pragma once

#include <QIcon>

#include "platform/desktop/alerts.hpp"
#include "platform/desktop/workspace.hpp"

namespace brantel_platform {

class DesktopWorkspace final : public Workspace {
  public:
    bool openURL(const QString& url) override;
    // No backup settings to open on this desktop: the request is counted and answered false.
    bool openBackupSettings() override;
    // org.freedesktop.FileManager1.ShowItems on the session bus; without that service, the
    // containing folder opened with the desktop's opener.
    bool revealFile(const QString& path) override;
    void beep() override;
    int backupSettingsRequests = 0;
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
