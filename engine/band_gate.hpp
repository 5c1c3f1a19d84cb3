// What a disk tree's file operations ask of the durability layer when a bucket is configured:
// every write, zero-fill, flush, close, delete and rename of a share file passes through it, so
// that an answer is given only once the bytes are safe. The durability layer's `Bands`
// implements this interface; `FileOps::with_bands` plugs it into a tree. Without a bucket there
// is no gate and share files are plain local files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/result.hpp"
#include "engine/wire.hpp"

namespace brantel_engine::durability {

// The error of every durability step, with the fixed text a log line shows.
struct GateError {
    enum class Kind {
        Storage,        // the object store failed; `message` is its error text
        LocalStorage,   // the staging file failed; `message` and the operating-system error
        TooLarge,       // the file outgrew the largest object a multipart upload assembles
        QuotaExceeded,  // the storage budget would be passed
    };
    Kind kind;
    std::string message;
    std::error_code os_error;

    std::string text() const {
        switch (kind) {
            case Kind::Storage:
                return "storage: " + message;
            case Kind::LocalStorage:
                return "local storage: " + message;
            case Kind::TooLarge:
                return "band exceeds the largest assembliable object";
            case Kind::QuotaExceeded:
                return "storage quota exceeded";
        }
        return "durability failure";
    }
};

}  // namespace brantel_engine::durability

namespace brantel_engine::fs_ops {

// Names are band names: the share-relative path without leading separators, "/" between
// components (`band_relative`).
class BandGate {
  public:
    using Path = std::filesystem::path;
    template <class T>
    using GateResult = Result<T, durability::GateError>;

    virtual ~BandGate() = default;

    virtual GateResult<void> write(std::string_view name, const Path& host_path,
                                   std::uint64_t offset, wire::ByteView data) = 0;
    virtual GateResult<void> zero(std::string_view name, const Path& host_path,
                                  std::uint64_t offset, std::uint64_t length) = 0;
    virtual GateResult<void> flush(std::string_view name) = 0;
    virtual GateResult<void> finish(std::string_view name) = 0;
    virtual GateResult<void> remove(std::string_view name) = 0;
    virtual GateResult<void> remove_dir(std::string_view name) = 0;
    virtual GateResult<void> rekey(std::string_view from, std::string_view to) = 0;
    virtual GateResult<void> restage(std::string_view name, const Path& host_path) = 0;
    virtual bool is_band(std::string_view name) = 0;
    // Bytes written but not yet uploaded; 0 when the file is not open.
    virtual std::uint64_t pending(std::string_view name) = 0;

    // The storage budget and the current usage, when the share has a budget.
    struct Budget {
        std::uint64_t quota = 0;
        std::uint64_t used = 0;
    };
    virtual std::optional<Budget> budget() = 0;
};

}  // namespace brantel_engine::fs_ops
