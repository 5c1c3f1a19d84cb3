#include "app/shell/string_catalogue.hpp"

#include "app/shell/askvesk/askvesk_copy.hpp"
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

}  // namespace Brantel::StringCatalogue
