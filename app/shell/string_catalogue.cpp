#include "app/shell/string_catalogue.hpp"

#include "app/runtime/translations.hpp"
#include "app/shell/askvesk/askvesk_copy.hpp"
#include "app/shell/intents/app_intents.hpp"
#include "app/shell/ui/kit_strings.hpp"

namespace Brantel::StringCatalogue {

std::vector<BrantelKit::Strings::Table> tables() {
    return {shellStringTable(),    entryStringTable(),  popoverStringTable(),  guidedStringTable(),
            adoptionStringTable(), updateStringTable(), settingsStringTable(), paneStringTable(),
            AskVeskCopy::table(),  kitStringTable()};
}

std::set<std::string> keys() {
    std::set<std::string> out;
    for (const auto& table : tables())
        for (const auto& entry : table) out.insert(std::string(entry.key));
    return out;
}

void loadTranslations(const QLocale& locale) {
    const QString folder = QString::fromLatin1(kLocalizations);
    BrantelRuntime::Translations::load(IntentTexts::appShortcutsTable(), "AppShortcuts", folder,
                                       locale);
    BrantelRuntime::Translations::load(IntentTexts::infoPlistTable(), "InfoPlist", folder, locale);
    for (const auto& table : tables())
        BrantelRuntime::Translations::load(table, "Localizable", folder, locale);
}

}  // namespace Brantel::StringCatalogue
