// Types shared by every part of the backup index: the one error type, the record the image
// readers hand to the snapshot writers and the store, and the one way the index reads a sparse
// bundle's image. The concrete band sources live in daemon/index/band_sources.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_daemon::index::walker {

// The error of every index operation. The control interface shows `text()` as the detail of its
// "index_failure" answer, so each kind's wording is fixed here and nowhere else.
struct IndexError {
    enum class Kind {
        Message,             // a finished sentence, shown as it is
        Database,            // a SQLite failure: its result code and its message
        TransactionRefused,  // one of the two reasons below
        RowCount,            // a count read back from SQLite that does not fit u64
        RemoteBand,          // a band read from the bucket failed
        UnsupportedVolume,   // an image of a kind the index does not read
    };

    Kind kind = Kind::Message;
    std::string detail;   // the sentence, SQLite message or refusal reason; empty for RowCount
    int sqlite_code = 0;  // Database only: SQLite's (extended) result code

    static IndexError message(std::string sentence) { return {Kind::Message, std::move(sentence)}; }
    static IndexError database(int code, std::string sqlite_message) {
        return {Kind::Database, std::move(sqlite_message), code};
    }
    static IndexError transaction_refused(std::string_view reason) {
        return {Kind::TransactionRefused, std::string(reason)};
    }
    static IndexError row_count() { return {Kind::RowCount, {}}; }
    static IndexError remote_band(std::string sentence) {
        return {Kind::RemoteBand, std::move(sentence)};
    }
    static IndexError unsupported_volume(std::string sentence) {
        return {Kind::UnsupportedVolume, std::move(sentence)};
    }

    std::string text() const;
    bool operator==(const IndexError&) const = default;
};

// The two reasons a transaction step is refused.
inline constexpr std::string_view kTransactionAlreadyOpen = "a transaction is already open";
inline constexpr std::string_view kNoTransactionOpen = "no transaction is open";

template <class T>
using IndexResult = brantel_engine::Result<T, IndexError>;

// One regular file of one backup snapshot, as an image reader hands it to the snapshot writers.
// Folders never become entries.
struct CatalogEntry {
    std::string name;               // last path component
    std::string path;               // path inside the snapshot, components joined by "/"
    std::uint64_t size = 0;         // logical size in bytes
    std::int64_t mtime = 0;         // content-modification time, Unix seconds
    std::uint32_t cnid = 0;         // catalog node id (HFS+ CNID or APFS object id)
    std::uint32_t parent_cnid = 0;  // catalog node id of its folder

    bool operator==(const CatalogEntry&) const = default;
};

// A byte range of one band of a sparse bundle's image. A sparse bundle leaves out bands and band
// tails that hold only zeros, so bytes no band holds read as zeros and every successful read
// returns exactly `length` bytes.
class BandSource {
  public:
    virtual ~BandSource() = default;
    virtual IndexResult<brantel_engine::wire::Bytes> read_band(std::uint64_t band,
                                                               std::uint64_t offset,
                                                               std::uint64_t length) const = 0;
};

}  // namespace brantel_daemon::index::walker
