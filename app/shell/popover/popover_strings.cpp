/*
 * Holds the English texts of the popover, the welcome window and the status window, and formats
 * dates for display. Texts are looked up by key in one constant table, with or without values for
 * their placeholders. Relative dates come from ICU and short dates from Qt, and both follow the
 * application's default QLocale.
 */
#include "app/shell/popover/popover_strings.hpp"
#include "app/shell/string_catalogue.hpp"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <QLocale>
#include <array>
#include <cmath>
#include <memory>

#include "app/runtime/strings.hpp"

namespace Brantel {
namespace {

// The count must match the entries: a smaller one does not compile, and a larger one leaves blank
// entries at the end. Placeholders are numbered from zero, so "popover.shortcut" with the value Q
// reads "Ctrl+Q".
constexpr std::array<BrantelKit::Strings::Entry, 30> kPopoverTable{{
    // The running screen.
    {"popover.time-machine-is-writing-this", "Time Machine is writing this hour's snapshot"},
    {"popover.durable-in-provider", "{0} durable in {1}"},
    {"popover.tryagain", "Try again"},
    {"popover.pick-a-bucket-and-brantel",
     "Pick a bucket, and Brantel hands the rest to Time Machine."},
    {"popover.previous-backup-history-found", "Previous backup history found"},
    {"popover.candidate-used-lastwrite", "{0} · last backup {1}"},
    {"popover.lastwrite-unknown", "unknown"},
    {"popover.storage-value", "{0} · {1}"},
    // The popover menu: most rows keyed by their own English.
    {"Install Update and Restart", "Install Update and Restart"},
    {"Ask Vesk…", "Ask Vesk…"},
    {"Check for Updates…", "Check for Updates…"},
    {"Open Time Machine Settings…", "Open Time Machine Settings…"},
    {"Change Storage…", "Change Storage…"},
    {"popover.open-brantel", "Open Brantel…"},
    {"popover.open-destinations", "Destinations…"},
    {"popover.open-durability", "Durability…"},
    {"Quit Brantel", "Quit Brantel"},
    {"popover.shortcut", "Ctrl+{0}"},
    // The adoption sheet's stand-in page.
    {"popover.sheet-close", "Close"},
    // The welcome window.
    {"welcome.title", "Welcome to Brantel"},
    {"welcome.step0.headline", "Your backups will live in your own storage."},
    {"welcome.step0.body",
     "Brantel keeps Time Machine's snapshots in a bucket you own on a storage provider. Your copy "
     "stays yours: Brantel removes only what Time Machine itself removes."},
    {"welcome.step1.headline", "One step, then backups start."},
    {"welcome.step1.body",
     "Brantel adds a small helper that connects Time Machine to your storage. macOS asks for an "
     "administrator password once. After that, backups happen on Time Machine's own schedule."},
    {"welcome.step2.headline", "Pick your storage when you're ready."},
    {"welcome.step2.body",
     "Click the Brantel mark in the menu bar and choose where your backups live."},
    {"welcome.back", "Back"},
    {"welcome.continue", "Continue"},
    {"welcome.choose-storage", "Choose storage"},
    // The floating status window.
    {"status-window.title", "Brantel"},
}};

}  // namespace

BrantelKit::Strings::Table popoverStringTable() { return kPopoverTable; }

QString popoverText(std::string_view key) {
    return BrantelRuntime::localized(kPopoverTable, key);
}

QString popoverText(std::string_view key, std::initializer_list<std::string_view> values) {
    return BrantelRuntime::formatted(kPopoverTable, key, values);
}

// Picks one unit for the distance and lets ICU word it. The difference is negative for the past:
// 90 minutes ago is -5400 seconds, which fills an hour but not a day, so the offset is -1 hour.
QString relativeDate(std::chrono::sys_seconds then, std::chrono::sys_seconds now) {
    const double d = static_cast<double>((then - now).count());
    const double a = std::fabs(d);
    struct Step {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // The widest unit the distance fills at least once.
    static constexpr std::array<Step, 7> kSteps{{{365.0 * 86400, UDAT_REL_UNIT_YEAR},
                                                 {30.0 * 86400, UDAT_REL_UNIT_MONTH},
                                                 {7.0 * 86400, UDAT_REL_UNIT_WEEK},
                                                 {86400, UDAT_REL_UNIT_DAY},
                                                 {3600, UDAT_REL_UNIT_HOUR},
                                                 {60, UDAT_REL_UNIT_MINUTE},
                                                 {1, UDAT_REL_UNIT_SECOND}}};
    // Seconds are the fallback for a distance of zero, which fills no unit. The search stops at
    // the first match, so the steps must run from widest to narrowest. Months count as 30 days and
    // years as 365, so 364 days come out as 12 months and 365 as one year.
    Step step = kSteps.back();
    for (const Step& s : kSteps)
        if (a >= s.seconds) {
            step = s;
            break;
        }
    // Truncation drops the unfinished part towards zero in both directions: -1.5 hours becomes -1
    // and 1.5 becomes 1, where rounding down would turn -1.5 into -2.
    const double offset = std::trunc(d / step.seconds);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(QLocale().name().toUtf8().constData());
    // The null number format leaves ICU to create the locale's own.
    icu::RelativeDateTimeFormatter formatter(locale, nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    // ICU reports errors through status rather than by throwing, so it is checked after
    // construction and again after formatting. Either failure gives an empty string.
    if (U_FAILURE(status)) return QString();
    icu::UnicodeString out;
    formatter.format(offset, step.unit, out, status);
    if (U_FAILURE(status)) return QString();
    std::string utf8;
    out.toUTF8String(utf8);
    return QString::fromStdString(utf8);
}

QString relativeDate(std::chrono::sys_seconds then) {
    // The system clock is finer than a second and does not convert to sys_seconds implicitly, so
    // the time is rounded down to a whole second.
    return relativeDate(then,
                        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

QString shortDateTime(int64_t unixSeconds) {
    // The date and time are shown in the local time zone, which fromSecsSinceEpoch uses by
    // default.
    return QLocale().toString(QDateTime::fromSecsSinceEpoch(unixSeconds), QLocale::ShortFormat);
}

}  // namespace Brantel
