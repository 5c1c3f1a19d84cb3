/*
 * Tests how a Time Machine destination is written down and read back. The first part checks the
 * binary alias record, byte by byte for one example and by walking its tagged items for unusual
 * names. The middle part runs the registrar on real preference files in temporary folders and
 * reads the result through plistutil, so a mistake shared by the project's own reader and writer
 * would still show. The last part runs the listing tool against such a file and stores a password
 * through the security tool. Fixed facts and a fixed identifier keep the expected bytes and
 * entries the same on each run.
 */
#include "app/activation/registration.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/activation/host_steps.hpp"
#include "app/activation/tests/account_copy.hpp"
#include "base/wire.hpp"
#include "platform/destination_registry.hpp"
#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace BrantelActivation;
using brantel_test::slurp;
using brantel_test::TempDir;
namespace fs = std::filesystem;
namespace registry = brantel_platform::destination_registry;
using Problem = TMDestinationRegistrar::Problem;

std::string unhex(std::string text) {
    // Spaces and line breaks are dropped first, so the expected record can be grouped by field for
    // reading.
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
    auto bytes = brantel_engine::wire::from_hex(text);
    // A typing mistake in the hex text fails here by name. The function then returns an empty
    // string, so the caller goes on and fails its comparison too.
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Comparing hex text makes a mismatch readable, where raw bytes would print badly.
std::string hex(const std::string& bytes) {
    return brantel_engine::wire::to_hex(brantel_engine::wire::ByteView(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The default facts are three different numbers, so two fields written in the wrong place would
// change the bytes: 0x00012345 is the folder identifier, 0xE0000001 the volume date and 0xE0000002
// the target date.
TMAlias exampleAlias(TMAlias::Facts facts = {0x00012345, 0xE0000001, 0xE0000002}) {
    return {"BrantelTM", "127.0.0.1", "timemachine", "/Volumes/BrantelTM", facts};
}

// Checked field by field against the record layout.
TEST(TMAliasTest, ExampleRecordIsTheHandCheckedBytes) {
    // The two names sit in fixed fields: a length byte, the text, then zeros. For the volume name
    // that is 1 + 9 + 18 = 28 bytes, hence 36 zero digits; for the target name it is 1 + 9 + 54 =
    // 64 bytes, hence 108. Each tagged item has a tag, a length and its data, and an odd length is
    // followed by one pad byte that the length doesn't count: the server has length 9 but takes 10
    // bytes. The high-resolution dates are the same seconds followed by 16 zero bits.
    const std::string expected = unhex(
        "00000000 011E 0002 0001"  // user type, size, version, kind
        "09 4272616E74656C544D" +
        std::string(36, '0') +         // volume name, 28 bytes
        "E0000001 482B 0001 00012345"  // volume date, "H+", network, parent
        "09 4272616E74656C544D" +
        std::string(108, '0') +  // target name, 64 bytes
        "00012345 E0000002 00000000 00000000 FFFF FFFF 00000000 0000" +
        std::string(20, '0') +                 // reserved
        "0010 0008 0000E00000010000"           // volume date, high resolution
        "0011 0008 0000E00000020000"           // target date, high resolution
        "0001 0004 00012345"                   // folder identifiers
        "0004 0009 3132372E302E302E31 00"      // server, padded
        "0005 000B 74696D656D616368696E65 00"  // user, padded
        "000E 0014 0009 0042 0072 0061 006E 0074 0065 006C 0054 004D"  // target name, UTF-16
        "000F 0014 0009 0042 0072 0061 006E 0074 0065 006C 0054 004D"  // volume name, UTF-16
        "0013 0012 2F566F6C756D65732F4272616E74656C544D"               // mount point
        "FFFF 0000");
    const auto bytes = exampleAlias().encoded();
    // 286 is 0x011E, the size written in the record's own header. Checking it first tells a length
    // mistake apart from a wrong value.
    EXPECT_EQ(bytes.size(), 286u);
    EXPECT_EQ(hex(bytes), hex(expected));
}

// Walks the tagged items: their tags in order, each starting at an even offset.
std::vector<std::pair<uint16_t, std::string>> items(const std::string& record) {
    // Reads a big-endian number. Each char is cast to an unsigned byte first, since a negative
    // char would otherwise spread its sign over the upper bits.
    auto u16 = [&](size_t at) {
        return static_cast<uint16_t>((static_cast<uint8_t>(record[at]) << 8) |
                                     static_cast<uint8_t>(record[at + 1]));
    };
    std::vector<std::pair<uint16_t, std::string>> out;
    // The fixed part is 150 bytes long, and the first tagged item follows directly.
    size_t at = 150;
    // A tag and a length take four bytes, so the loop stops when fewer are left.
    while (at + 4 <= record.size()) {
        EXPECT_EQ(at % 2, 0u);
        const uint16_t tag = u16(at), length = u16(at + 2);
        out.emplace_back(tag, record.substr(at + 4, length));
        // Steps over header, data and pad: an item of length 9 takes 4 + 9 + 1 = 14 bytes. This
        // keeps the next item at an even offset.
        at += 4 + length + (length % 2);
        if (tag == 0xFFFF) break;
    }
    // The end item must be the last thing in the record. Leftover bytes fail here, and so does a
    // length that points past the end, even though substr would quietly shorten the data.
    EXPECT_EQ(at, record.size());
    EXPECT_EQ(u16(4), record.size());  // the size at offset 4 is the record's length
    return out;
}

TEST(TMAliasTest, LongNamesOddUsersAndZeroFacts) {
    TMAlias alias = exampleAlias(TMAlias::Facts::zero());
    // Thirty characters are too many for the 28-byte field but fit the 64-byte one, so a single
    // name tests both cases.
    alias.volumeName = std::string(30, 'S');
    alias.user = "abc";  // odd: one pad byte
    const auto record = alias.encoded();
    // A 28-byte field less its length byte leaves room for 27, so the volume name is cut there and
    // the length byte says 27, not 30.
    EXPECT_EQ(static_cast<uint8_t>(record[10]), 27);
    EXPECT_EQ(record.substr(11, 27), std::string(27, 'S'));
    // The target name starts at offset 50 and has room for 63 bytes, so the same name is kept
    // whole.
    EXPECT_EQ(static_cast<uint8_t>(record[50]), 30);
    EXPECT_EQ(record.substr(51, 30), std::string(30, 'S'));
    const auto all = items(record);
    std::vector<uint16_t> tags;
    for (const auto& [tag, data] : all) tags.push_back(tag);
    // In decimal, 16 and 17 are the two date items that the example record shows as 0010 and 0011.
    // All items remain, in the same order, even with zero facts.
    EXPECT_EQ(tags, (std::vector<uint16_t>{16, 17, 1, 4, 5, 14, 15, 19, 0xFFFF}));
    // The length given is 3, so the pad byte isn't part of the user name.
    EXPECT_EQ(all[4].second, "abc");
    // Two bytes for the character count, then two for each of the 30 characters, which makes 62.
    // Here the name is not cut, unlike in the fixed field.
    EXPECT_EQ(all[5].second.size(), 2u + 60u);  // the Unicode items hold all 30 characters
    EXPECT_EQ(all[2].second, std::string(4, '\0'));

    // A mount point that does not exist gives zero facts, and the record keeps every item.
    EXPECT_EQ(TMAliasFacts::read("/nonexistent/brantel"), TMAlias::Facts::zero());
}

TEST(TMAliasTest, FactsOfARealFolderAreItsInodeAndBirthTime) {
    TempDir dir;
    // The expected values come from the stat command, not from the code under test. %i prints the
    // inode and %W the birth time in seconds.
    auto stat =
        brantel_platform::process::run("/usr/bin/stat", {"-c", "%i %W", dir.path().string()});
    ASSERT_TRUE(stat.ok() && stat->success());
    unsigned long long inode = 0;
    long long birth = 0;
    ASSERT_EQ(std::sscanf(stat->out.c_str(), "%llu %lld", &inode, &birth), 2);
    // stat prints no positive number when the birth time is unknown, and then there is nothing to
    // compare with.
    if (birth <= 0) GTEST_SKIP() << "this file system records no birth time";
    const auto facts = TMAliasFacts::read(dir.path());
    // The record has 32 bits for the folder identifier, so only the low half of a larger inode is
    // kept: 0x100000005 becomes 5.
    EXPECT_EQ(facts.fileID, static_cast<uint32_t>(inode & 0xFFFFFFFFu));
    // The stored date is the birth time in Unix seconds plus a fixed offset, cut to 32 bits.
    EXPECT_EQ(facts.volumeCreation, static_cast<uint32_t>(birth + 2082844800LL));
    EXPECT_EQ(facts.targetCreation, facts.volumeCreation);
}

// ---- the registrar on a real preferences file ----

ActivationRequest request() {
    // These values must agree with kURL and exampleAlias(), which spell out the same user, share
    // and port by hand.
    ActivationRequest r;
    r.port = 1445;
    r.share = "BrantelTM";
    r.user = "timemachine";
    r.secret = "pw";
    return r;
}
const std::string kURL = "smb://timemachine@127.0.0.1:1445/BrantelTM";
// The text below is this value in capital hex digits, grouped 8-4-4-4-12. The bytes 0a bc become
// 0ABC, so the leading zero must be kept.
const TMDestinationRegistrar::UUID kNewID{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89,
                                          0x0a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78};
const std::string kNewIDText = "ABCDEF01-2345-6789-0ABC-DEF012345678";

Plist entry(const std::string& id, const std::string& url, std::vector<int32_t> dates = {}) {
    Plist e = Plist::dict();
    // An empty id or url leaves the key out instead of writing empty text, which lets a test build
    // an incomplete entry.
    if (!id.empty()) plist_dict_set_item(e.get(), "DestinationID", plist_new_string(id.c_str()));
    if (!url.empty()) plist_dict_set_item(e.get(), "NetworkURL", plist_new_string(url.c_str()));
    if (!dates.empty()) {
        // The raw nodes need no freeing here: the array takes over each date, and the dictionary
        // takes over the array.
        plist_t list = plist_new_array();
        for (int32_t d : dates) plist_array_append_item(list, plist_new_date(d, 0));
        plist_dict_set_item(e.get(), "SnapshotDates", list);
    }
    return e;
}

void writePreferences(const fs::path& file, const std::optional<std::vector<Plist>>& entries,
                      std::optional<bool> autoBackup) {
    // No entries and an empty list are different inputs: the first leaves the Destinations key
    // out, the second writes an empty array.
    Plist doc = Plist::dict();
    if (entries) {
        plist_t list = plist_new_array();
        // Appending hands the node to the array, while the caller's entry still holds its own. The
        // copy keeps one node from having two owners.
        for (const auto& e : *entries) plist_array_append_item(list, plist_copy(e.get()));
        plist_dict_set_item(doc.get(), "Destinations", list);
    }
    if (autoBackup) plist_dict_set_item(doc.get(), "AutoBackup", plist_new_bool(*autoBackup));
    ASSERT_TRUE(registry::save(file, doc).ok());
}

// The file read back by plistutil (an independent reader), as a dictionary.
Plist readBack(const fs::path& file) {
    // "-o -" sends the XML to standard output, from where it is parsed without a second file.
    auto r = brantel_platform::process::run("/usr/bin/plistutil",
                                            {"-i", file.string(), "-f", "xml", "-o", "-"});
    EXPECT_TRUE(r.ok() && r->success()) << file;
    plist_t root = nullptr;
    if (r.ok()) plist_from_xml(r->out.data(), static_cast<uint32_t>(r->out.size()), &root);
    return Plist(root);
}

// A destination reduced to the parts the registrar must keep or replace. The defaulted comparison
// covers the snapshot dates and their order too.
struct Row {
    std::string id, url;
    std::vector<SnapshotDate> dates;
    bool operator==(const Row&) const = default;
};

std::vector<Row> rowsOf(const Plist& doc) {
    std::vector<Row> rows;
    plist_t list = doc.item("Destinations");
    // A file without a Destinations key gives no rows, since the null list ends the loop before
    // its size is asked for.
    for (uint32_t i = 0; list && i < plist_array_get_size(list); ++i) {
        // The list still owns the node it returns, so the wrapper is given a copy of its own.
        Plist e(plist_copy(plist_array_get_item(list, i)));
        Row row;
        e.text("DestinationID", row.id);
        e.text("NetworkURL", row.url);
        plist_t dates = e.item("SnapshotDates");
        for (uint32_t j = 0; dates && j < plist_array_get_size(dates); ++j) {
            SnapshotDate d;
            plist_get_date_val(plist_array_get_item(dates, j), &d.seconds, &d.microseconds);
            row.dates.push_back(d);
        }
        rows.push_back(row);
    }
    return rows;
}

std::optional<bool> autoBackupOf(const Plist& doc) {
    plist_t node = doc.item("AutoBackup");
    // A missing setting is kept apart from false. The read-only test relies on this to show that
    // the key was not written.
    if (!node) return std::nullopt;
    uint8_t v = 0;
    plist_get_bool_val(node, &v);
    return v != 0;
}

TEST(TMDestinationRegistrarTest, EntriesForTheShareAreReplacedByOneLastEntry) {
    struct Case {
        const char* name;
        // No entries and no autoBackup together mean that no file is written before the registrar
        // runs.
        std::optional<std::vector<Plist>> before;
        std::optional<bool> autoBackup;
        std::vector<Row> after;
        bool autoBackupAfter;
    };
    const std::string other = "smb://someone@nas.local/Backups";
    const Case cases[] = {
        {"no destinations", std::nullopt, std::nullopt, {{kNewIDText, kURL, {}}}, true},
        {"auto backup false stays", std::vector<Plist>{}, false, {{kNewIDText, kURL, {}}}, false},
        {"url in other letter case is ours",
         std::vector<Plist>{
             entry("OLD-1", "SMB://TimeMachine@127.0.0.1:1445/brantelTM", {100, 200}),
             entry("F-1", other)},
         true,
         {{"F-1", other, {}}, {"OLD-1", kURL, {{100, 0}, {200, 0}}}},
         true},
        {"two entries for our url",
         std::vector<Plist>{entry("FIRST", kURL, {5}), entry("F-1", other),
                            entry("SECOND", kURL, {6})},
         std::nullopt,
         {{"F-1", other, {}}, {"FIRST", kURL, {{5, 0}}}},
         true},
        {"foreign entry with the taken-over id",
         std::vector<Plist>{entry("F-1", other), entry("OLD-1", kURL), entry("F-2", "smb://b/c"),
                            entry("OLD-1", "smb://x/y"), entry("F-3", "smb://d/e")},
         std::nullopt,
         {{"F-1", other, {}},
          {"F-2", "smb://b/c", {}},
          {"F-3", "smb://d/e", {}},
          {"OLD-1", kURL, {}}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir.path() / "tm/com.apple.TimeMachine.plist";
        // For the first row neither the tm folder nor the file exists, so that row also tests that
        // the registrar creates both.
        if (c.before || c.autoBackup) writePreferences(file, c.before, c.autoBackup);
        TimeMachinePreferencesStore store(file);
        auto record = TMDestinationRegistrar::registerDestination(request(), TMAlias::Facts::zero(),
                                                                  kNewID, store);
        ASSERT_TRUE(record.ok());
        EXPECT_EQ(record->networkURL, kURL);
        // The request names no mount point, so this also checks that the alias gets
        // /Volumes/BrantelTM for the share BrantelTM.
        EXPECT_EQ(record->backupAlias, exampleAlias(TMAlias::Facts::zero()).encoded());
        const auto doc = readBack(file);
        EXPECT_EQ(rowsOf(doc), c.after);
        EXPECT_EQ(autoBackupOf(doc), c.autoBackupAfter);
        // The entry written is the record's own.
        plist_t list = doc.item("Destinations");
        // Without a list there is no last item to fetch, so the test must stop here.
        ASSERT_TRUE(list);
        EXPECT_EQ(Plist(plist_copy(plist_array_get_item(list, plist_array_get_size(list) - 1))),
                  record->plist());
        // The word struct is needed because the function stat has the same name and would hide the
        // type.
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask also covers the set-id and sticky bits, so the file must have exactly 0644, and
        // the folder below exactly 0755.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        ::stat(file.parent_path().c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

TEST(TMDestinationRegistrarTest, UnreadableDestinationsAreLeftByteForByte) {
    TempDir dir;
    const auto file = dir.path() / "com.apple.TimeMachine.plist";
    Plist doc = Plist::dict();
    // The file itself is a valid property list; only the type of this one value is wrong. The
    // registrar must refuse it and not take it for an empty list, which would lose the content.
    plist_dict_set_item(doc.get(), "Destinations", plist_new_string("not a list"));
    ASSERT_TRUE(registry::save(file, doc).ok());
    const auto before = slurp(file);
    TimeMachinePreferencesStore store(file);
    auto record = TMDestinationRegistrar::registerDestination(request(), {}, kNewID, store);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error(), Problem::preferencesUnreadable);
    EXPECT_EQ(TMDestinationRegistrar::text(record.error()), "preferencesUnreadable");
    // Compares raw bytes, so even saving the same values again in another layout would count as a
    // change.
    EXPECT_EQ(slurp(file), before);
}

TEST(TMDestinationRegistrarTest, ReadOnlyFolderIsUnwritableAndAutoBackupUntouched) {
    TempDir dir;
    const auto folder = dir.path() / "tm";
    const auto file = folder / "com.apple.TimeMachine.plist";
    // AutoBackup is left out on purpose: if the registrar wrote it before noticing the failure,
    // the key would appear.
    writePreferences(file, std::vector<Plist>{}, std::nullopt);
    // Root writes through modes, so the folder becomes a read-only mount for root.
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        // Two calls are needed because Linux ignores the read-only flag when a bind mount is made.
        // The folder is first bound onto itself and then remounted read-only.
        ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
            0);
    } else {
        fs::permissions(folder, fs::perms(0555));
    }
    TimeMachinePreferencesStore store(file);
    auto record = TMDestinationRegistrar::registerDestination(request(), {}, kNewID, store);
    // This comes before the first ASSERT, which could leave the test with the mount still in
    // place. It must also come before the permissions call, because modes can't be changed on a
    // read-only mount.
    if (asRoot) ::umount2(folder.c_str(), MNT_DETACH);
    fs::permissions(folder, fs::perms(0755));
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error(), Problem::preferencesUnwritable);
    // Still absent, neither true nor false, so the failed registration left this setting alone.
    EXPECT_EQ(autoBackupOf(readBack(file)), std::nullopt);
    EXPECT_TRUE(rowsOf(readBack(file)).empty());
}

TEST(DestinationRowTest, ClassifiesByURLThenByIdentifier) {
    // The URL decides first: the entry is ours although its identifier A is not the Z passed in,
    // and it keeps its own A.
    EXPECT_EQ(DestinationRow::of(entry("A", kURL, {3}), kURL, "Z").kind,
              DestinationRow::Case::ours);
    EXPECT_EQ(DestinationRow::of(entry("A", kURL, {3}), kURL, "Z").id, "A");
    // The identifier decides second: another server's URL still counts as ours when the identifier
    // matches.
    EXPECT_EQ(DestinationRow::of(entry("Z", "smb://o/p"), kURL, "Z").kind,
              DestinationRow::Case::ours);
    EXPECT_EQ(DestinationRow::of(entry("A", "smb://o/p"), kURL, "Z").kind,
              DestinationRow::Case::foreign);
    // An entry with neither key matches nothing, so it is foreign and would be kept.
    EXPECT_EQ(DestinationRow::of(Plist::dict(), kURL, "Z").kind, DestinationRow::Case::foreign);
    // Snapshot dates of another type read as none.
    Plist odd = entry("A", kURL);
    // Text where a list of dates belongs is read as no dates; the row itself stays usable.
    plist_dict_set_item(odd.get(), "SnapshotDates", plist_new_string("x"));
    EXPECT_TRUE(DestinationRow::of(odd, kURL, "A").snapshotDates.empty());
    // An entry for our URL without an identifier: the new one, with its dates.
    auto next = DestinationRow::next({entry("", kURL, {9})}, kURL, "NEW");
    // The entry had no identifier to take over, so the one passed in is used, and the date 9 is
    // still carried along.
    EXPECT_EQ(next.id, "NEW");
    EXPECT_EQ(next.snapshotDates, (std::vector<SnapshotDate>{{9, 0}}));
    // Only the entries of others are kept, and the single entry here is ours.
    EXPECT_TRUE(next.kept.empty());
}

// ---- the listing tool and the password ----

TEST(TmutilTest, AnUnprivilegedUserListsWhatTheRegistrarWrote) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    TempDir dir;
    // The other user must be able to enter the temporary folder to reach both the tool's copy and
    // the preferences file.
    fs::permissions(dir.path(), fs::perms(0755));
    const auto file = dir.path() / "tm/com.apple.TimeMachine.plist";
    TimeMachinePreferencesStore store(file);
    ASSERT_TRUE(TMDestinationRegistrar::registerDestination(request(), {}, kNewID, store).ok());

    ProcessRunner runner;
    // Run as nobody, from a copy that nobody can reach wherever the build lies.
    const auto tmutil =
        BrantelActivationTest::copyForAccount(BRANTEL_TMUTIL_FOR_TEST, dir.path(), 65534);
    // The environment variable points the tool at the file under test instead of its usual one.
    const CommandSpec spec{tmutil.string(),
                           {"destinationinfo"},
                           {std::string("BRANTEL_TM_PREFERENCES=") + file.string()}};
    auto listed = runner.run(spec.inSession(65534), 30);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->status, 0) << listed->output;
    EXPECT_NE(listed->output.find("URL : " + kURL), std::string::npos) << listed->output;
    EXPECT_NE(listed->output.find("ID : " + kNewIDText), std::string::npos);
    // Feeds the tool's real output to the parser that activation uses, so the two can't drift
    // apart unnoticed.
    EXPECT_TRUE(HostCommands::destinationInfoLists(listed->output, request()));

    // An unreadable file exits non-zero with a message.
    brantel_test::spit(file, "garbage");
    // The same command is run again on the damaged file. The run itself still succeeds, and the
    // fault shows only in the exit status and the message.
    auto broken = runner.run(spec.inSession(65534), 30);
    ASSERT_TRUE(broken.ok());
    EXPECT_NE(broken->status, 0);
    EXPECT_NE(broken->output.find("cannot be read"), std::string::npos);
}

TEST(BackupPasswordStoreTest, TheInternetRowHoldsTheSecretAndNoArgumentDoes) {
    TempDir dir;
    // Quotes, spaces and a dollar sign would be changed by any careless shell or quoting step. The
    // word "secret" inside gives the argument check something to search for.
    const std::string secret = "it's a \"secret\" $x";
    // Notes each command before passing it on to the real runner, so the tool still runs and
    // stores the password. Only commands with standard input are noted.
    struct Recording : ProcessRunner {
        using ProcessRunner::ProcessRunner;
        RunOutcome runWithStdin(const CommandSpec& spec, const std::string& input,
                                double timeout) override {
            seen.push_back(spec);
            return ProcessRunner::runWithStdin(spec, input, timeout);
        }
        std::vector<CommandSpec> seen;
    };
    // The keychain folder is set for every command of this runner, so storing and finding use the
    // same temporary place.
    Recording runner({{"BRANTEL_KEYCHAIN_DIR", (dir.path() / "kc").string()}});
    HostTools tools;
    tools.setPath(HostTool::security, BRANTEL_SECURITY_TOOL_FOR_TEST);
    EXPECT_EQ(
        BackupPasswordStore::store(runner, tools, "timemachine", "127.0.0.1", "BrantelTM", secret),
        0);
    // Looks for part of the secret and not the whole, so a quoted or escaped copy in an argument
    // would be found as well.
    for (const auto& spec : runner.seen)
        for (const auto& a : spec.arguments) EXPECT_EQ(a.find("secret"), std::string::npos);
    // Looks the password up by account, server and protocol. The protocol is a four-character
    // code, which is why "smb " ends in a space, and -w asks for the password alone.
    auto found = runner.run({BRANTEL_SECURITY_TOOL_FOR_TEST,
                             {"find-internet-password", "-a", "timemachine", "-s", "127.0.0.1",
                              "-r", "smb ", "-w", "/Library/Keychains/System.keychain"}},
                            30);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->status, 0);
    // The output must be the secret and nothing else, which proves that its quotes, spaces and
    // dollar sign came through unchanged.
    EXPECT_EQ(found->output, secret);
    // A tool that cannot run gives a non-zero status.
    tools.setPath(HostTool::security, "/nonexistent/security");
    // A tool that can't be started must look like a failure to the caller, not like the 0 of a
    // stored password.
    EXPECT_NE(
        BackupPasswordStore::store(runner, tools, "timemachine", "127.0.0.1", "BrantelTM", secret),
        0);
}

}  // namespace
