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

// The largest frame read from a connection that has not logged on. What comes before logon is
// NEGOTIATE (a few hundred bytes), SESSION_SETUP and the SMB1 NEGOTIATE that asks for SMB2
// (a few hundred bytes); neither NEGOTIATE nor SESSION_SETUP is ever compounded or charged more
// than one credit, so none carries more than a one-credit payload of 64 KiB. The largest
// SESSION_SETUP there can be (a 16-bit security buffer: a Kerberos ticket that a Windows or macOS
// client may offer first inside SPNEGO) is 64 + 24 + 65535 = 65623 bytes; NTLM inside SPNEGO is
// a few KiB. 68 KiB takes every one of them with room to spare.
inline constexpr std::size_t prelogon_limit = 68 * 1024;

class FrameDecoder {
public:
    explicit FrameDecoder(std::size_t limit) : limit_(limit) {}

    std::size_t limit() const { return limit_; }
    // Applies from the next frame header on (a connection's limit is raised once it logs on).
    void set_limit(std::size_t limit) { limit_ = limit; }
    // The buffer grows with the bytes appended, never ahead to a frame's announced length.
    void append(wire::ByteView bytes);
    // The next complete payload, nothing yet, or a framing error. Keep-alives are absorbed.
    // Once every received byte has been handed over the buffer is given back, so a connection
    // between frames holds no memory here.
    Result<std::optional<wire::Bytes>, FramingError> next_frame();
    // Room for the whole frame being received is granted (its header is in and next_frame
    // answered "nothing yet"): its payload is kept apart from its header in a buffer of the
    // payload's size, so that it is never copied as it grows, nor moved when handed over.
    void hold_whole_frame();
    // The room is taken back while the frame has stopped arriving: the buffer shrinks to what
    // has arrived.
    void fit_received();
    // Received bytes not handed over yet (a partly received frame, or frames still to cut).
    std::size_t buffered() const { return buf_.size() - start_ + (payload_ ? 4 : 0); }
    // Memory the buffer holds.
    std::size_t held() const { return buf_.capacity(); }
    // The whole size (its 4 header bytes included) of the frame being received, once its header
    // is in; nothing before. Meaningful after next_frame answered "nothing yet".
    std::optional<std::size_t> pending_frame_size() const;

  private:
    std::size_t limit_;
    wire::Bytes buf_;
    std::size_t start_ = 0;  // consumed bytes at the front, moved out lazily
    // Once a whole frame is held: the length of its payload, which is then all `buf_` holds.
    std::optional<std::size_t> payload_;
};

// The 4-byte header of a session message carrying `len` payload bytes.
Result<std::array<std::uint8_t, 4>, FramingError> session_header(std::size_t len);

}  // namespace brantel_engine::nbss
