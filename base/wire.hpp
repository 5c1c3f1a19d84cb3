// Little-endian wire primitives shared by every SMB2 message codec: the truncation error, a
// bounds-checked reader, the byte writer and strict UTF-16LE text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace brantel_engine::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A reader asked for more bytes than its input holds.
struct Truncated {
    std::size_t offset = 0;     // where the missing field starts
    std::size_t wanted = 0;     // its size in bytes
    std::size_t available = 0;  // bytes present from `offset` on (0 when none)

    std::string text() const;
    bool operator==(const Truncated&) const = default;
};

Truncated truncated_at(ByteView input, std::size_t offset, std::size_t wanted);

inline std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Bounds-checked little-endian reads at absolute offsets of one input.
class Reader {
public:
    explicit Reader(ByteView input) : in_(input) {}

    std::size_t size() const { return in_.size(); }
    ByteView input() const { return in_; }

    Result<std::uint8_t, Truncated> u8(std::size_t offset) const;
    Result<std::uint16_t, Truncated> u16(std::size_t offset) const;
    Result<std::uint32_t, Truncated> u32(std::size_t offset) const;
    Result<std::uint64_t, Truncated> u64(std::size_t offset) const;
    // `len` bytes at `offset`, as a view into the input.
    Result<ByteView, Truncated> bytes(std::size_t offset, std::size_t len) const;
    template <std::size_t N>
    Result<std::array<std::uint8_t, N>, Truncated> array(std::size_t offset) const {
        auto view = bytes(offset, N);
        if (!view.ok()) return Err{view.error()};
        std::array<std::uint8_t, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = (*view)[i];
        return out;
    }

private:
    ByteView in_;
};

// A growable byte vector that message encoders append to.
class Writer {
public:
    Writer() = default;
    explicit Writer(std::size_t reserve) { buf_.reserve(reserve); }

    Writer& u8(std::uint8_t v);
    Writer& u16(std::uint16_t v);
    Writer& u32(std::uint32_t v);
    Writer& u64(std::uint64_t v);
    Writer& bytes(ByteView run);
    Writer& bytes(std::string_view run);
    Writer& zeros(std::size_t count);
    // Appends zero bytes until the length is a multiple of `align`.
    Writer& pad_to(std::size_t align);

    // Overwrites an already written field.
    void put_u16(std::size_t offset, std::uint16_t v);
    void put_u32(std::size_t offset, std::uint32_t v);
    void put_u64(std::size_t offset, std::uint64_t v);

    std::size_t size() const { return buf_.size(); }
    const Bytes& data() const { return buf_; }
    Bytes take() { return std::move(buf_); }

private:
    Bytes buf_;
};

// Strict UTF-16LE to UTF-8: an odd length or an unpaired surrogate gives nothing.
std::optional<std::string> utf16le_decode(ByteView run);
// UTF-8 to UTF-16LE; nothing when the input is not valid UTF-8.
std::optional<Bytes> utf16le_encode(std::string_view utf8);
// UTF-8 text to UTF-16 code units; nothing when the input is not valid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view units);  // unpaired surrogates become U+FFFD
bool valid_utf8(std::string_view text);
// Decodes the code point of valid UTF-8 at `i` (below the text's end) and moves `i` past it;
// nothing, with `i` unmoved, when the bytes there are not UTF-8.
std::optional<char32_t> next_utf8(std::string_view text, std::size_t& i);
// Appends one code point (below U+110000) as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// Bytes read as UTF-8 with every invalid byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends `text` so that it reads back as it was and cannot pass for anything else on one line
// of a log or a terminal: a backslash starts every escape (so it is doubled itself), "\n", "\r"
// and "\t" stand for themselves, "\xNN" for another control byte, DEL or a byte that is not
// UTF-8, "\u{N}" for a code point that shows as something else (C1 controls, line and paragraph
// separators, format characters such as the bidirectional marks, characters that show as
// nothing, spaces other than U+0020); with `in_quotes` a double quote is escaped too.
void append_escaped(std::string& out, std::string_view text, bool in_quotes = false);
// The same, as a new text.
std::string escaped(std::string_view text);

// Lower-case hexadecimal of a byte run, for diagnostics and tests.
std::string to_hex(ByteView run);
// Hexadecimal (any case, whitespace ignored) to bytes; nothing on a bad digit or odd count.
std::optional<Bytes> from_hex(std::string_view hex);

inline ByteView as_bytes(std::string_view s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace brantel_engine::wire
