// Time Machine's system-wide destination preferences as this system keeps them: one binary
// property list (the domain "com.apple.TimeMachine") holding the keys "Destinations" and
// "AutoBackup". It holds no secret and is read by the desktop user too, so its folder is 0755
// and the file 0644; every write replaces the whole file durably and atomically. Nothing on this
// system backs up to it: it records what setup registered, and brantel-tmutil lists it.
#pragma once

#include <plist/plist.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace brantel_platform::destination_registry {

inline constexpr std::string_view kDefaultPath =
    "/var/lib/brantel/timemachine/com.apple.TimeMachine.plist";
// Names the file for an unprivileged reader (tests, development); root takes the helper settings.
inline constexpr const char* kPathVariable = "BRANTEL_TM_PREFERENCES";
inline constexpr const char* kDestinationsKey = "Destinations";
inline constexpr const char* kAutoBackupKey = "AutoBackup";
inline constexpr const char* kDestinationIDKey = "DestinationID";
inline constexpr const char* kNetworkURLKey = "NetworkURL";

// One owned property-list node (a deep copy on copy); compares by value.
class Plist {
  public:
    Plist() = default;
    explicit Plist(plist_t node) : node_(node) {}  // takes ownership
    Plist(const Plist& other) : node_(other.node_ ? plist_copy(other.node_) : nullptr) {}
    Plist(Plist&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
    Plist& operator=(Plist other) noexcept {
        std::swap(node_, other.node_);
        return *this;
    }
    ~Plist() {
        if (node_) plist_free(node_);
    }

    static Plist dict() { return Plist(plist_new_dict()); }
    plist_t get() const { return node_; }
    plist_t release() {
        plist_t n = node_;
        node_ = nullptr;
        return n;
    }
    explicit operator bool() const { return node_ != nullptr; }
    bool isDict() const { return node_ && plist_get_node_type(node_) == PLIST_DICT; }

    // The item under `key` of a dictionary (borrowed), or null.
    plist_t item(const char* key) const {
        return isDict() ? plist_dict_get_item(node_, key) : nullptr;
    }
    // The text under `key` of a dictionary, when it is text.
    bool text(const char* key, std::string& out) const;

    bool operator==(const Plist& other) const;

  private:
    plist_t node_ = nullptr;
};

struct Error {
    std::string text;
};

// The domain's dictionary: an empty one when the file is missing; an error when it cannot be
// read or holds anything but a property-list dictionary.
brantel_engine::Result<Plist, Error> load(const std::filesystem::path& path);

// Replaces the file with `dictionary` as a binary property list (folder made 0755 when missing,
// file 0644), durably: a reader sees the old file or the new one.
brantel_engine::Result<void, Error> save(const std::filesystem::path& path,
                                         const Plist& dictionary);

// One destination entry as the listing shows it (fields empty when the entry lacks them).
struct Listed {
    std::string id;
    std::string url;
    bool operator==(const Listed&) const = default;
};

// The entries of "Destinations" (entries that are not dictionaries are skipped); an error when
// the file cannot be read or "Destinations" is not a list.
brantel_engine::Result<std::vector<Listed>, Error> list(const std::filesystem::path& path);

// The listing as brantel-tmutil prints it: one block per entry with the lines "ID : ",
// "Kind : Network" and "URL : ", blocks separated by a line of equals signs.
std::string listing(const std::vector<Listed>& entries);

}  // namespace brantel_platform::destination_registry
