// The machine's platform serial number, as the firmware reports it. On Linux it is the DMI
// product serial; firmware that was never given one fills in a placeholder, which names no
// machine and so counts as unreadable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brantel_platform::serial_number {

inline constexpr std::string_view kDmiSerialPath = "/sys/class/dmi/id/product_serial";

// True for the texts vendors leave in place of a serial ("To Be Filled By O.E.M.", ...).
bool is_placeholder(std::string_view trimmed);

// The serial read from `path` (trimmed, printable ASCII only, not a placeholder), or nothing.
std::optional<std::string> read(std::string_view path = kDmiSerialPath);

}  // namespace brantel_platform::serial_number
