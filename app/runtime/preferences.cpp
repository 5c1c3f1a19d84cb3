/*
 * Keeps preferences as text in an INI file through one QSettings per object. Booleans pass through
 * the string methods as words, and each write or removal ends in a sync. The write methods do not
 * consult Store::isOverridden, so callers test it beforehand.
 */
#include "app/runtime/preferences.hpp"

#include <QSettings>
#include <QStandardPaths>
#include <cstdlib>

namespace BrantelRuntime {

Preferences::Preferences(const QString& path)
    : settings_(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

Preferences::~Preferences() = default;

QString Preferences::standardPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           "/Brantel/Brantel.ini";
}

Preferences& Preferences::standard() {
    // Built on the first call, with the path found then; later calls return the same object.
    static Preferences prefs(standardPath());
    return prefs;
}

QString Preferences::path() const {
    return settings_->fileName();
}

std::optional<QString> Preferences::string(const QString& key) const {
    const QVariant v = settings_->value(key);
    if (!v.isValid()) return std::nullopt;
    return v.toString();
}

std::optional<bool> Preferences::boolean(const QString& key) const {
    const auto text = string(key);
    // An empty optional equals neither text, so a missing key ends at nullopt, as does "1" or
    // "True".
    if (text == QStringLiteral("true")) return true;
    if (text == QStringLiteral("false")) return false;
    return std::nullopt;
}

void Preferences::setString(const QString& key, const QString& value) {
    settings_->setValue(key, value);
    settings_->sync();
}

void Preferences::setBoolean(const QString& key, bool value) {
    setString(key, value ? QStringLiteral("true") : QStringLiteral("false"));
}

void Preferences::remove(const QString& key) {
    settings_->remove(key);
    settings_->sync();
}

namespace Store {
bool isOverridden() {
    const char* v = std::getenv("APP_STORE");
    return v != nullptr && *v != '\0';
}
}  // namespace Store

}  // namespace BrantelRuntime
