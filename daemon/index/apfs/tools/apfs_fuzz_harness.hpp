// One fuzz input through the whole APFS reader. The input is a list of container blocks, each
// a little-endian u32 block number, a u16 length and that many bytes (the rest of the block is
// zeros). When the input's first byte is even, every block gets its Fletcher-64 rewritten after
// the mutation, so that the fuzzer reaches past the checksums into the structures.
//
// Shared by the libFuzzer target (apfs_fuzz.cpp) and the corpus replay in the daemon's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/index/apfs/backup.hpp"
#include "daemon/index/apfs/checkpoint.hpp"
#include "daemon/index/apfs/select.hpp"

namespace brantel_apfs_fuzz {

namespace apfs = brantel_daemon::index::apfs;
using Bytes = std::vector<std::uint8_t>;

class BlockBands final : public brantel_daemon::index::walker::BandSource {
  public:
    static constexpr std::uint64_t kBand = 1 << 20;
    std::map<std::uint64_t, Bytes> blocks;

    brantel_daemon::index::walker::IndexResult<Bytes> read_band(
        std::uint64_t band, std::uint64_t offset, std::uint64_t length) const override {
        // Reads stay small: the reader never asks for more than a megabyte at once.
        if (length > kBand) length = kBand;
        Bytes out(length, 0);
        if (offset >= kBand) return out;
        const std::uint64_t take = std::min(length, kBand - offset);
        if (band > (UINT64_MAX - offset) / kBand) return out;
        const std::uint64_t at = band * kBand + offset;
        for (std::uint64_t done = 0; done < take;) {
            const std::uint64_t pos = at + done, n = pos / 4096, in = pos % 4096;
            const std::uint64_t chunk = std::min<std::uint64_t>(4096 - in, take - done);
            auto it = blocks.find(n);
            if (it != blocks.end()) std::memcpy(out.data() + done, it->second.data() + in, chunk);
            done += chunk;
        }
        return out;
    }
};

inline std::shared_ptr<BlockBands> parse_input(const std::uint8_t* data, std::size_t size) {
    auto bands = std::make_shared<BlockBands>();
    const bool reseal = size > 0 && (data[0] % 2) == 0;
    std::size_t at = 1;
    while (at + 6 <= size && bands->blocks.size() < 256) {
        std::uint32_t block;
        std::uint16_t len;
        std::memcpy(&block, data + at, 4);
        std::memcpy(&len, data + at + 4, 2);
        at += 6;
        const std::size_t n = std::min<std::size_t>({len, 4096, size - at});
        Bytes b(4096, 0);
        std::memcpy(b.data(), data + at, n);
        at += n;
        if (reseal) apfs::bytes::seal(b);
        bands->blocks[block % (1u << 24)] = std::move(b);
    }
    return bands;
}

// Runs the reader over one input; answers how many files the walk handed on (or -1 on a
// refusal, which is the expected outcome for most inputs).
inline long run_one(const std::uint8_t* data, std::size_t size) {
    auto bands = parse_input(data, size);
    // The walker hands over the leading megabyte; the first 64 KiB (16 blocks) keep the fuzzer
    // fast while the search for the container start still has room to wander.
    const auto head = bands->read_band(0, 0, 64 << 10);
    auto start = apfs::checkpoint::container_start(bands, BlockBands::kBand, *head);
    if (!start.ok() || !*start) return -1;
    auto c = apfs::volume::Container::open(bands, BlockBands::kBand, **start);
    if (!c.ok()) return -1;
    // Every node the container names, through the node parser directly.
    for (const auto& [n, b] : bands->blocks) {
        auto node = apfs::btree::read_node(c->image(), n);
        if (!node.ok()) continue;
        for (std::uint32_t i = 0; i < node->key_count && i < 512; ++i) (void)node->entry(i);
    }
    for (const std::uint64_t oid : c->volume_oids) {
        auto v = c->volume(oid);
        if (!v.ok()) continue;
        auto root = v->list_root();
        (void)root;
        apfs::walk::NodeCache cache;
        auto r = v->find_child(cache, 1, "root");
        if (r.ok() && *r) (void)v->read_below(cache, **r, {"a", "b"}, 1 << 16);
    }
    auto chosen = apfs::select::select_backup_volume(*c);
    if (!chosen.ok()) return -1;
    long rows = 0;
    auto walked = apfs::backup::walk_backup(
        *chosen, [&](const apfs::CatalogEntry&, const std::string&) -> apfs::Res<void> {
            ++rows;
            return {};
        });
    return walked.ok() ? rows : -1;
}

// The input format of a whole image (its non-zero blocks, trailing zeros cut).
inline Bytes encode(const std::map<std::uint64_t, Bytes>& blocks, bool reseal) {
    Bytes out{static_cast<std::uint8_t>(reseal ? 0 : 1)};
    for (const auto& [n, b] : blocks) {
        std::size_t len = b.size();
        while (len > 0 && b[len - 1] == 0) --len;
        const std::uint32_t block = static_cast<std::uint32_t>(n);
        const std::uint16_t l = static_cast<std::uint16_t>(len);
        out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&block),
                   reinterpret_cast<const std::uint8_t*>(&block) + 4);
        out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&l),
                   reinterpret_cast<const std::uint8_t*>(&l) + 2);
        out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len));
    }
    return out;
}

}  // namespace brantel_apfs_fuzz
