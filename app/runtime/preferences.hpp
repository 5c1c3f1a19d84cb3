// The user's preferences: plain values under dotted keys in one INI file in the user's XDG config
// folder ("Brantel/Brantel.ini"). Reads are typed the way the application needs them; every
// writer of the application tests Store::isOverridden() first and writes nothing while it holds.
#pragma once

#include <QString>
#include <memory>
#include <optional>

class QSettings;

namespace BrantelRuntime {

class Preferences {
  public:
    // The preferences kept in the INI file at `path` (tests give each run a file of its own).
    explicit Preferences(const QString& path);
    ~Preferences();
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    // The process's preferences, in the user's XDG config folder.
    static Preferences& standard();
    static QString standardPath();

    QString path() const;
    // The stored text, or nothing when the key is missing.
    std::optional<QString> string(const QString& key) const;
    // Only the stored texts "true" and "false" count; anything else reads as missing.
    std::optional<bool> boolean(const QString& key) const;

    // Writes at once (the file is updated before the call returns).
    void setString(const QString& key, const QString& value);
    void setBoolean(const QString& key, bool value);
    void remove(const QString& key);

  private:
    std::unique_ptr<QSettings> settings_;
};

// Runs against a scratch state folder (tests, screenshots, tools) write no preferences.
namespace Store {
// APP_STORE is set to a non-empty value.
bool isOverridden();
}  // namespace Store

}  // namespace BrantelRuntime
