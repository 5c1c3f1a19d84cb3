/*
 * Converts between raw bytes and integers, UTF-8, UTF-16, hexadecimal and escaped text. Reads
 * check their range first and hand back a Truncated error in place of a value; writes append to
 * one growing buffer, whose fields can be overwritten later by offset. UTF-8 decoding rests on
 * next_utf8, which takes one code point at a time and moves the caller's index only on success.
 * The strict converters give up at the first failure, while the lossy and escaping ones handle a
 * single bad byte and go on.
 */
#include "base/wire.hpp"

#include <fmt/format.h>

namespace brantel_engine::wire {

std::string Truncated::text() const {
    return fmt::format("truncated input: wanted {} bytes at offset {}, {} available", wanted, offset,
                       available);
}

Truncated truncated_at(ByteView input, std::size_t offset, std::size_t wanted) {
    // The count is clamped to 0 at or past the end, where the unsigned subtraction would wrap. For
    // a 10-byte input, offset 8 reports 2 available and offset 12 reports 0.
    return Truncated{offset, wanted, offset < input.size() ? input.size() - offset : 0};
}

Result<std::uint8_t, Truncated> Reader::u8(std::size_t offset) const {
    if (offset >= in_.size()) return Err{truncated_at(in_, offset, 1)};
    return in_[offset];
}
Result<std::uint16_t, Truncated> Reader::u16(std::size_t offset) const {
    // The offset is compared first so that the subtraction cannot wrap, and the remainder is
    // tested because offset + 2 could overflow for a huge offset. With 5 bytes, offset 3 passes
    // and offset 4 fails.
    if (offset > in_.size() || in_.size() - offset < 2) return Err{truncated_at(in_, offset, 2)};
    return load_u16(in_.data() + offset);
}
Result<std::uint32_t, Truncated> Reader::u32(std::size_t offset) const {
    if (offset > in_.size() || in_.size() - offset < 4) return Err{truncated_at(in_, offset, 4)};
    return load_u32(in_.data() + offset);
}
Result<std::uint64_t, Truncated> Reader::u64(std::size_t offset) const {
    if (offset > in_.size() || in_.size() - offset < 8) return Err{truncated_at(in_, offset, 8)};
    return load_u64(in_.data() + offset);
}
Result<ByteView, Truncated> Reader::bytes(std::size_t offset, std::size_t len) const {
    // A zero length at exactly the end passes and gives an empty view; one byte further on it is
    // an error.
    if (offset > in_.size() || in_.size() - offset < len) return Err{truncated_at(in_, offset, len)};
    // The view borrows the input's memory and is valid only as long as that memory is.
    return in_.subspan(offset, len);
}

Writer& Writer::u8(std::uint8_t v) {
    buf_.push_back(v);
    return *this;
}
Writer& Writer::u16(std::uint16_t v) {
    std::uint8_t b[2];
    store_u16(b, v);
    buf_.insert(buf_.end(), b, b + 2);
    return *this;
}
Writer& Writer::u32(std::uint32_t v) {
    std::uint8_t b[4];
    store_u32(b, v);
    buf_.insert(buf_.end(), b, b + 4);
    return *this;
}
Writer& Writer::u64(std::uint64_t v) {
    std::uint8_t b[8];
    store_u64(b, v);
    buf_.insert(buf_.end(), b, b + 8);
    return *this;
}
Writer& Writer::bytes(ByteView run) {
    // The run must not lie in this writer's own buffer, since a vector cannot insert a range of
    // its own elements.
    buf_.insert(buf_.end(), run.begin(), run.end());
    return *this;
}
Writer& Writer::bytes(std::string_view run) { return bytes(as_bytes(run)); }
Writer& Writer::zeros(std::size_t count) {
    buf_.insert(buf_.end(), count, 0);
    return *this;
}
// Alignment counts from the start of the buffer and must not be 0, which would divide by zero. A
// length of 13 with align 8 grows to 16, and a length of 16 stays.
Writer& Writer::pad_to(std::size_t align) {
    while (buf_.size() % align != 0) buf_.push_back(0);
    return *this;
}
// Stores straight into the buffer without growing it, so the whole field must already have been
// written, for example as a placeholder. The same holds for the two wider forms.
void Writer::put_u16(std::size_t offset, std::uint16_t v) { store_u16(buf_.data() + offset, v); }
void Writer::put_u32(std::size_t offset, std::uint32_t v) { store_u32(buf_.data() + offset, v); }
void Writer::put_u64(std::size_t offset, std::uint64_t v) { store_u64(buf_.data() + offset, v); }

// The lead byte gives the length and the top bits, and each continuation byte adds six more. For
// E2 82 AC the value goes from 2 to 0x82 to 0x20AC.
std::optional<char32_t> next_utf8(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len;
    char32_t cp;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        // A continuation byte (0x80 to 0xBF) or anything from 0xF8 up cannot start a sequence.
        return std::nullopt;
    }
    // Must come before the loop, which would otherwise read past a sequence cut off by the end of
    // the text.
    if (i + len > s.size()) return std::nullopt;
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    // The index moves only after every check has passed, which lets callers resume from the
    // failing byte.
    i += len;
    return cp;
}

std::optional<std::string> utf16le_decode(ByteView run) {
    if (run.size() % 2 != 0) return std::nullopt;
    std::string out;
    // Only a first guess at the size: a two-byte unit from U+0800 up takes three bytes in UTF-8,
    // so the string may still grow.
    out.reserve(run.size());
    const std::size_t n = run.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        char32_t u = load_u16(run.data() + 2 * i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= n) return std::nullopt;
            char32_t lo = load_u16(run.data() + 2 * (i + 1));
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            // Each half carries ten bits of the value above 0x10000: D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = U+1F600.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            // A pair consumes both its units, so a low surrogate seen here has no high one before
            // it.
            return std::nullopt;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        auto cp = next_utf8(utf8, i);
        if (!cp) return std::nullopt;
        if (*cp >= 0x10000) {
            // The reverse split: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower
            // ten bits 0x200 give DE00.
            char32_t v = *cp - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            // This cannot emit a lone surrogate, because next_utf8 refuses those code points.
            out += static_cast<char16_t>(*cp);
        }
    }
    return out;
}

std::optional<Bytes> utf16le_encode(std::string_view utf8) {
    auto units = utf8_to_utf16(utf8);
    if (!units) return std::nullopt;
    Bytes out(units->size() * 2);
    for (std::size_t i = 0; i < units->size(); ++i) store_u16(out.data() + 2 * i, (*units)[i]);
    return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        // Looks at the next unit without consuming it. A high surrogate with no partner falls to
        // the branch below, and the unit after it is still decoded on its own.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size())
        if (!next_utf8(text, i)) return false;
    return true;
}

// Picks the shortest form by value range, which is the form next_utf8 accepts. Surrogates are not
// checked here, so callers have to filter them out first.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t start = i;
        if (next_utf8(bytes, i)) {
            out.append(bytes.substr(start, i - start));
        } else {
            out += "\xEF\xBF\xBD";
            // Skips one byte only, so a broken sequence gives one mark per bad byte: E2 82 41
            // becomes two marks and "A".
            i = start + 1;
        }
    }
    return out;
}

std::string to_hex(ByteView run) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(run.size() * 2);
    for (auto b : run) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::optional<Bytes> from_hex(std::string_view hex) {
    Bytes out;
    // Holds the first digit of a pair, or -1 between pairs. Whitespace leaves it alone, so "4 1"
    // still reads as 0x41.
    int pending = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        else return std::nullopt;
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    // A digit still waiting here means the count was odd.
    if (pending >= 0) return std::nullopt;
    return out;
}

namespace {

// Code points written as an escape: the controls (C1 here; C0 and DEL are bytes below), the
// line and paragraph separators, every format character (among them the bidirectional marks,
// embeddings, overrides and isolates, which reorder what a terminal shows), the other characters
// that show as nothing, and the spaces other than U+0020, which look like the space between
// fields.
bool shown_escaped(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    // Both ends of a range are included. The first one runs through the C1 controls and on to the
    // no-break space, U+00A0.
    static constexpr Range kRanges[] = {
        {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
        {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
        {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},
        {0x180B, 0x180F},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
        {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
        {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto& r : kRanges)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool in_quotes) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x80) {
            ++i;
            if (u == '\\')
                out += "\\\\";
            else if (u == '"' && in_quotes)
                out += "\\\"";
            else if (u == '\n')
                out += "\\n";
            else if (u == '\r')
                out += "\\r";
            else if (u == '\t')
                out += "\\t";
            else if (u < 0x20 || u == 0x7f)
                out += fmt::format("\\x{:02x}", u);
            else
                out += static_cast<char>(u);
            continue;
        }
        const std::size_t start = i;
        const auto cp = next_utf8(text, i);
        if (!cp) {
            // The index has not moved, so just this byte is written as an escape and decoding
            // starts afresh at the next one.
            out += fmt::format("\\x{:02x}", u);
            ++i;
        } else if (shown_escaped(*cp)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        } else {
            out.append(text.substr(start, i - start));
        }
    }
}

std::string escaped(std::string_view text) {
    std::string out;
    append_escaped(out, text);
    return out;
}

}  // namespace brantel_engine::wire
