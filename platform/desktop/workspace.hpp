// Workspace: open a web address, open the backup settings of the system, reveal a file in the
// file manager, beep.
#pragma once

#include <QString>
#include <vector>

namespace brantel_platform {

class Workspace {
  public:
    virtual ~Workspace() = default;
    virtual bool openURL(const QString& url) = 0;
    virtual bool openBackupSettings() = 0;
    // Shows the file manager with the file at `path` selected; false (and nothing opened) when
    // there is no such file.
    virtual bool revealFile(const QString& path) = 0;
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
    bool revealFile(const QString& path) override {
        calls.push_back("reveal " + path);
        return true;
    }
    void beep() override { calls.push_back("beep"); }
    std::vector<QString> calls;
};

}  // namespace brantel_platform
