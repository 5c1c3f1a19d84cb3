// PresenceStore: the two menu-bar presence preferences: whether the tray shows the mark alone or
// the mark with a word ("menubar.presence"), and in which phases the word shows
// ("menubar.readout"). Loaded when made; every assignment saves unless Store::isOverridden().
#pragma once

#include <QString>
#include <array>
#include <optional>
#include <string_view>

#include "app/runtime/observable.hpp"
#include "app/runtime/preferences.hpp"

namespace Brantel {

inline constexpr const char* kPresenceModeKey = "menubar.presence";
inline constexpr const char* kPresenceDetailKey = "menubar.readout";

class PresenceStore {
  public:
    enum class Mode { icon, readout };
    enum class ReadoutDetail { action, always, never };
    static constexpr std::array<Mode, 2> allModes{Mode::icon, Mode::readout};
    static constexpr std::array<ReadoutDetail, 3> allDetails{
        ReadoutDetail::action, ReadoutDetail::always, ReadoutDetail::never};

    static std::string_view rawValue(Mode m);
    static std::string_view rawValue(ReadoutDetail d);
    static std::optional<Mode> modeFromRaw(std::string_view raw);
    static std::optional<ReadoutDetail> detailFromRaw(std::string_view raw);
    static QString title(Mode m);
    static QString title(ReadoutDetail d);

    // A new store over `prefs`, loading both preferences.
    explicit PresenceStore(BrantelRuntime::Preferences& prefs);
    // The one store of the running application, over the user's preferences, or over those
    // named by useForShared() before the store's first use.
    static PresenceStore& shared();
    // Makes the shared store over `prefs` (which must outlive it); no effect once it is made.
    static void useForShared(BrantelRuntime::Preferences& prefs);

    BrantelRuntime::Observable<Mode> mode{Mode::icon};
    BrantelRuntime::Observable<ReadoutDetail> readoutDetail{ReadoutDetail::action};
    void setMode(Mode m);
    void setReadoutDetail(ReadoutDetail d);

  private:
    BrantelRuntime::Preferences& prefs_;
};

}  // namespace Brantel
