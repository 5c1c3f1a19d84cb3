/*
 * Decodes QUERY_DIRECTORY requests, packs directory entries into a listing and matches names
 * against a search pattern. encode_entries builds its output apart from the caller's buffer, entry
 * after entry, then links the entries and appends them, so an error return leaves the buffer as it
 * was. Matching takes a byte-wise path when pattern and name are both ASCII and otherwise
 * lowercases both to code points; the two paths share wildcard_match.
 */
#include "engine/smb2/dir.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <algorithm>
#include <clocale>
#include <cwctype>
#include <limits>

namespace brantel_engine::smb2::dir {

std::string ParseError::text() const {
    switch (kind) {
        case Kind::Truncated:
            return truncated.text();
        case Kind::BadStructureSize:
            return fmt::format("query directory structure size {} is not {}", value,
                               request_structure_size);
        case Kind::PatternOutOfRange:
            return "query directory pattern runs past the message";
        case Kind::BadPattern:
            return "query directory pattern is not valid UTF-16LE";
    }
    return {};
}

std::string EncodeError::text() const {
    switch (kind) {
        case Kind::UnservedClass:
            return fmt::format("directory information class {} is not served", info_class);
        case Kind::TooLarge:
            return fmt::format("{} does not fit", field);
    }
    return {};
}

Result<QueryDirectoryRequest, ParseError> QueryDirectoryRequest::parse(wire::ByteView message) {
    if (message.size() < request_fixed_size)
        return Err{ParseError{ParseError::Kind::Truncated,
                              wire::truncated_at(message, 0, request_fixed_size)}};
    const std::uint8_t* m = message.data();
    const std::uint16_t structure = wire::load_u16(m + 64);
    if (structure != request_structure_size)
        return Err{ParseError{ParseError::Kind::BadStructureSize, {}, structure}};

    QueryDirectoryRequest req;
    req.file_information_class = m[66];
    req.flags = m[67];
    req.file_index = wire::load_u32(m + 68);
    req.file_id = FileId{wire::load_u64(m + 72), wire::load_u64(m + 80)};
    req.output_buffer_length = wire::load_u32(m + 92);
    const std::size_t name_offset = wire::load_u16(m + 88);
    const std::size_t name_length = wire::load_u16(m + 90);
    // Without a name the offset is ignored and pattern stays empty, which matches_pattern takes as
    // matching everything.
    if (name_length != 0) {
        if (name_offset > message.size() || name_length > message.size() - name_offset)
            return Err{ParseError{ParseError::Kind::PatternOutOfRange}};
        auto pattern = wire::utf16le_decode(message.subspan(name_offset, name_length));
        if (!pattern) return Err{ParseError{ParseError::Kind::BadPattern}};
        req.pattern = std::move(*pattern);
    }
    return req;
}

namespace {

// Must equal the bytes encode_entries writes ahead of the name: 64 through the name length, 32
// more through Reserved2 and 8 for the file id.
constexpr std::size_t entry_fixed_size = 104;

std::size_t padded(std::size_t n) {
    return (n + 7) / 8 * 8;
}

std::size_t padded_entry(std::size_t name_bytes) {
    return padded(entry_fixed_size + name_bytes);
}

}  // namespace

// Uses the same conversion and rounding as encode_entries, so the two agree: "a.txt" is 10 bytes
// in UTF-16, and 104 + 10 = 114 rounds up to 120.
std::size_t entry_size(std::string_view name) {
    return padded_entry(utf16le_lossy(name).size());
}

Result<std::size_t, EncodeError> encode_entries(wire::Bytes& out,
                                                std::span<const vfs::DirEntry> entries,
                                                std::uint8_t info_class, std::size_t limit) {
    constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    if (info_class != file_id_both_directory_information)
        return Err{EncodeError{EncodeError::Kind::UnservedClass, info_class, {}}};

    wire::Writer w;
    std::vector<std::size_t> starts;
    for (const auto& entry : entries) {
        const wire::Bytes name = utf16le_lossy(entry.name);
        if (name.size() > u32_max)
            return Err{EncodeError{EncodeError::Kind::TooLarge, info_class, "file name"}};
        const std::size_t size = padded_entry(name.size());
        // The first test keeps limit - size from wrapping. With limit 200 and entries of 120
        // bytes, the first fits and the second stops the loop, as 120 > 80. Later, smaller entries
        // are not tried, so the returned count is also how many leading entries were consumed.
        if (size > limit || w.size() > limit - size) break;
        const auto& m = entry.meta;
        starts.push_back(w.size());
        w.u32(0)     // NextEntryOffset, set below
            .u32(0)  // FileIndex
            .u64(m.creation_time)
            .u64(m.last_access_time)
            .u64(m.last_write_time)
            .u64(m.change_time)
            .u64(m.end_of_file)
            .u64(m.allocation_size)
            .u32(m.attributes)
            .u32(static_cast<std::uint32_t>(name.size()))
            .u32(0)     // EaSize
            .u8(0)      // ShortNameLength
            .u8(0)      // Reserved1
            .zeros(24)  // ShortName
            .u16(0)     // Reserved2
            .u64(m.file_id)
            .bytes(name)
            .pad_to(8);
    }
    // Writing i + 1 < size() avoids the wrap that size() - 1 would give for no entries. The last
    // entry keeps NextEntryOffset 0, the end of the list.
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        const std::size_t distance = starts[i + 1] - starts[i];
        if (distance > u32_max)
            return Err{EncodeError{EncodeError::Kind::TooLarge, info_class, "entry offset"}};
        w.put_u32(starts[i], static_cast<std::uint32_t>(distance));
    }
    const auto& bytes = w.data();
    out.insert(out.end(), bytes.begin(), bytes.end());
    return starts.size();
}

namespace {

// Decodes UTF-8 into code points; an invalid byte becomes U+FFFD.
std::u32string code_points(std::string_view text) {
    // Repairing the text first means the sequences below are well formed, so the lead byte alone
    // gives the length and clean[i + k] stays in range.
    const std::string clean = utf8_lossy(wire::as_bytes(text));
    std::u32string out;
    for (std::size_t i = 0; i < clean.size();) {
        const auto b = static_cast<unsigned char>(clean[i]);
        const std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        // Keeps the payload bits of the lead byte; each following byte adds six. The bytes E2 82
        // AC go through 0x2 and 0x82 to 0x20AC.
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
        out += cp;
        i += len;
    }
    return out;
}

// Unicode lower-casing of one code point through the C library's UTF-8 character tables,
// which carry the Unicode case mappings whatever the process locale is.
locale_t unicode_ctype() {
    // Created once, on first use, and kept for the life of the process; it is null when the system
    // cannot supply C.UTF-8.
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

std::u32string lowercase(std::string_view text) {
    const locale_t loc = unicode_ctype();
    std::u32string out;
    for (char32_t cp : code_points(text)) {
        // Two code points come out for one here, so the result can be longer than the input.
        if (cp == 0x0130) {  // capital I with dot above: "i" and a combining dot above
            out += U'i';
            out += char32_t{0x0307};
        } else if (cp < 0x80 || loc == static_cast<locale_t>(0)) {
            // Without a locale, characters beyond ASCII pass unchanged, so they then match only in
            // the same case.
            out += (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
        } else {
            out += static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
        }
    }
    return out;
}

}  // namespace

namespace {

// Greedy matching with backtracking to the last "*" over characters already lowercased: `p(i)`
// and `n(i)` give the pattern's and the name's i-th character.
template <typename Pattern, typename Name>
bool wildcard_match(std::size_t p_size, Pattern p, std::size_t n_size, Name n) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t pi = 0, ni = 0;
    // star is the last "*" passed and mark the name position where its run ends; the run is tried
    // empty first.
    std::size_t star = kNone, mark = 0;
    while (ni < n_size) {
        if (pi < p_size && p(pi) == U'*') {
            star = pi++;
            mark = ni;
        } else if (pi < p_size && (p(pi) == U'?' || p(pi) == n(ni))) {
            ++pi;
            ++ni;
        } else if (star != kNone) {
            // The last star absorbs one more character and matching resumes after it.
            pi = star + 1;
            // With "*ab" against "aab", "a" matches, "b" fails on the second "a", so mark moves to
            // 1 and "ab" matches from there.
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p_size && p(pi) == U'*') ++pi;
    // The name is used up, so a pattern character still left after the trailing stars has nothing
    // to match.
    return pi == p_size;
}

bool ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

}  // namespace

bool matches_pattern(std::string_view pattern, std::string_view name) {
    // "*.*" has to be caught here, since the matcher would demand a dot and reject "readme".
    if (pattern.empty() || pattern == "*" || pattern == "*.*") return true;
    // Both sides must be ASCII, because a character beyond it can lowercase into it: the Kelvin
    // sign U+212A becomes "k".
    if (ascii(pattern) && ascii(name)) {
        // ASCII alone: its lowercasing is all there is to it, done in place (a listing matches
        // every name of a folder against the pattern).
        const auto lower = [](std::string_view text) {
            return [text](std::size_t i) -> char32_t {
                const auto c = static_cast<unsigned char>(text[i]);
                return c >= 'A' && c <= 'Z' ? c + 32 : c;
            };
        };
        return wildcard_match(pattern.size(), lower(pattern), name.size(), lower(name));
    }
    const std::u32string p = lowercase(pattern);
    const std::u32string n = lowercase(name);
    return wildcard_match(p.size(), [&](std::size_t i) { return p[i]; }, n.size(),
                          [&](std::size_t i) { return n[i]; });
}

}  // namespace brantel_engine::smb2::dir
