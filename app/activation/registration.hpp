// Making the loopback share a Time Machine destination: the destination entry with its alias
// record (a classic version-2 alias of a folder on a network volume, written byte by byte), the
// rules that replace every earlier entry for the share, the preferences store it is written to,
// the alias facts read from the mounted share, and Time Machine's password for the share.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/activation/command_runner.hpp"
#include "app/activation/host_tools.hpp"
#include "app/activation/messages.hpp"
#include "base/result.hpp"
#include "platform/destination_registry.hpp"

namespace BrantelActivation {

using Plist = brantel_platform::destination_registry::Plist;

// A property-list date: seconds and microseconds since 1 January 2001.
struct SnapshotDate {
    int32_t seconds = 0;
    int32_t microseconds = 0;
    bool operator==(const SnapshotDate&) const = default;
};

// Time Machine's preferences, as far as destinations go. Errors are sentences.
class DestinationPreferencesStore {
  public:
    struct Error {
        std::string text;
    };
    virtual ~DestinationPreferencesStore() = default;

    // The destination entries (dictionaries); none when there are none. An error when the value
    // is present but is not a list of dictionaries, or cannot be read.
    virtual brantel_engine::Result<std::vector<Plist>, Error> loadDestinations() = 0;
    // Replaces the whole list and writes it through to the preferences file.
    virtual brantel_engine::Result<void, Error> storeDestinations(
        const std::vector<Plist>& entries) = 0;
    // Whether "AutoBackup" has any value at all.
    virtual bool autoBackupIsSet() = 0;
    // Sets "AutoBackup"; a write that fails shows up later, not here.
    virtual void setAutoBackup(bool value) = 0;
};

// The preferences of the domain "com.apple.TimeMachine" in the file the helper settings name.
class TimeMachinePreferencesStore : public DestinationPreferencesStore {
  public:
    static constexpr std::string_view domain = "com.apple.TimeMachine";

    explicit TimeMachinePreferencesStore(std::filesystem::path path = std::string(
                                             brantel_platform::destination_registry::kDefaultPath))
        : path_(std::move(path)) {}

    brantel_engine::Result<std::vector<Plist>, Error> loadDestinations() override;
    brantel_engine::Result<void, Error> storeDestinations(
        const std::vector<Plist>& entries) override;
    bool autoBackupIsSet() override;
    void setAutoBackup(bool value) override;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct TMDestinationRecord {
    std::string destinationID;  // upper-case UUID
    std::string networkURL;
    std::string backupAlias;  // the alias record's bytes
    std::vector<SnapshotDate> snapshotDates;

    // The destination entry: "DestinationID", "NetworkURL", "BackupAlias", "SnapshotDates".
    Plist plist() const;
    bool operator==(const TMDestinationRecord&) const = default;
};

// How an existing destination entry relates to ours.
struct DestinationRow {
    enum class Case : uint8_t { ours, none, foreign };
    Case kind = Case::foreign;
    std::optional<std::string> id;            // ours: the entry's "DestinationID" when text
    std::vector<SnapshotDate> snapshotDates;  // ours: its "SnapshotDates" when a list of dates

    // Ours when its "NetworkURL" equals `url` without regard to letter case, or failing that
    // when its "DestinationID" equals `id` exactly; otherwise foreign.
    static DestinationRow of(const Plist& entry, const std::string& url, const std::string& id);

    struct Next {
        std::string id;
        std::vector<SnapshotDate> snapshotDates;
        std::vector<Plist> kept;  // the foreign entries, in their order
        bool operator==(const Next&) const = default;
    };
    // The identifier to use (the first entry for our URL keeps its own), the snapshot dates to
    // carry over, and the entries that stay.
    static Next next(const std::vector<Plist>& entries, const std::string& url,
                     const std::string& newID);

    bool operator==(const DestinationRow&) const = default;
};

struct TMAlias {
    struct Facts {
        uint32_t fileID = 0;          // low 32 bits of the target folder's inode number
        uint32_t volumeCreation = 0;  // seconds since 1 January 1904
        uint32_t targetCreation = 0;  // seconds since 1 January 1904
        static constexpr Facts zero() { return {}; }
        bool operator==(const Facts&) const = default;
    };

    std::string volumeName;
    std::string server;
    std::string user;
    std::string mountPoint;
    Facts facts;

    // The alias record: 150 fixed bytes, then tagged items; big-endian throughout.
    std::string encoded() const;
    bool operator==(const TMAlias&) const = default;
};

namespace TMAliasFacts {
inline constexpr int64_t kSecondsFrom1904To1970 = 2082844800;
// The folder's inode (low 32 bits) and its birth time (statx) as both creation dates, clamped
// to 32 bits; zero facts when the folder cannot be inspected.
TMAlias::Facts read(const std::filesystem::path& mountPoint);
}  // namespace TMAliasFacts

namespace TMDestinationRegistrar {
enum class Problem : uint8_t { preferencesUnreadable, preferencesUnwritable };
std::string_view text(Problem problem);  // the case name

// The UUID's text in upper case: 36 characters, hyphens at 8, 13, 18 and 23.
using UUID = std::array<uint8_t, 16>;
std::string upperCaseString(const UUID& uuid);
UUID randomUUID();

// Writes the share's destination entry last, replacing every earlier one for the share, and
// switches AutoBackup on when it has no value. Gives the record written.
brantel_engine::Result<TMDestinationRecord, Problem> registerDestination(
    const ActivationRequest& request, const TMAlias::Facts& facts, const UUID& newID,
    DestinationPreferencesStore& store);
}  // namespace TMDestinationRegistrar

namespace BackupPasswordStore {
// Stores Time Machine's password for the share: the internet row of `account` on `server`
// (protocol "smb ") in the System keychain, written through the keychain tool's interactive mode
// (the secret on standard input only). Gives the tool's status (0 stored; -1 not started).
int32_t store(CommandRunner& runner, const HostTools& tools, const std::string& account,
              const std::string& server, const std::string& share, const std::string& secret);
}  // namespace BackupPasswordStore

}  // namespace BrantelActivation
