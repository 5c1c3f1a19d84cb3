// The index's shared error, band source and catalog record as the APFS reader uses them, and the
// two ways the reader builds an error: a structural fault (`fault`) or a layout the index does not
// read (`unsupported`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/index/walker.hpp"
#include "base/result.hpp"

namespace brantel_daemon::index::apfs {

using walker::BandSource;
using walker::CatalogEntry;
using walker::IndexError;

template <class T>
using Res = brantel_engine::Result<T, IndexError>;

IndexError fault(std::string sentence);
IndexError unsupported(std::string sentence);
// Whether an error is a structural fault (`IndexError::Message`), as opposed to an I/O or
// remote failure that no scan may skip.
bool is_fault(const IndexError& e);
// The error's display text.
std::string text_of(const IndexError& e);

}  // namespace brantel_daemon::index::apfs
