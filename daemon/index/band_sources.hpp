// The band sources: how the index reads a byte range of one band of a sparse bundle. LocalBands
// reads the band files on the daemon's disk; LayeredBands reads the local file first and fetches
// what is missing from the bucket, because the share's storage truncates a band file locally once
// its upload is complete, so older bands may exist only in the bucket. EitherBands lets a caller
// pick one of the two at run time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "daemon/index/walker.hpp"
#include "engine/objectstore/r2.hpp"
#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_daemon::index::walker {

using brantel_engine::wire::Bytes;

// The band file's name: the band number in lower-case hexadecimal without leading zeros.
std::string band_file_name(std::uint64_t band);

// What a band source needs of the bucket: one ranged GET of one object. The body on status 200
// or 206, none when the object does not exist, otherwise the storage error's display text.
class ObjectRanges {
  public:
    virtual ~ObjectRanges() = default;
    virtual brantel_engine::Result<std::optional<Bytes>, std::string> get_object(
        const std::string& key, std::uint64_t offset, std::uint64_t length) const = 0;
};

// The object-store client as a band source's bucket. A range that starts past the end of an
// object (status 416) is a band tail the bucket does not hold: it reads as zeros, like a tail
// the local file does not hold.
class R2Ranges final : public ObjectRanges {
  public:
    explicit R2Ranges(std::shared_ptr<const brantel_engine::r2::Client> client)
        : client_(std::move(client)) {}
    brantel_engine::Result<std::optional<Bytes>, std::string> get_object(
        const std::string& key, std::uint64_t offset, std::uint64_t length) const override;

  private:
    std::shared_ptr<const brantel_engine::r2::Client> client_;
};

// A shared band-source view of the client; none without a client.
std::shared_ptr<const ObjectRanges> r2_ranges(
    std::shared_ptr<const brantel_engine::r2::Client> client);

class LocalBands final : public BandSource {
  public:
    explicit LocalBands(std::filesystem::path bands_dir) : bands_dir_(std::move(bands_dir)) {}

    IndexResult<Bytes> read_band(std::uint64_t band, std::uint64_t offset,
                                 std::uint64_t length) const override;
    const std::filesystem::path& bands_dir() const { return bands_dir_; }

  private:
    std::filesystem::path bands_dir_;
};

// One cached remote read: the bytes and the exact range they answer.
struct Page {
    std::shared_ptr<const Bytes> bytes;
    std::uint64_t band = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

class LayeredBands final : public BandSource {
  public:
    // Page bytes a source keeps at most; a larger body is returned without caching.
    static constexpr std::uint64_t kCacheBytes = 1048576;

    // `bundle_dir` is the bundle folder on the daemon's disk; its "bands" folder is read locally
    // and its last component names the bundle in the bucket. Without `client`, nothing is fetched.
    LayeredBands(const std::filesystem::path& bundle_dir, std::string remote_prefix,
                 std::shared_ptr<const ObjectRanges> client);

    IndexResult<Bytes> read_band(std::uint64_t band, std::uint64_t offset,
                                 std::uint64_t length) const override;

    // The bucket's bytes of a range: none without a client or when the object does not exist.
    IndexResult<std::optional<Bytes>> read_remote(std::uint64_t band, std::uint64_t offset,
                                                  std::uint64_t length) const;

    // The object key of a band: prefix "/" bundle "/bands/" hex band number.
    std::string object_key(std::uint64_t band) const;

    std::uint64_t cached_bytes_for_test() const;
    // Runs between reading the local file's size and reading its bytes, so a test can shrink
    // the file at the moment the share's storage would.
    void set_after_size_for_test(std::function<void()> hook) { after_size_ = std::move(hook); }

  private:
    struct Cache {
        std::mutex mu;
        std::list<Page> pages;  // least recently used first
        std::uint64_t total = 0;
    };

    std::filesystem::path local_bands_;
    std::string bundle_segment_;  // bundle folder name followed by "/bands"
    std::string remote_prefix_;
    std::shared_ptr<const ObjectRanges> client_;
    std::unique_ptr<Cache> cache_;
    std::function<void()> after_size_;
};

class EitherBands final : public BandSource {
  public:
    explicit EitherBands(LocalBands local) : source_(std::move(local)) {}
    explicit EitherBands(LayeredBands layered) : source_(std::move(layered)) {}

    IndexResult<Bytes> read_band(std::uint64_t band, std::uint64_t offset,
                                 std::uint64_t length) const override;

  private:
    std::variant<LocalBands, LayeredBands> source_;
};

}  // namespace brantel_daemon::index::walker
