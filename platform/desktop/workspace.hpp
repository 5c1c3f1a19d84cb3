// Workspace: open a web address, open the backup settings of the system, bring up a backed-up file
// in the system's backup browser, beep.
#pragma once

#include <QString>
#include <vector>

namespace brantel_platform {

// Where a file is in the backups: the snapshot that holds it and its path inside that snapshot.
struct BackupItem {
    QString snapshot;
    QString path;
    bool operator==(const BackupItem&) const = default;
};

class Workspace {
  public:
    virtual ~Workspace() = default;
    virtual bool openURL(const QString& url) = 0;
    // The system's backup settings; false when they were not opened. A system without them says
    // so to the person.
    virtual bool openBackupSettings() = 0;
    // The system's backup browser, brought up for `item`; false when it was not opened. A system
    // without one shows the person the item's snapshot and path, to copy.
    virtual bool revealBackupItem(const BackupItem& item) = 0;
    virtual void beep() = 0;
};

class FakeWorkspace final : public Workspace {
  public:
    bool openURL(const QString& url) override {
        calls.push_back("open " + url);
        return true;
    }
    bool openBackupSettings() override {
        calls.push_back("backup-settings");
        return true;
    }
    bool revealBackupItem(const BackupItem& item) override {
        calls.push_back("backup-item " + item.snapshot + " " + item.path);
        return true;
    }
    void beep() override { calls.push_back("beep"); }
    std::vector<QString> calls;
};

}  // namespace brantel_platform
