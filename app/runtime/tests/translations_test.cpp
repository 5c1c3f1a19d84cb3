// The current language's tables: reading a strings file, the languages a locale looks in, and a
// table that prefers its translation and keeps its English for the keys the translation lacks.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <array>

#include "app/runtime/strings.hpp"
#include "app/runtime/translations.hpp"

namespace {

namespace Translations = BrantelRuntime::Translations;
using BrantelKit::Strings::Entry;
using BrantelKit::Strings::Translation;

TEST(Translations, StringsFilesReadOrAreRefused) {
    // The sample mixes both comment kinds, an equals sign without blanks, a blank before a
    // semicolon, all four escapes and non-ASCII text. Its last entry ends without a line break.
    const auto read = Translations::parse(
        "/* A table. */\n"
        "\"Show Brantel\" = \"Brantel anzeigen\";\n"
        "// one more\n"
        "\"a \\\"quoted\\\" key\"=\"two\\nlines \\\\ \\t tab\" ;\n"
        "\"Ready \u2014 %@\" = \"Bereit \u2014 %@\";");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, (Translation{{"Show Brantel", "Brantel anzeigen"},
                                  {"a \"quoted\" key", "two\nlines \\ \t tab"},
                                  {"Ready \u2014 %@", "Bereit \u2014 %@"}}));
    // Empty text is a valid table with no entries, which differs from the refusals below.
    EXPECT_EQ(Translations::parse(""), Translation{});
    // In order: no semicolon, no equals sign, an unquoted key, an unclosed value, an unknown
    // escape and an unclosed comment.
    for (const char* bad : {"\"a\" = \"b\"", "\"a\" \"b\";", "a = \"b\";", "\"a\" = \"b;",
                            "\"a\" = \"\\q\";", "/* open \"a\" = \"b\";"})
        EXPECT_FALSE(Translations::parse(bad).has_value()) << bad;
}

TEST(Translations, LanguagesOfALocale) {
    const QStringList german = Translations::languages(QLocale("de_DE"));
    EXPECT_TRUE(german.contains("de_DE") && german.contains("de-DE") && german.contains("de"))
        << german.join(' ').toStdString();
    // indexOf gives -1 for a missing entry, so this comparison means something only with the
    // contains checks above.
    EXPECT_LT(german.indexOf("de_DE"), german.indexOf("de"));  // the region's table first
    EXPECT_TRUE(Translations::languages(QLocale("fr")).contains("fr"));
    // The list stops at the first English or C language, and here that is the very first one, so
    // no folder is left to look in.
    EXPECT_EQ(Translations::languages(QLocale("en_US")), QStringList{});
    EXPECT_EQ(Translations::languages(QLocale::c()), QStringList{});
}

// The last key differs from its English text, so a lookup that returned the key would show.
constexpr std::array<Entry, 3> kTable{{
    {"Show Brantel", "Show Brantel"},
    {"Quit Brantel", "Quit Brantel"},
    {"status.line", "Backed up {0} ago"},
}};

TEST(Translations, ATableLooksUpItsLanguageFirstAndEnglishOtherwise) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("de.lproj"));
    QFile file(dir.path() + "/de.lproj/Table.strings");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "\"Show Brantel\" = \"Brantel anzeigen\";\n\"status.line\" = \"Vor {0} gesichert\";\n"
        "\"not in the table\" = \"nie\";\n");
    // Closing flushes the text to disk before load opens the same path by itself.
    file.close();

    // There is no folder for de_AT, so the search must go on to plain "de".
    ASSERT_TRUE(Translations::load(kTable, "Table", dir.path(), QLocale("de_AT")));
    EXPECT_EQ(BrantelRuntime::localized(kTable, "Show Brantel"), "Brantel anzeigen");
    EXPECT_EQ(BrantelRuntime::localized(kTable, "Quit Brantel"), "Quit Brantel");  // untranslated
    EXPECT_EQ(BrantelRuntime::formatted(kTable, "status.line", {"2 h"}), "Vor 2 h gesichert");
    // The file does translate this key, but the table lacks it, so the lookup gives back the key
    // itself and not "nie".
    EXPECT_EQ(BrantelRuntime::localized(kTable, "not in the table"), "not in the table");

    // A language the folder lacks, or English: the English texts again.
    for (const char* other : {"fr_FR", "en_GB"}) {
        // German is set anew in each round, so the English text below shows that the failed load
        // removed a translation.
        ASSERT_TRUE(Translations::load(kTable, "Table", dir.path(), QLocale("de")));
        EXPECT_FALSE(Translations::load(kTable, "Table", dir.path(), QLocale(other))) << other;
        EXPECT_EQ(BrantelRuntime::localized(kTable, "Show Brantel"), "Show Brantel") << other;
    }
    // An unreadable table is passed over.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The entry stops before its value, so parse gives none and load has no further language with
    // a file to turn to.
    file.write("\"Show Brantel\" = ");
    file.close();
    EXPECT_FALSE(Translations::load(kTable, "Table", dir.path(), QLocale("de")));
    EXPECT_EQ(BrantelRuntime::localized(kTable, "Show Brantel"), "Show Brantel");
}

}  // namespace
