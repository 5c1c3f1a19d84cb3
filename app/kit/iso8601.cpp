/*
 * Converts between date-and-time text and whole seconds since the epoch, in both directions. parse
 * reads fixed character positions through digits, checks separators and ranges, and only then does
 * calendar arithmetic, so a malformed value ends as nullopt rather than a wrong instant. format
 * goes the other way by splitting an instant into a day and the time within it.
 */
#include "app/kit/iso8601.hpp"

#include <cstdio>

namespace BrantelKit::Iso8601 {
namespace {

// `n` decimal digits at `at`, or nothing.
std::optional<int> digits(std::string_view s, size_t at, size_t n) {
    // The length check comes first, so the loop below never indexes past the end of the text.
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

std::optional<Instant> parse(std::string_view s) {
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SS is 19 characters, then Z or +HH:MM / -HH:MM.
    if (s.size() < 20) return std::nullopt;
    auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    const year_month_day date{std::chrono::year{*year}, std::chrono::month{unsigned(*month)},
                              std::chrono::day{unsigned(*day)}};
    // ok() refuses dates such as 30 February, which the digit checks let through; sys_days needs a
    // valid date to give the right day.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    int offset_minutes = 0;
    const std::string_view zone = s.substr(19);
    if (zone == "Z") {
        offset_minutes = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        // The sign covers hours and minutes together: "-05:30" gives -330.
        offset_minutes = (*oh * 60 + *om) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const sys_seconds local = sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second};
    // Local time is ahead of UTC for a positive offset, so the offset is subtracted:
    // 12:34:56+02:00 becomes 10:34:56Z.
    return local - minutes{offset_minutes};
}

std::string format(Instant instant) {
    using namespace std::chrono;
    // floor rounds towards the past, so the remainder is not negative even before 1970: second -1
    // falls on 1969-12-31 at 23:59:59.
    const sys_days day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{instant - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()));
    return buf;
}

}  // namespace BrantelKit::Iso8601
