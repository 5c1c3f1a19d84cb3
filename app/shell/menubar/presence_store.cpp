/*
 * Translates the two presence choices to and from their stored strings and keeps the current
 * values observable. Construction reads the preferences straight into the observables, while later
 * changes go through the setters, which also write them back. Code that wants other preferences
 * behind the shared store must name them before anything calls shared().
 */
#include "app/shell/menubar/presence_store.hpp"

#include "app/shell/strings.hpp"

namespace Brantel {

// These strings are the stored format: the constructor compares against the same literals, so a
// change here must be made there too.
std::string_view PresenceStore::rawValue(Mode m) {
    return m == Mode::readout ? "readout" : "icon";
}

std::string_view PresenceStore::rawValue(ReadoutDetail d) {
    switch (d) {
        case ReadoutDetail::always:
            return "always";
        case ReadoutDetail::never:
            return "never";
        case ReadoutDetail::action:
            break;
    }
    return "action";
}

std::optional<PresenceStore::Mode> PresenceStore::modeFromRaw(std::string_view raw) {
    // Searching with rawValue() keeps both directions in step. The match is exact, so "Readout" or
    // an empty string gives no mode.
    for (auto m : allModes)
        if (rawValue(m) == raw) return m;
    return std::nullopt;
}

std::optional<PresenceStore::ReadoutDetail> PresenceStore::detailFromRaw(std::string_view raw) {
    for (auto d : allDetails)
        if (rawValue(d) == raw) return d;
    return std::nullopt;
}

QString PresenceStore::title(Mode m) {
    return text(m == Mode::readout ? "presence.mode.readout" : "presence.mode.icon");
}

QString PresenceStore::title(ReadoutDetail d) {
    switch (d) {
        case ReadoutDetail::always:
            return text("presence.detail.always");
        case ReadoutDetail::never:
            return text("presence.detail.never");
        case ReadoutDetail::action:
            break;
    }
    return text("presence.detail.action");
}

PresenceStore::PresenceStore(BrantelRuntime::Preferences& prefs) : prefs_(prefs) {
    // Only the exact raw values count; anything else keeps the default and stays stored.
    if (auto s = prefs_.string(kPresenceModeKey); s && *s == QStringLiteral("readout"))
        mode.set(Mode::readout);
    // No branch for "action" is needed, since the member initialiser already holds it.
    if (auto s = prefs_.string(kPresenceDetailKey)) {
        if (*s == QStringLiteral("always")) readoutDetail.set(ReadoutDetail::always);
        if (*s == QStringLiteral("never")) readoutDetail.set(ReadoutDetail::never);
    }
}

namespace {
BrantelRuntime::Preferences* sharedPreferences = nullptr;
}  // namespace

PresenceStore& PresenceStore::shared() {
    // The initialiser runs once, on the first call, and that is when the preferences are chosen
    // and loaded.
    static PresenceStore store(sharedPreferences != nullptr
                                   ? *sharedPreferences
                                   : BrantelRuntime::Preferences::standard());
    return store;
}

void PresenceStore::useForShared(BrantelRuntime::Preferences& prefs) {
    // Only the address is kept, with no copy made.
    sharedPreferences = &prefs;
}

void PresenceStore::setMode(Mode m) {
    // The value in memory changes even when the store is overridden; only the saving is skipped.
    // Passing data() alone works because rawValue() returns views of null-terminated literals.
    mode.set(m);
    if (!BrantelRuntime::Store::isOverridden())
        prefs_.setString(kPresenceModeKey, QString::fromUtf8(rawValue(m).data()));
}

void PresenceStore::setReadoutDetail(ReadoutDetail d) {
    readoutDetail.set(d);
    if (!BrantelRuntime::Store::isOverridden())
        prefs_.setString(kPresenceDetailKey, QString::fromUtf8(rawValue(d).data()));
}

}  // namespace Brantel
