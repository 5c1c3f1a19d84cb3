// Our keychain tool: a stand-in for the macOS `security` program with the same arguments, exit
// statuses and interactive mode for the commands the system uses. Rows live in root-only files
// (folder 0700, files 0600), one file per keychain, in a fixed folder. A secret is taken from a
// command line only for compatibility; our own callers always use the interactive mode, where it
// arrives on standard input, and the tool never echoes what it reads.
//
// Keychains: a keychain argument is a path whose final component names the keychain file
// ("/Library/Keychains/System.keychain" is "System.keychain"). Without one, the search list and
// the default keychain are the System keychain, as for root on macOS.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace brantel_platform::keychain_tool {

// Where the installer puts the tool, and where it keeps its rows.
inline constexpr std::string_view kDefaultToolPath = "/usr/local/libexec/brantel/security";
inline constexpr std::string_view kDefaultStoreDir = "/var/lib/brantel/keychain";
// Overrides the store folder (tests, development).
inline constexpr const char* kStoreDirVariable = "BRANTEL_KEYCHAIN_DIR";
inline constexpr std::string_view kSystemKeychain = "System.keychain";

// Exit statuses, as the macOS tool gives them (the low byte of the OSStatus).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitItemNotFound = 44;    // errSecItemNotFound
inline constexpr int kExitDuplicateItem = 45;   // errSecDuplicateItem
inline constexpr int kExitNoSuchKeychain = 50;  // errSecNoSuchKeychain

enum class RowClass { Generic, Internet };

struct Row {
    RowClass cls = RowClass::Generic;
    std::string service;  // generic: service; internet: server
    std::string account;
    std::string protocol;  // internet only (four-character code such as "smb ")
    std::string password;
    bool operator==(const Row&) const = default;
};

enum class Verb {
    FindGeneric,
    AddGeneric,
    DeleteGeneric,
    FindInternet,
    AddInternet,
    DeleteInternet
};

struct Command {
    Verb verb;
    std::optional<std::string> account;
    std::optional<std::string> service;   // -s (service, or server for internet rows)
    std::optional<std::string> protocol;  // -r
    std::optional<std::string> password;  // -w value (add)
    bool print_password = false;          // -w (find)
    bool update = false;                  // -U (add)
    std::optional<std::string> keychain;  // the keychain path argument
};

// Parses one command's words (the program name excluded). Error: the usage text to print.
brantel_engine::Result<Command, std::string> parse_command(const std::vector<std::string>& words);

// Splits one line of the interactive mode into words: blanks separate, single quotes keep text
// as it is, double quotes allow \" and \\, a backslash outside quotes keeps the next character.
brantel_engine::Result<std::vector<std::string>, std::string> split_line(std::string_view line);

struct StoreError {
    int exit_status;
    std::string text;
};

// The rows of one keychain file, loaded and saved under an exclusive lock of the store folder.
class Store {
  public:
    // Opens (creating when missing) the store folder and checks that only its owner, the current
    // user, can enter it.
    static brantel_engine::Result<Store, StoreError> open(const std::filesystem::path& dir);

    brantel_engine::Result<std::vector<Row>, StoreError> load(const std::string& keychain) const;
    brantel_engine::Result<void, StoreError> save(const std::string& keychain,
                                                  const std::vector<Row>& rows) const;
    // Holds the store's lock for the life of the returned descriptor holder.
    class Lock {
      public:
        explicit Lock(int fd) : fd_(fd) {}
        Lock(Lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
        Lock(const Lock&) = delete;
        ~Lock();

      private:
        int fd_;
    };
    brantel_engine::Result<Lock, StoreError> lock() const;

    const std::filesystem::path& dir() const { return dir_; }

  private:
    explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};

// The keychain file name of a keychain argument; nothing when it names no valid keychain.
std::optional<std::string> keychain_name(std::string_view argument);

// Runs one parsed command against the store; writes what the tool prints; returns the status.
int execute(const Command& command, const Store& store, std::ostream& out, std::ostream& err);

// The tool's entry: `security COMMAND ...` or `security -i` (commands read from `in`).
int tool_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err, bool interactive_terminal);

std::string usage_text();

}  // namespace brantel_platform::keychain_tool
