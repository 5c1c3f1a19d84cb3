// The application's user-visible sentences: every one has a dotted key and an English default.
// Each module keeps its own table of them (the kit's is below; the setup engine, the connection
// kit and the application add theirs the same way), and every lookup goes through this one
// catalogue, so a translation into the current language replaces a table's sentences by key.
// Sentences with inserted values use the placeholders {0}, {1}, ... in the order the caller passes
// the values.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace BrantelKit::Strings {

// One sentence: its key and its English default.
struct Entry {
    std::string_view key;
    std::string_view english;
};

// A module's table of sentences.
using Table = std::span<const Entry>;

// A table's sentences in the current language, by key.
using Translation = std::map<std::string, std::string, std::less<>>;

// Gives `table` its translation into the current language (an empty one takes it away). The
// application sets them at start from the tables it ships for the current locale.
void setTranslation(Table table, Translation translation);

// The sentence for `key` of `table` in the current language: the table's translation where it
// has the key, the English default otherwise. An unknown key gives the key itself, so a missing
// entry shows up plainly instead of as an empty label.
std::string localized(Table table, std::string_view key);

// localized(table, key) with {0}, {1}, ... replaced by `values` in order.
std::string formatted(Table table, std::string_view key,
                      std::initializer_list<std::string_view> values);

// The kit's own sentences.
Table kitTable();
std::string localized(std::string_view key);
std::string formatted(std::string_view key, std::initializer_list<std::string_view> values);

}  // namespace BrantelKit::Strings
