/*
 * Turns a count of seconds into calendar text with integer arithmetic alone, using no time zone
 * data and no shared state.
 */
#include "daemon/service/utc_text.hpp"

#include <fmt/format.h>

namespace brantel_daemon {

std::string utc_text(std::uint64_t unix_seconds) {
    // Civil date from days since 1970-01-01 (proleptic Gregorian), after H. Hinnant.
    const std::uint64_t days = unix_seconds / 86400;
    const std::uint64_t secs = unix_seconds % 86400;
    // Counting from 0000-03-01 puts the leap day last in its year. For 951782400 seconds, days is
    // 11016, era 4, doe 146096, yoe 399 and doy 365, giving 2000-02-29.
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - era * 146097;
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::uint64_t year = yoe + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, secs / 3600,
                       secs % 3600 / 60, secs % 60);
}

}  // namespace brantel_daemon
