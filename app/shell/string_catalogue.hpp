// The application's string catalogue as a whole: every table of the application module (each
// defined beside its texts), and the set of their keys. The self-test compares that set with the
// key list kept in the repository's test data (tests/data/selftest/app-string-keys.txt), which a
// change to a table updates in the same commit.
#pragma once

#include <QLocale>
#include <set>
#include <string>
#include <vector>

#include "app/kit/strings.hpp"

namespace Brantel {

BrantelKit::Strings::Table shellStringTable();
BrantelKit::Strings::Table entryStringTable();
BrantelKit::Strings::Table popoverStringTable();
BrantelKit::Strings::Table guidedStringTable();
BrantelKit::Strings::Table adoptionStringTable();
BrantelKit::Strings::Table updateStringTable();
BrantelKit::Strings::Table settingsStringTable();
BrantelKit::Strings::Table paneStringTable();

namespace StringCatalogue {
// The tables of the application module's main catalogue (the shortcut and bundle-information
// tables are catalogues of their own).
std::vector<BrantelKit::Strings::Table> tables();
// Every key of those tables.
std::set<std::string> keys();
// Where the localized tables the application ships are ("<language>.lproj/<table>.strings"):
// inside the executable, as the bundle carries them.
inline constexpr const char* kLocalizations = ":/lproj";
// Gives every table the translation the application ships for `locale`'s language: the shortcut
// and bundle-information tables, and the main catalogue's tables from "Localizable". A table
// without one keeps its English.
void loadTranslations(const QLocale& locale = QLocale::system());
}  // namespace StringCatalogue

}  // namespace Brantel
