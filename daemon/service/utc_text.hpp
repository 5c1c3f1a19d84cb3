// The daemon's one way of writing an instant for people and documents.
#pragma once

#include <cstdint>
#include <string>

namespace brantel_daemon {

// Unix seconds as "YYYY-MM-DDTHH:MM:SSZ" (proleptic Gregorian, UTC; the year at least 4 digits).
std::string utc_text(std::uint64_t unix_seconds);

}  // namespace brantel_daemon
