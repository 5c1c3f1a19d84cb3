// Installing an update's application bundle in place of the running one.
//
// The update is a compressed tar of the bundle (its top folder "Brantel.app"), whose signature the
// framework has already checked. It is unpacked into a new private folder beside the running
// bundle (so on the same file system), taking only plain files and folders under the bundle's top
// folder, within a size bound; the unpacked bundle must name the running bundle's identifier and
// a higher build, and every executable in it must carry a valid signature of the running build's
// team, as the code-signing tool of the running bundle tells. Then one exchange of the two swaps
// it in (two renames where the file system has no exchange): the new bundle takes the running
// one's place, the running one moves into the private folder. The old bundle stays there until
// the new process has started and reported (or is put back when the build that started is not
// the new one); a record in the updates folder tells the next process.
//
// Invariant: the private folder is removed only while the old bundle is not in it, or while the
// new one stands in its place; whatever fails, the installed application is never lost.
#pragma once

#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace brantel_platform::bundle_install {

namespace fs = std::filesystem;

// The top folder of an update's archive.
inline constexpr const char* kArchiveRoot = "Brantel.app";
// The code-signing tool inside a bundle.
inline constexpr const char* kSigningTool = "Contents/Library/LaunchServices/brantel-codesign";
// The bound on what an archive may unpack to, and on its entries.
inline constexpr std::int64_t kUnpackedCap = 1LL << 30;
inline constexpr std::size_t kEntryCap = 20000;
// The private folder beside the bundle: its name's start, and the names inside it.
inline constexpr const char* kFolderPrefix = ".brantel-update-";
inline constexpr const char* kPreviousName = "previous.app";
inline constexpr const char* kRejectedName = "rejected.app";

struct Failure {
    enum class Kind {
        notReplaceable,  // this copy cannot replace itself
        archiveRefused,  // an entry that is not a plain file or folder of the bundle, or too much
        bundleRefused,   // not this application, not newer, or not signed by this build's team
        installFailed,   // the disk, a rename or the record failed
    };
    Kind kind;
    QString sentence;
};

// The running application where it can be replaced.
struct Place {
    fs::path bundle;         // the running bundle's folder
    std::string executable;  // the executable's name in Contents/MacOS
};

// The running bundle of `executable` when this account can replace it and no other account can
// write the folder it lies in (another account could put something at its path between the
// renames of a swap); else why not, as the sentence "This copy of Brantel can't update
// itself: …".
brantel_engine::Result<Place, Failure> replaceable(const fs::path& executable);

struct Unpacked {
    fs::path folder;  // the private folder beside the running bundle
    fs::path bundle;  // the unpacked bundle in it
    QString version;
    std::int64_t build = 0;
};

struct Checks {
    std::string identifier;  // the running bundle's identifier
    std::int64_t runningBuild = 0;
    std::int64_t unpackedCap = kUnpackedCap;
};

// Unpacks `archive` (its signature already checked) beside `place.bundle` and checks the bundle.
// On a failure nothing of it is left.
brantel_engine::Result<Unpacked, Failure> prepare(const Place& place, const fs::path& archive,
                                                  const Checks& checks);

// Unpacks `archive` into the existing empty folder `into`, refusing any entry that is not a plain
// file or folder under kArchiveRoot, a set-uid or set-gid file, a repeated name, and more than
// `cap` bytes or kEntryCap entries in all. What was unpacked before a failure stays in `into`.
brantel_engine::Result<void, Failure> unpack(const fs::path& archive, const fs::path& into,
                                             std::int64_t cap);

// What the next process reads.
struct Record {
    QString version;
    std::int64_t build = 0;      // the installed bundle's build
    std::int64_t fromBuild = 0;  // the build it replaced
    fs::path bundle;             // where the bundle was replaced
    fs::path folder;             // the private folder beside it (the old bundle inside)
};
bool writeRecord(const fs::path& file, const Record& record);
// The record in `file`; none when it is missing or not one (its folder must be a private folder
// beside its bundle).
std::optional<Record> readRecord(const fs::path& file);

// A rename of `from` to `to`, or an exchange of the two; 0 when done, else -1 with errno set.
using Rename = std::function<int(const fs::path& from, const fs::path& to)>;
// ::rename.
int renamePath(const fs::path& from, const fs::path& to);
// renameat2 with RENAME_EXCHANGE: both names stay taken throughout. EINVAL or ENOSYS where the
// file system or the kernel has no exchange.
int exchangePaths(const fs::path& from, const fs::path& to);

// Puts the unpacked bundle in the running one's place and the running one into the private folder
// (as kPreviousName): one exchange, or where there is none two renames. When that fails, what was
// moved is moved back and the private folder removed; when moving back fails too, the folder
// stays with the old bundle in it, and the sentence tells where it is kept.
brantel_engine::Result<void, Failure> swapIn(const Place& place, const Unpacked& unpacked,
                                             const Rename& rename, const Rename& exchange);

// The old bundle back in its place (when it was moved aside) and the private folder gone; when it
// cannot be put back, the folder stays and the answer is where the old bundle is kept.
std::optional<fs::path> putBack(const Record& record, const Rename& rename, const Rename& exchange);
// The sentence that tells where the old bundle is kept when it could not be put back.
QString keptSentence(const fs::path& old);
// The private folder gone, whatever it holds: callers remove it only while the old bundle is not
// in it, or once the new one stands in its place.
void removeFolder(const Record& record);

}  // namespace brantel_platform::bundle_install
