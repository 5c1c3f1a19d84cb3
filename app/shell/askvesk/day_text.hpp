// The day of an instant as the assistant shows it beside a file or a snapshot: the user's locale
// and time zone, abbreviated month, day and year, no time of day ("May 1, 2024" in American
// English). One formatter, made on first use, serves every citation and tool line.
#pragma once

#include <cstdint>
#include <string>

namespace Brantel {

// `seconds` since 1970-01-01 00:00 UTC.
std::string dayText(int64_t seconds);

}  // namespace Brantel
