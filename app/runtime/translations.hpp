// The current language's string tables: a table shipped as "<language>.lproj/<name>.strings"
// under a folder of localizations is read for the current locale and handed to the catalogue
// (BrantelKit::Strings), which then prefers its sentences to the English defaults.
#pragma once

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <optional>
#include <string_view>

#include "app/kit/strings.hpp"

namespace BrantelRuntime::Translations {

// The localization folders to look in, best first, for `locale`'s languages: "de-DE" gives
// "de_DE", "de-DE" and "de". The list ends at the first English language: English is the
// built-in language, so a language after it is never used.
QStringList languages(const QLocale& locale);

// The sentences of a strings file: lines `"key" = "value";` with /* */ and // comments, and the
// escapes \", \\, \n and \t inside quotes. None when the text does not read as one.
std::optional<BrantelKit::Strings::Translation> parse(const QByteArray& text);

// Reads the table `name` of the first of `locale`'s languages that has it under `folder`
// ("<folder>/<language>.lproj/<name>.strings") and sets it as `table`'s translation; without
// one, `table`'s translation is taken away (its English stands). True when one was set.
bool load(BrantelKit::Strings::Table table, std::string_view name, const QString& folder,
          const QLocale& locale);

}  // namespace BrantelRuntime::Translations
