// NetBIOS session service framing (RFC 1002): the 4-byte prefix of every SMB message on TCP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_engine::nbss {

inline constexpr std::uint8_t session_message = 0x00;
inline constexpr std::uint8_t keep_alive = 0x85;
inline constexpr std::size_t max_payload = 0xFFFFFF;

struct FramingError {
    enum class Kind { FrameTooLarge, UnsupportedType, KeepAlivePayload, PayloadTooLarge };
    Kind kind;
    std::size_t len = 0;       // FrameTooLarge, KeepAlivePayload, PayloadTooLarge
    std::size_t max = 0;       // FrameTooLarge
    std::uint8_t type = 0;     // UnsupportedType

    std::string text() const;
    bool operator==(const FramingError&) const = default;
};

// min(max(transact, read, write), 0xFFEFFF) + 4096: never above 0xFFFFFF.
std::size_t frame_limit(std::uint32_t max_transact, std::uint32_t max_read, std::uint32_t max_write);

class FrameDecoder {
public:
    explicit FrameDecoder(std::size_t limit) : limit_(limit) {}

    std::size_t limit() const { return limit_; }
    void append(wire::ByteView bytes);
    // The next complete payload, nothing yet, or a framing error. Keep-alives are absorbed.
    Result<std::optional<wire::Bytes>, FramingError> next_frame();
    std::size_t buffered() const { return buf_.size() - start_; }

private:
    std::size_t limit_;
    wire::Bytes buf_;
    std::size_t start_ = 0;  // consumed bytes at the front, moved out lazily
};

// The 4-byte header of a session message carrying `len` payload bytes.
Result<std::array<std::uint8_t, 4>, FramingError> session_header(std::size_t len);

}  // namespace brantel_engine::nbss
