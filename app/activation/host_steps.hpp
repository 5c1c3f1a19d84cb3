// The pure, reusable pieces of the host steps before the loopback share is mounted and
// registered: the server markers (Boolean true entries for the loopback server and this
// machine's host name in a property-list dictionary, merged without touching other entries, an
// unreadable file quarantined), the classification of that file, and the fixed command lines of
// the host steps with the share's SMB address and the test whether Time Machine's destination
// listing names the share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/activation/command_spec.hpp"
#include "app/activation/host_tools.hpp"
#include "app/activation/messages.hpp"
#include "base/result.hpp"

namespace BrantelActivation {

namespace ServerMarkers {

inline constexpr std::string_view loopbackKey = "127.0.0.1";
inline constexpr std::string_view quarantineSuffix = ".unreadable";

struct Merge {
    std::optional<std::string> data;  // the property list to write; none when nothing changes
    std::vector<std::string> added;   // the keys the merge set, in the order asked for
    bool operator==(const Merge&) const = default;
};

enum class MergeError : uint8_t {
    notADictionary,  // a property list, but not a dictionary
    unreadable,      // not a property list, or the result cannot be serialised
};
std::string_view text(MergeError error);

// What went wrong in apply: a file-system step with its error, or the merge itself.
struct ApplyError {
    std::string text;
};

// The marker keys: "127.0.0.1", then a host-name-like local name (1 to 63 ASCII letters, digits
// or hyphens) and its lower-case form when they differ.
std::vector<std::string> keys(const std::optional<std::string>& localHostName);

// Sets every key to Boolean true in the dictionary `existing` holds (none: an empty one), in the
// format it was stored in (binary for a new one). Pure.
brantel_engine::Result<Merge, MergeError> merge(const std::optional<std::string>& existing,
                                                const std::vector<std::string>& keys);

// Merges the keys into the file at `path` (its folder made 0700 when missing) and gives the keys
// it added. A file that is not a readable dictionary is moved aside to `path` + ".unreadable"
// (replacing an earlier copy) and a fresh one written. The file keeps its mode (a new one gets
// 0600) and is replaced atomically; no step follows a symbolic link.
brantel_engine::Result<std::vector<std::string>, ApplyError> apply(
    const std::filesystem::path& path, const std::vector<std::string>& keys);

// Whether the file holds every key as true; a missing or unreadable file gives false.
bool isComplete(const std::filesystem::path& path, const std::vector<std::string>& keys);

}  // namespace ServerMarkers

// One value of the markers dictionary, as far as the activation cares.
enum class MarkerValue : uint8_t { booleanTrue, booleanFalse, other };
using MarkerDictionary = std::map<std::string, MarkerValue>;

// The dictionary a property list holds, or none when it is not a property-list dictionary.
std::optional<MarkerDictionary> readMarkerDictionary(std::string_view bytes);

// The classification of the server-markers file, made anew on every read.
struct MarkersState {
    enum Value : uint8_t { present, absent, quarantined };
    enum class KeyState : uint8_t { absent, present };

    // The only event: the file's content was read (none when reading it failed).
    struct Event {
        std::optional<std::string> content;
        static Event read(std::optional<std::string> content) { return {std::move(content)}; }
    };

    Value value = absent;

    MarkersState(Value v = absent) : value(v) {}

    // No content is absent, a property-list dictionary present, anything else quarantined.
    static MarkersState next(MarkersState state, const Event& event);
    // present exactly when the dictionary holds Boolean true under `key`.
    static KeyState keyState(const std::optional<MarkerDictionary>& dictionary,
                             std::string_view key);

    bool operator==(const MarkersState&) const = default;
};

namespace HostCommands {

inline constexpr std::string_view netAuthAgent = "NetAuthSysAgent";

CommandSpec unmount(const std::string& mountPoint, bool force,
                    const HostTools& tools = HostTools{});
CommandSpec destinationInfo(const HostTools& tools = HostTools{});
CommandSpec restartNetAuth(const HostTools& tools = HostTools{});

// "smb://USER@127.0.0.1[:PORT]/SHARE", the port written only when it is not 445.
std::string destinationURL(const ActivationRequest& request);

// Whether a line of the destination listing, in lower case, holds "smb://" and "127.0.0.1" and
// ends with "/" and the request's share (any user, any port, any letter case).
bool destinationInfoLists(std::string_view output, const ActivationRequest& request);

}  // namespace HostCommands

}  // namespace BrantelActivation
