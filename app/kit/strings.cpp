/*
 * Looks sentences up in a module's static table and lets a translation registered for that table
 * override the English default. The registry is shared by the whole process and guarded by a lock,
 * so lookups may run while a translation is being replaced. A table is recognised by the address
 * of its first entry, so setting and looking up must use the same array, not a copy. The overloads
 * without a table argument work on the kit's own one.
 */
#include "app/kit/strings.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>

namespace BrantelKit::Strings {
namespace {

// Key and English default of every sentence the kit shows.
constexpr std::array<Entry, 15> kTable{{
    {"control.advice.http", "The engine answered {0}{1}."},
    {"control.advice.badresponse", "The engine answered something Brantel couldn't read{0}."},
    {"control.advice.apiversion",
     "This Brantel is older than its engine (control API {0}). Update Brantel, then look here "
     "again."},
    {"control.advice.adoption",
     "Brantel couldn't link the previous backup history. Try again, or start fresh."},
    {"control.advice.foreignlistener",
     "Another program is using the port of Brantel's engine, so Brantel sent it nothing. Quit that "
     "program or restart this computer, then look here again."},
    {"control.advice.starting",
     "Brantel's engine is still starting its listener. Look here again in a moment."},
    {"control.advice.offline",
     "Brantel's engine \u2014 the background part that does the backing up \u2014 isn't running. "
     "Open Brantel again, then look here."},
    {"control.advice.nobacking",
     "Brantel's engine has no storage or backup to work with for this yet{0}. Connect storage, or "
     "wait for Time Machine's first backup, then try again."},
    {"control.advice.indexunavailable",
     "The backup index isn't ready yet. Look here again once Brantel has indexed a backup."},
    {"control.advice.refreshfailed",
     "Brantel couldn't refresh the backup index{0}. Look here again in a while."},
    {"loginitem.off", "Brantel does not open at login."},
    {"loginitem.enabled", "Brantel opens at login."},
    {"loginitem.approval",
     "Brantel's login item needs approval in System Settings \u203a General \u203a Login Items."},
    {"loginitem.unknown", "Brantel's login item status is unknown."},
    {"adoption.linked-previous",
     "Linked to the previous backups. New backups continue that history."},
}};

// The translations, by the address of their table's first entry (tables are static arrays).
struct Translations {
    // Shared by lookups, exclusive for setTranslation.
    std::shared_mutex lock;
    std::map<const Entry*, Translation> byTable;
};

// Built on first use, so another file's static initialiser can already register a translation.
Translations& translations() {
    static Translations t;
    return t;
}

}  // namespace

// Replaces the table's translation as a whole; keys missing from the new one fall back to English
// rather than to the earlier translation.
void setTranslation(Table table, Translation translation) {
    Translations& t = translations();
    std::unique_lock guard(t.lock);
    if (translation.empty())
        t.byTable.erase(table.data());
    else
        t.byTable[table.data()] = std::move(translation);
}

// The table is searched before the translation, so a key found only in the translation still comes
// back as the key itself. The sentence is copied while the lock is held, because a later
// setTranslation may destroy the stored string.
std::string localized(Table table, std::string_view key) {
    for (const auto& entry : table) {
        if (entry.key != key) continue;
        Translations& t = translations();
        std::shared_lock guard(t.lock);
        if (auto found = t.byTable.find(table.data()); found != t.byTable.end())
            if (auto sentence = found->second.find(key); sentence != found->second.end())
                return sentence->second;
        return std::string(entry.english);
    }
    return std::string(key);
}

// Works on the localized pattern, so a translation may reorder or repeat placeholders. Inserted
// values aren't scanned again: a value containing "{1}" appears literally.
std::string formatted(Table table, std::string_view key,
                      std::initializer_list<std::string_view> values) {
    const std::string pattern = localized(table, key);
    std::string out;
    out.reserve(pattern.size());
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Placeholders are single digits in braces; anything else is copied as it stands.
        if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' &&
            pattern[i + 1] >= '0' && pattern[i + 1] <= '9') {
            const size_t n = static_cast<size_t>(pattern[i + 1] - '0');
            // A placeholder without a matching value disappears: "{0}{1}" given only "404" yields
            // "404".
            if (n < values.size()) out += *(values.begin() + n);
            // Together with the loop's own increment this passes the three characters of the
            // placeholder.
            i += 2;
            continue;
        }
        out += pattern[i];
    }
    return out;
}

// Views the same static array the short overloads use, so a translation set through this table is
// the one they find.
Table kitTable() {
    return kTable;
}

std::string localized(std::string_view key) {
    return localized(kTable, key);
}

std::string formatted(std::string_view key, std::initializer_list<std::string_view> values) {
    return formatted(kTable, key, values);
}

}  // namespace BrantelKit::Strings
