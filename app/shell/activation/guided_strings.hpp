// The texts of guided activation's card and of the destination actions: their table in the kit's catalogue.
#pragma once

#include <QString>
#include <string_view>

namespace Brantel {

QString guidedText(std::string_view key);

}  // namespace Brantel
