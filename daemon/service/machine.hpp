// Machine identity: the name of this machine wherever the daemon keeps per-machine data (the
// share's folder under "volumes", the bucket key prefix "tm/" + identity, the adoption records).
// It must survive restarts and reinstalls, so it comes from the platform serial number; only when
// there is none does a random identifier, stored once in the data root, stand in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brantel_daemon::machine {

inline constexpr std::string_view kMachineIdFile = "machine-id";
inline constexpr std::string_view kNoEntropyWarning =
    "brantel: system RNG unavailable; using a per-run identity for this Mac";

// The 16 lower-case hexadecimal characters of the first 8 bytes of SHA-256(bytes).
std::string hash(std::string_view bytes);

// The serial number in the output of the macOS registry tool ("ioreg -l"), or nothing.
std::optional<std::string> serial_from_ioreg(std::string_view text);

// The platform serial number (the DMI product serial on Linux), or nothing.
std::optional<std::string> platform_serial();

// The RFC 4122 version-4 text of 16 random bytes (8-4-4-4-12, lower case).
std::string uuid_text(std::span<const std::uint8_t, 16> bytes);

// Where the derivation gets its inputs; tests replace them.
struct Sources {
    std::function<std::optional<std::string>()> serial = platform_serial;
    // Fills the bytes from the system's entropy source; false when none can be had.
    std::function<bool(std::span<std::uint8_t>)> entropy;
};
Sources system_sources();

// The identity for `folder` (the data root), using "machine-id" there as the fallback.
std::string machine_id_in(const std::filesystem::path& folder);
std::string machine_id_in(const std::filesystem::path& folder, const Sources& sources);
// The identity for the daemon's data root.
std::string machine_id();

}  // namespace brantel_daemon::machine
