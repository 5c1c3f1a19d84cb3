// The UI kit's texts: the labels its components show (pill titles and reading labels, keyed by
// their own English) and the sentences of its destination pieces, as one table in the catalogue.
#pragma once

#include <QString>
#include <initializer_list>
#include <string_view>

#include "app/kit/strings.hpp"

namespace Brantel {

BrantelKit::Strings::Table kitStringTable();

// The text of `key` in the kit's table.
QString kitText(std::string_view key);
QString kitText(std::string_view key, std::initializer_list<std::string_view> values);

}  // namespace Brantel
