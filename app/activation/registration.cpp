/*
 * Lists an SMB share as a Time Machine destination in the preferences file and puts its password
 * into the system keychain. registerDestination() loads the entries, has DestinationRow::next()
 * choose which to keep and which identifier and dates to carry over, encodes a binary alias
 * record, and writes the list back with the new entry last. The store keeps no document between
 * calls: each method loads the file again, and the writing ones change one key and save the whole.
 * The password goes separately, through the command-line keychain tool.
 */
#include "app/activation/registration.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "app/activation/host_steps.hpp"
#include "base/digest.hpp"
#include "base/wire.hpp"
#include "platform/keychain_client.hpp"
#include "platform/keychain_tool.hpp"

namespace BrantelActivation {
namespace {

using brantel_engine::Err;
namespace registry = brantel_platform::destination_registry;

std::string lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 0x7F would be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The entry's "SnapshotDates" when it is a list of dates, else an empty list.
std::vector<SnapshotDate> snapshotDatesOf(const Plist& entry) {
    std::vector<SnapshotDate> dates;
    plist_t list = entry.item("SnapshotDates");
    if (!list || plist_get_node_type(list) != PLIST_ARRAY) return dates;
    const uint32_t count = plist_array_get_size(list);
    for (uint32_t i = 0; i < count; ++i) {
        plist_t item = plist_array_get_item(list, i);
        // One item of another type discards the dates already collected too, so a mixed list
        // counts as no history, not as a partial one.
        if (!item || plist_get_node_type(item) != PLIST_DATE) return {};
        SnapshotDate date;
        plist_get_date_val(item, &date.seconds, &date.microseconds);
        dates.push_back(date);
    }
    return dates;
}

// The whole URL is compared without regard to ASCII case, so two shares whose names differ only in
// case count as one destination. An entry without a URL text does not match.
bool urlMatches(const Plist& entry, const std::string& url) {
    std::string text;
    return entry.text(registry::kNetworkURLKey, text) && lower(text) == lower(url);
}

// Appends to one growing buffer, big-endian.
class AliasWriter {
  public:
    void u16(uint16_t v) {
        out_.push_back(static_cast<char>(v >> 8));
        out_.push_back(static_cast<char>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void zeros(size_t n) { out_.append(n, '\0'); }
    // One length byte, at most `field - 1` bytes of the text, zero fill to `field` bytes.
    void pascal(const std::string& text, size_t field) {
        // With a field of 28, "backup" becomes the length byte 6, six characters and 21 zeros,
        // while a 30-byte name is cut to 27. The field must be at least 1, or `field - 1` wraps
        // around.
        const size_t n = std::min(text.size(), field - 1);
        out_.push_back(static_cast<char>(n));
        out_.append(text, 0, n);
        zeros(field - 1 - n);
    }
    // Writes number, length and data. The length leaves out the padding byte: "alice" gives 2 + 2
    // + 5 = 9 bytes and one zero, with 5 as the stored length. Padding looks at the whole buffer,
    // which works because the part before the first tag has an even size.
    void tag(uint16_t tag, const std::string& data) {
        u16(tag);
        u16(static_cast<uint16_t>(std::min<size_t>(data.size(), 0xFFFF)));
        out_.append(data, 0, std::min<size_t>(data.size(), 0xFFFF));
        if (out_.size() % 2) out_.push_back('\0');
    }
    static std::string u32bytes(uint32_t v) {
        AliasWriter w;
        w.u32(v);
        return w.out_;
    }
    static std::string u64bytes(uint64_t v) {
        AliasWriter w;
        w.u32(static_cast<uint32_t>(v >> 32));
        w.u32(static_cast<uint32_t>(v));
        return w.out_;
    }
    // A 2-byte count of UTF-16 code units, then the units, big-endian.
    static std::string unicodePrefixed(const std::string& utf8) {
        // Text that is not valid UTF-8 goes through utf8_lossy and is converted again. That second
        // result is dereferenced without a test, so it relies on the repaired text being
        // convertible.
        auto converted = brantel_engine::wire::utf8_to_utf16(utf8);
        const std::u16string units =
            converted
                ? *converted
                : *brantel_engine::wire::utf8_to_utf16(brantel_engine::wire::utf8_lossy(utf8));
        AliasWriter w;
        // The count is in code units, so a character outside the basic plane counts as two. "Data"
        // becomes 00 04 and eight bytes.
        w.u16(static_cast<uint16_t>(units.size()));
        for (char16_t u : units) w.u16(static_cast<uint16_t>(u));
        return w.out_;
    }
    void backfillSize() {
        // The size field sits at offsets 4 and 5, right after the four-byte user type, so the
        // buffer must already hold six bytes. A record of 300 bytes (0x012C) stores 01 and 2C.
        const auto size = static_cast<uint16_t>(std::min<size_t>(out_.size(), 0xFFFF));
        out_[4] = static_cast<char>(size >> 8);
        out_[5] = static_cast<char>(size);
    }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

}  // namespace

// ---- the preferences store ------------------------------------------------------------------

brantel_engine::Result<std::vector<Plist>, DestinationPreferencesStore::Error>
TimeMachinePreferencesStore::loadDestinations() {
    auto doc = registry::load(path_);
    if (!doc.ok()) return Err{Error{doc.error().text}};
    std::vector<Plist> entries;
    plist_t list = doc->item(registry::kDestinationsKey);
    // A file without the key simply has no destinations yet, which is not an error.
    if (!list) return entries;
    if (plist_get_node_type(list) != PLIST_ARRAY)
        return Err{Error{"\"Destinations\" is not a list"}};
    const uint32_t count = plist_array_get_size(list);
    for (uint32_t i = 0; i < count; ++i) {
        // The array only lends its nodes and they belong to `doc`, which ends with this function,
        // so each entry needs its own copy. A single bad entry fails the load, which keeps
        // registerDestination() from rewriting a list it could not read in full.
        Plist entry(plist_copy(plist_array_get_item(list, i)));
        if (!entry.isDict())
            return Err{Error{"\"Destinations\" holds an entry that is not a dictionary"}};
        entries.push_back(std::move(entry));
    }
    return entries;
}

brantel_engine::Result<void, DestinationPreferencesStore::Error>
TimeMachinePreferencesStore::storeDestinations(const std::vector<Plist>& entries) {
    auto doc = registry::load(path_);
    if (!doc.ok()) return Err{Error{doc.error().text}};
    plist_t list = plist_new_array();
    // The new array takes ownership of what is appended, so it gets copies and the caller's
    // entries stay intact.
    for (const auto& entry : entries) plist_array_append_item(list, plist_copy(entry.get()));
    plist_dict_set_item(doc->get(), registry::kDestinationsKey, list);
    auto saved = registry::save(path_, *doc);
    if (!saved.ok()) return Err{Error{saved.error().text}};
    return {};
}

// Asks whether the key is present, not whether it is true: a stored "false" counts as set.
bool TimeMachinePreferencesStore::autoBackupIsSet() {
    auto doc = registry::load(path_);
    return doc.ok() && doc->item(registry::kAutoBackupKey) != nullptr;
}

// Best effort: it reports no failure, and the destination entry is already saved when
// registerDestination() calls it.
void TimeMachinePreferencesStore::setAutoBackup(bool value) {
    auto doc = registry::load(path_);
    if (!doc.ok()) return;
    plist_dict_set_item(doc->get(), registry::kAutoBackupKey, plist_new_bool(value ? 1 : 0));
    (void)registry::save(path_, *doc);
}

// ---- records and rows -----------------------------------------------------------------------

Plist TMDestinationRecord::plist() const {
    Plist entry = Plist::dict();
    plist_dict_set_item(entry.get(), registry::kDestinationIDKey,
                        plist_new_string(destinationID.c_str()));
    plist_dict_set_item(entry.get(), registry::kNetworkURLKey,
                        plist_new_string(networkURL.c_str()));
    // The alias holds zero bytes, so it is stored as data with an explicit size; a C string would
    // end at the first one.
    plist_dict_set_item(entry.get(), "BackupAlias",
                        plist_new_data(backupAlias.data(), backupAlias.size()));
    plist_t dates = plist_new_array();
    for (const auto& date : snapshotDates)
        plist_array_append_item(dates, plist_new_date(date.seconds, date.microseconds));
    plist_dict_set_item(entry.get(), "SnapshotDates", dates);
    return entry;
}

DestinationRow DestinationRow::of(const Plist& entry, const std::string& url,
                                  const std::string& id) {
    std::string entryID;
    const bool hasID = entry.text(registry::kDestinationIDKey, entryID);
    // Either match is enough. The identifier must be equal to the letter, while the URL ignores
    // case.
    if (!urlMatches(entry, url) && !(hasID && entryID == id)) return {};
    DestinationRow row;
    row.kind = Case::ours;
    if (hasID) row.id = entryID;
    row.snapshotDates = snapshotDatesOf(entry);
    return row;
}

DestinationRow::Next DestinationRow::next(const std::vector<Plist>& entries, const std::string& url,
                                          const std::string& newID) {
    // The first pass takes identifier and dates from the first entry with this URL, and `newID`
    // stays only if that entry has none or no entry matches. The second pass needs the final
    // identifier, since it drops entries sharing either URL or identifier. With entries (X, 1),
    // (X, 2), (Y, 3) and (Y, 1), registering X gives identifier 1 and keeps only (Y, 3).
    Next next{newID, {}, {}};
    for (const auto& entry : entries) {
        if (!urlMatches(entry, url)) continue;
        std::string entryID;
        if (entry.text(registry::kDestinationIDKey, entryID)) next.id = entryID;
        next.snapshotDates = snapshotDatesOf(entry);
        break;
    }
    for (const auto& entry : entries)
        if (of(entry, url, next.id).kind == Case::foreign) next.kept.push_back(entry);
    return next;
}

// ---- the alias record -----------------------------------------------------------------------

std::string TMAlias::encoded() const {
    AliasWriter w;
    w.u32(0);                     // user type
    w.u16(0);                     // size, filled in last
    w.u16(2);                     // version
    w.u16(1);                     // kind: folder
    w.pascal(volumeName, 28);     // volume name
    w.u32(facts.volumeCreation);  // volume creation date
    w.u16(0x482B);                // volume signature "H+"
    w.u16(1);                     // volume type: network volume
    w.u32(facts.fileID);          // parent folder identifier
    w.pascal(volumeName, 64);     // target name
    w.u32(facts.fileID);          // target identifier
    w.u32(facts.targetCreation);  // target creation date
    w.u32(0);                     // file type
    w.u32(0);                     // file creator
    w.u16(0xFFFF);                // levels from the alias to the common folder
    w.u16(0xFFFF);                // levels from the common folder to the target
    w.u32(0);                     // volume attributes
    w.u16(0);                     // volume file-system identifier
    w.zeros(10);                  // reserved
    // The shift puts whole seconds above a 16-bit fraction: 0x12345678 is written as 00 00 12 34
    // 56 78 00 00. Widening to 64 bits must come first, or the upper half would be lost.
    w.tag(16, AliasWriter::u64bytes(uint64_t{facts.volumeCreation} << 16));
    w.tag(17, AliasWriter::u64bytes(uint64_t{facts.targetCreation} << 16));
    w.tag(1, AliasWriter::u32bytes(facts.fileID));
    w.tag(4, server);
    w.tag(5, user);
    w.tag(14, AliasWriter::unicodePrefixed(volumeName));
    w.tag(15, AliasWriter::unicodePrefixed(volumeName));
    w.tag(19, mountPoint);
    w.tag(0xFFFF, {});
    // Must come after the last tag, because it counts the bytes written so far.
    w.backfillSize();
    return w.take();
}

TMAlias::Facts TMAliasFacts::read(const std::filesystem::path& mountPoint) {
    struct statx stx {};
    // A failed call gives zero facts instead of an error, so registration can still go on.
    if (::statx(AT_FDCWD, mountPoint.c_str(), 0, STATX_INO | STATX_BTIME, &stx) != 0)
        return TMAlias::Facts::zero();
    TMAlias::Facts facts;
    facts.fileID = static_cast<uint32_t>(stx.stx_ino & 0xFFFFFFFFu);
    // Not every file system records a birth time. Without one, `birth` is 0 and the date becomes
    // the start of 1970, counted from 1904. The clamp pins dates outside the unsigned 32-bit range
    // to its ends instead of letting them wrap.
    const int64_t birth = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : 0;
    const int64_t since1904 =
        std::clamp<int64_t>(birth + TMAliasFacts::kSecondsFrom1904To1970, 0, 0xFFFFFFFFLL);
    facts.volumeCreation = static_cast<uint32_t>(since1904);
    facts.targetCreation = static_cast<uint32_t>(since1904);
    return facts;
}

// ---- the registrar --------------------------------------------------------------------------

std::string_view TMDestinationRegistrar::text(Problem problem) {
    return problem == Problem::preferencesUnreadable ? "preferencesUnreadable"
                                                     : "preferencesUnwritable";
}

std::string TMDestinationRegistrar::upperCaseString(const UUID& uuid) {
    std::string out;
    char buf[3];
    for (size_t i = 0; i < uuid.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        std::snprintf(buf, sizeof buf, "%02X", uuid[i]);
        out += buf;
    }
    return out;
}

TMDestinationRegistrar::UUID TMDestinationRegistrar::randomUUID() {
    auto uuid = brantel_engine::crypto::random_array<16>();
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

brantel_engine::Result<TMDestinationRecord, TMDestinationRegistrar::Problem>
TMDestinationRegistrar::registerDestination(const ActivationRequest& request,
                                            const TMAlias::Facts& facts, const UUID& newID,
                                            DestinationPreferencesStore& store) {
    const std::string url = HostCommands::destinationURL(request);
    const TMAlias alias{request.share, std::string(ActivationConstants::engineHost), request.user,
                        "/Volumes/" + request.share, facts};
    // Nothing has been written yet, so an unreadable list leaves the preferences as they were.
    auto entries = store.loadDestinations();
    if (!entries.ok()) return Err{Problem::preferencesUnreadable};
    auto next = DestinationRow::next(*entries, url, upperCaseString(newID));
    TMDestinationRecord record{next.id, url, alias.encoded(), next.snapshotDates};
    // Earlier entries for this share are not in `kept`, so registering again replaces the entry
    // and does not add a duplicate.
    next.kept.push_back(record.plist());
    if (!store.storeDestinations(next.kept).ok()) return Err{Problem::preferencesUnwritable};
    // Runs only after the entry is stored, and leaves an existing choice alone, even when backups
    // were switched off.
    if (!store.autoBackupIsSet()) store.setAutoBackup(true);
    return record;
}

// ---- Time Machine's password ----------------------------------------------------------------

int32_t BackupPasswordStore::store(CommandRunner& runner, const HostTools& tools,
                                   const std::string& account, const std::string& server,
                                   const std::string& share, const std::string& secret) {
    (void)share;  // the keychain tool's internet rows carry no path
    const std::string keychain =
        "/Library/Keychains/" + std::string(brantel_platform::keychain_tool::kSystemKeychain);
    // The command, password included, reaches the tool on standard input, because arguments would
    // show in the process list.
    const std::string line = brantel_platform::keychain_client::add_internet_line(
        account, server, "smb ", secret, keychain);
    auto ran = runner.runWithStdin({tools.path(HostTool::security), {"-i"}}, line,
                                   HostToolTimeouts::keychain);
    // -1 stands for a run that failed or timed out; any other outcome is the tool's own status.
    if (!ran.ok()) return -1;
    if (ran->timedOut) return -1;
    return ran->status;
}

}  // namespace BrantelActivation
