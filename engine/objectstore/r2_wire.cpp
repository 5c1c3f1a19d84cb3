/*
 * Supplies the shared request bodies, the error values and the text helpers that the object-store
 * records need. Each factory fills the fields its error kind uses and leaves the others empty or
 * zero, and text() chooses its wording by that kind, so the two must change together. Nothing is
 * kept between calls except one empty body, created once and shared.
 */
#include "engine/objectstore/r2_wire.hpp"

#include <fmt/format.h>

namespace brantel_engine::r2 {

Body make_body(wire::Bytes bytes) {
    return std::make_shared<const wire::Bytes>(std::move(bytes));
}

Body empty_body() {
    // The static is initialised once even under concurrent first calls; each return shares
    // ownership of that same buffer.
    static const Body empty = std::make_shared<const wire::Bytes>();
    return empty;
}

StorageError StorageError::transport(std::string message) {
    return StorageError{Kind::Transport, std::move(message), {}, {}, 0};
}
StorageError StorageError::severed(std::string message) {
    return StorageError{Kind::Severed, std::move(message), {}, {}, 0};
}
StorageError StorageError::http(std::string code, std::string message, std::uint16_t status) {
    // Fields are filled by position, message before code, the reverse of the parameter order; both
    // are strings, so a swap would still compile.
    return StorageError{Kind::Http, std::move(message), std::move(code), {}, status};
}
StorageError StorageError::malformed(std::string detail, std::uint16_t status) {
    return StorageError{Kind::Malformed, {}, {}, std::move(detail), status};
}

std::string StorageError::text() const {
    switch (kind) {
        case Kind::Transport:
            return fmt::format("transport failed: {}", message);
        case Kind::Severed:
            return fmt::format("transport severed mid-exchange: {}", message);
        case Kind::Http:
            return fmt::format("{}: {} (HTTP {})", code, message, status);
        case Kind::Malformed:
            return fmt::format("malformed response (HTTP {}): {}", status, detail);
    }
    return "storage error";
}

static bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The result points into `headers` and lasts only until that list is changed or destroyed; a
// header present with an empty value still gives a non-null pointer.
const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (ascii_iequal(n, name)) return &v;
    return nullptr;
}

std::string utf8_lossy(wire::ByteView in) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        std::uint8_t b = in[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Width of the sequence and the allowed range of its second byte (overlongs and
        // surrogates excluded); a maximal invalid prefix becomes one replacement character.
        std::size_t width = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF)
            width = 2;
        else if (b == 0xE0)
            width = 3, lo = 0xA0;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
            width = 3;
        else if (b == 0xED)
            width = 3, hi = 0x9F;
        else if (b == 0xF0)
            width = 4, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3)
            width = 4;
        else if (b == 0xF4)
            width = 4, hi = 0x8F;
        if (width == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        // Stops at the first byte that does not fit or at the end of the input, with k counting
        // the bytes accepted: E2 82 41 stops at k = 2, giving one replacement and leaving 41 to be
        // read next as 'A'.
        while (k < width && i + k < in.size()) {
            std::uint8_t c = in[i + k];
            bool ok = (k == 1) ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) break;
            ++k;
        }
        if (k == width) {
            out.append(reinterpret_cast<const char*>(in.data() + i), width);
        } else {
            out += replacement;
        }
        // k is at least 1, so the loop advances even when nothing after the lead byte fitted.
        i += k;
    }
    return out;
}

}  // namespace brantel_engine::r2
