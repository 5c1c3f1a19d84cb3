/*
 * Mirrors the portal's settings in members that the getters return without waiting. The
 * constructor subscribes to changes and then sends one asynchronous ReadAll; the reply and the
 * later signals both go through take, which converts a raw value, stores it and tells whether it
 * differed. A reply emits changed at most once, however many values moved. The process-wide object
 * is chosen at the first request and kept from then on.
 */
#include "platform/desktop/portal_desktop_settings.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>

namespace brantel_platform {
namespace {

constexpr auto kService = "org.freedesktop.portal.Desktop";
constexpr auto kPath = "/org/freedesktop/portal/desktop";
constexpr auto kInterface = "org.freedesktop.portal.Settings";
constexpr auto kAppearance = "org.freedesktop.appearance";
constexpr auto kA11y = "org.gnome.desktop.a11y.interface";
constexpr auto kInterfaceNs = "org.gnome.desktop.interface";

using SettingsMap = QMap<QString, QVariantMap>;

// A portal value may arrive wrapped in one or more variants.
QVariant unwrap(QVariant v) {
    // A value wrapped twice takes two rounds; the exact type test ends the loop at the first plain
    // value.
    while (v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    return v;
}

// "accent-color" is (ddd) in 0..1; a component outside that range means "no accent".
std::optional<QColor> accentFrom(const QVariant& v) {
    // Qt leaves a structure it has no registered type for as a QDBusArgument. The empty variant
    // passed for a missing key also ends here, as no accent.
    if (v.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
    const auto arg = v.value<QDBusArgument>();
    if (arg.currentType() != QDBusArgument::StructureType) return std::nullopt;
    double rgb[3] = {-1, -1, -1};
    arg.beginStructure();
    for (double& c : rgb) {
        if (arg.atEnd()) return std::nullopt;
        arg >> c;
    }
    arg.endStructure();
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    for (double c : rgb)
        if (!(c >= 0.0 && c <= 1.0)) return std::nullopt;
    return QColor::fromRgbF(float(rgb[0]), float(rgb[1]), float(rgb[2]));
}

DesktopSettings* installed = nullptr;

}  // namespace

PortalDesktopSettings::PortalDesktopSettings(QObject* parent) : DesktopSettings(parent) {
    // The slot's parameter types are looked up by name when the signal is connected.
    qRegisterMetaType<QDBusVariant>();
    qDBusRegisterMetaType<QVariantMap>();
    qDBusRegisterMetaType<SettingsMap>();
    // Without a session bus there is no portal.
    if (!sessionBusKnown()) {
        settled_ = true;
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        settled_ = true;
        return;
    }
    // Subscribed before the read is sent, so a change made between the two is not missed.
    bus.connect(kService, kPath, kInterface, "SettingChanged", this,
                SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "ReadAll");
    call << QStringList{kAppearance, kA11y, kInterfaceNs};
    // After 5000 ms without an answer the reply becomes an error: the values stay as they are, but
    // the object still settles.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<SettingsMap> reply = *w;
        bool differs = false;
        if (!reply.isError()) {
            const SettingsMap all = reply.value();
            // A portal without an accent key means the desktop offers none.
            if (!all.value(kAppearance).contains("accent-color"))
                differs |= take(kAppearance, "accent-color", {});
            // The |= evaluates take for each pair; a short-circuiting || would skip storing the
            // values after the first that differed.
            for (auto ns = all.begin(); ns != all.end(); ++ns)
                for (auto kv = ns.value().begin(); kv != ns.value().end(); ++kv)
                    differs |= take(ns.key(), kv.key(), kv.value());
        }
        // Set after all values are stored, so slots of either signal see the complete first
        // answer.
        settled_ = true;
        emit settledChanged();
        if (differs) emit changed();
    });
}

void PortalDesktopSettings::onSettingChanged(const QString& ns, const QString& key,
                                             const QDBusVariant& value) {
    if (take(ns, key, value.variant())) emit changed();
}

bool PortalDesktopSettings::take(const QString& ns, const QString& key, const QVariant& raw) {
    const QVariant v = unwrap(raw);
    if (ns == kAppearance && key == "color-scheme") {
        // Any other code, and a value that does not convert (toUInt gives 0), counts as no
        // preference.
        const uint code = v.toUInt();
        const ColorScheme s = code == 1   ? ColorScheme::dark
                              : code == 2 ? ColorScheme::light
                                          : ColorScheme::noPreference;
        if (s == scheme_) return false;
        scheme_ = s;
        return true;
    }
    if (ns == kAppearance && key == "accent-color") {
        const auto a = accentFrom(v);
        if (a == accent_) return false;
        accent_ = a;
        return true;
    }
    if (ns == kA11y && key == "high-contrast") {
        const bool hc = v.toBool();
        if (hc == highContrast_) return false;
        highContrast_ = hc;
        return true;
    }
    if (ns == kInterfaceNs && key == "enable-animations") {
        // An invalid variant would convert to false and switch animations off, so it is read as
        // the default, on.
        const bool on = v.isValid() ? v.toBool() : true;
        if (on == animations_) return false;
        animations_ = on;
        return true;
    }
    // Other keys in the namespaces read are ignored and cause no changed signal.
    return false;
}

DesktopSettings& processDesktopSettings() {
    // Initialised once, so a later install has no effect. The portal object has no parent and is
    // never deleted.
    static DesktopSettings* settings = installed ? installed : new PortalDesktopSettings;
    return *settings;
}

void installProcessDesktopSettings(DesktopSettings* settings) {
    installed = settings;
}

bool sessionBusKnown() {
    // Without the empty check, an unset variable would make the test look for /bus at the root of
    // the file system.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS") ||
           (!runtime.isEmpty() && QFileInfo::exists(runtime + "/bus"));
}

}  // namespace brantel_platform
