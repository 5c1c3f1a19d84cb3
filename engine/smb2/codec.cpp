/*
 * Encodes and decodes SMB2 file ids and turns host times and names into wire form. Conversions
 * never fail on odd input: times saturate, and bad text is repaired by utf8_lossy, which
 * utf16le_lossy calls only when strict encoding refuses the name.
 */
#include "engine/smb2/codec.hpp"

#include <fmt/format.h>

#include <limits>

namespace brantel_engine::smb2 {

Result<FileId, wire::Truncated> FileId::read(const wire::Reader& in, std::size_t offset) {
    auto persistent = TRY(in.u64(offset));
    auto volatile_part = TRY(in.u64(offset + 8));
    return FileId{persistent, volatile_part};
}

void FileId::write(wire::Writer& out) const {
    out.u64(persistent).u64(volatile_);
}

std::string EncodeError::text() const {
    return fmt::format("{} does not fit", field);
}

std::uint64_t filetime_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t epoch_seconds = 11644473600ULL;
    const std::uint64_t secs = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
    const std::uint64_t nanos =
        nanoseconds < 0
            ? 0
            : static_cast<std::uint64_t>(std::min<std::int64_t>(nanoseconds, 999999999));
    std::uint64_t ticks = max;
    // Both bounds are tested before multiplying, so the product cannot wrap; beyond them ticks
    // stays at max. One second and 250 ns give 11644473601 * 10000000 + 2, since nanoseconds round
    // down to whole ticks.
    if (secs <= max - epoch_seconds && secs + epoch_seconds <= max / 10000000ULL)
        ticks = (secs + epoch_seconds) * 10000000ULL;
    const std::uint64_t extra = nanos / 100;
    return ticks > max - extra ? max : ticks + extra;
}

std::string utf8_lossy(wire::ByteView bytes) {
    const std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<unsigned char>(in[i]);
        const std::size_t len = b < 0x80             ? 1
                                : (b & 0xE0) == 0xC0 ? 2
                                : (b & 0xF0) == 0xE0 ? 3
                                : (b & 0xF8) == 0xF0 ? 4
                                                     : 0;
        // A stray continuation byte has len 0, and the bounds test catches a sequence cut off by
        // the end. Failure skips one byte, not len, so valid text after it survives: E2 82 41
        // gives two U+FFFD, then "A".
        if (len != 0 && i + len <= in.size() && wire::valid_utf8(in.substr(i, len))) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

wire::Bytes utf16le_lossy(std::string_view utf8) {
    if (auto exact = wire::utf16le_encode(utf8)) return std::move(*exact);
    return wire::utf16le_encode(utf8_lossy(wire::as_bytes(utf8))).value_or(wire::Bytes{});
}

}  // namespace brantel_engine::smb2
