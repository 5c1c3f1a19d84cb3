// This computer's host label: the first label of its host name.
#pragma once

#include <QString>
#include <cstddef>
#include <functional>

namespace BrantelConnect::Hostname {

// Fills a zeroed buffer of `size` bytes the way gethostname does.
using Reader = std::function<int(char* buffer, std::size_t size)>;

// The first non-empty "."-separated piece of the host name (decoded as UTF-8, invalid sequences
// repaired); the decoded text itself when there is none.
QString current();
QString current(const Reader& read);

}  // namespace BrantelConnect::Hostname
