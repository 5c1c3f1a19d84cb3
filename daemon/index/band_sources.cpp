#include "daemon/index/band_sources.hpp"

#include "engine/share/platform_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine/durability/durability.hpp"

namespace brantel_daemon::index::walker {

namespace {
using brantel_engine::platform_fs::Fd;

// A file descriptor closed when it goes out of scope: no handle stays open between reads.

std::string system_error(int err) {
    return std::strerror(err);
}

// Reads as much of [offset, offset + want) as the file holds into `out`; returns the count read,
// which is short only where the file ends.
IndexResult<std::uint64_t> read_at(int fd, const std::filesystem::path& path, std::uint8_t* out,
                                   std::uint64_t offset, std::uint64_t want) {
    std::uint64_t done = 0;
    while (done < want) {
        const std::uint64_t at = offset + done;
        if (at > static_cast<std::uint64_t>(INT64_MAX)) break;  // no file reaches that far
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(want - done, 2147483647));
        const ssize_t got = ::pread(fd, out + done, chunk, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return brantel_engine::Err{IndexError::message(
                fmt::format("reading {}: {}", path.string(), system_error(errno)))};
        }
        if (got == 0) break;
        done += static_cast<std::uint64_t>(got);
    }
    return done;
}

// Opens a band file read-only: -1 with errno ENOENT when it does not exist. Only a regular file
// opens, and the open never waits (a FIFO put in its place would hold the index thread).
IndexResult<int> open_band(const std::filesystem::path& path) {
    const int fd = brantel_engine::platform_fs::open_served(path, O_RDONLY);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return brantel_engine::Err{
            IndexError::message(fmt::format("{}: not a regular file", path.string()))};
    }
    if (fd < 0 && errno != ENOENT) {
        return brantel_engine::Err{
            IndexError::message(fmt::format("{}: {}", path.string(), system_error(errno)))};
    }
    return fd;
}

// The last component of a folder path, ignoring a trailing separator.
std::string last_component(const std::filesystem::path& dir) {
    auto name = dir.filename();
    if (name.empty()) name = dir.parent_path().filename();
    return name.string();
}

}  // namespace

std::string band_file_name(std::uint64_t band) {
    return fmt::format("{:x}", band);
}

brantel_engine::Result<std::optional<Bytes>, std::string> R2Ranges::get_object(
    const std::string& key, std::uint64_t offset, std::uint64_t length) const {
    using brantel_engine::r2::StorageError;
    auto got = client_->get_object(key, offset, length);
    if (got.ok()) return std::move(got).value();
    const StorageError& e = got.error();
    // The client reports a range that overflows u64 with the same status; that one stays an
    // error. Every other 416 means the range begins where the object has already ended.
    const bool overflows = length > UINT64_MAX - offset;
    if (e.kind == StorageError::Kind::Http && e.status == 416 && !overflows) {
        return std::optional<Bytes>{};
    }
    return brantel_engine::Err{e.text()};
}

std::shared_ptr<const ObjectRanges> r2_ranges(
    std::shared_ptr<const brantel_engine::r2::Client> client) {
    if (!client) return nullptr;
    return std::make_shared<const R2Ranges>(std::move(client));
}

IndexResult<Bytes> LocalBands::read_band(std::uint64_t band, std::uint64_t offset,
                                         std::uint64_t length) const {
    const auto path = bands_dir_ / band_file_name(band);
    Bytes out(length, 0);
    const int raw = TRY(open_band(path));
    if (raw < 0) return out;  // a band left out of the bundle holds only zeros
    Fd fd(raw);
    // A band file that ends inside the range leaves the rest zero: its tail held only zeros.
    TRY(read_at(fd.get(), path, out.data(), offset, length));
    return out;
}

LayeredBands::LayeredBands(const std::filesystem::path& bundle_dir, std::string remote_prefix,
                           std::shared_ptr<const ObjectRanges> client)
    : local_bands_(bundle_dir / "bands"),
      remote_prefix_(std::move(remote_prefix)),
      client_(std::move(client)),
      cache_(std::make_unique<Cache>()) {
    auto name = last_component(bundle_dir);
    if (!brantel_engine::wire::valid_utf8(name)) name.clear();
    bundle_segment_ = name + "/bands";
}

std::string LayeredBands::object_key(std::uint64_t band) const {
    return remote_prefix_ + "/" + bundle_segment_ + "/" + band_file_name(band);
}

IndexResult<Bytes> LayeredBands::read_band(std::uint64_t band, std::uint64_t offset,
                                           std::uint64_t length) const {
    const auto path = local_bands_ / band_file_name(band);
    Bytes out(length, 0);
    // A committed band file keeps its length but not its bytes (the share's storage emptied it
    // and marked it so); such a file is read from the bucket as a whole.
    auto emptied = [&] {
        return client_ && brantel_engine::durability::staging_state(path) ==
                              brantel_engine::durability::kStateBucket;
    };
    const bool held_remotely = emptied();
    const int raw = held_remotely ? -1 : TRY(open_band(path));
    if (raw < 0) {
        auto remote = TRY(read_remote(band, offset, length));
        if (remote)
            std::copy_n(remote->begin(), std::min<std::uint64_t>(remote->size(), length),
                        out.begin());
        return out;
    }
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return brantel_engine::Err{
            IndexError::message(fmt::format("{}: {}", path.string(), system_error(errno)))};
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (after_size_) after_size_();
    const std::uint64_t have = size > offset ? size - offset : 0;
    const std::uint64_t want = std::min(have, length);
    // The local file may end before the range does (its upload finished and it was truncated),
    // and it may shrink while it is read: either way the bytes it did not give come from the
    // bucket, never as zeros standing in for data.
    std::uint64_t n = want > 0 ? TRY(read_at(fd.get(), path, out.data(), offset, want)) : 0;
    // Emptied while it was read: what was read may be holes.
    if (emptied()) {
        std::fill(out.begin(), out.end(), 0);
        n = 0;
    }
    if (n < length && client_) {
        auto remote = TRY(read_remote(band, offset + n, length - n));
        if (remote) {
            std::copy_n(remote->begin(), std::min<std::uint64_t>(remote->size(), length - n),
                        out.begin() + static_cast<std::ptrdiff_t>(n));
        }
    }
    return out;
}

IndexResult<std::optional<Bytes>> LayeredBands::read_remote(std::uint64_t band,
                                                            std::uint64_t offset,
                                                            std::uint64_t length) const {
    if (!client_) return std::optional<Bytes>{};
    {
        std::lock_guard lock(cache_->mu);
        auto& pages = cache_->pages;
        for (auto it = pages.begin(); it != pages.end(); ++it) {
            if (it->band == band && it->offset == offset && it->length == length) {
                pages.splice(pages.end(), pages, it);  // now the most recently used
                return std::optional<Bytes>{*pages.back().bytes};
            }
        }
    }
    // The network request runs without the cache's lock.
    const auto key = object_key(band);
    auto got = client_->get_object(key, offset, length);
    if (!got.ok()) {
        return brantel_engine::Err{
            IndexError::remote_band(fmt::format("{}: {}", key, got.error()))};
    }
    auto body = std::move(got).value();
    if (!body) return std::optional<Bytes>{};
    const std::uint64_t count = body->size();
    if (count <= kCacheBytes) {
        auto shared = std::make_shared<const Bytes>(*body);
        std::lock_guard lock(cache_->mu);
        auto& pages = cache_->pages;
        while (!pages.empty() && cache_->total + count > kCacheBytes) {
            cache_->total -= pages.front().bytes->size();
            pages.pop_front();
        }
        cache_->total += count;
        pages.push_back(Page{std::move(shared), band, offset, length});
    }
    return body;
}

std::uint64_t LayeredBands::cached_bytes_for_test() const {
    std::lock_guard lock(cache_->mu);
    return cache_->total;
}

IndexResult<Bytes> EitherBands::read_band(std::uint64_t band, std::uint64_t offset,
                                          std::uint64_t length) const {
    return std::visit([&](const auto& s) { return s.read_band(band, offset, length); }, source_);
}

}  // namespace brantel_daemon::index::walker
