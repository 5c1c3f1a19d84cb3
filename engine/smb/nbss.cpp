/*
 * Cuts a received TCP byte stream into session-message payloads and builds the 4-byte header for
 * outgoing ones. Bytes enter through append, and next_frame is then called until it answers
 * "nothing yet" or an error. After "nothing yet", hold_whole_frame may switch the decoder to a
 * second mode, in which payload_ is set, the header is gone and start_ is 0. next_frame works in
 * both modes and leaves the second one when it hands the payload over.
 */
#include "engine/smb/nbss.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brantel_engine::nbss {

std::string FramingError::text() const {
    switch (kind) {
        case Kind::FrameTooLarge:
            return fmt::format("frame of {} bytes exceeds the {} byte limit", len, max);
        case Kind::UnsupportedType: return fmt::format("unsupported frame type {:#04x}", type);
        case Kind::KeepAlivePayload:
            return fmt::format("keep-alive frame carries a {} byte payload", len);
        case Kind::PayloadTooLarge: return fmt::format("payload of {} bytes cannot be framed", len);
    }
    return {};
}

std::size_t frame_limit(std::uint32_t max_transact, std::uint32_t max_read, std::uint32_t max_write) {
    // A largest size of 1 MiB gives 1048576 + 4096 = 1052672.
    const std::size_t largest = std::max({max_transact, max_read, max_write});
    return std::min<std::size_t>(largest, 0xFFEFFF) + 4096;
}

void FrameDecoder::append(wire::ByteView bytes) {
    if (start_ > 0 && start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void FrameDecoder::hold_whole_frame() {
    if (!payload_) {
        const auto size = pending_frame_size();
        if (!size) return;
        // next_frame found the frame incomplete, so every byte after its header is its own.
        wire::Bytes payload;
        // next_frame compared this length with limit_ before it answered "nothing yet", which
        // bounds the reservation.
        payload.reserve(*size - 4);
        payload.insert(payload.end(), buf_.begin() + static_cast<std::ptrdiff_t>(start_ + 4), buf_.end());
        buf_.swap(payload);
        start_ = 0;
        payload_ = *size - 4;
    }
    buf_.reserve(*payload_);
}

// Copying the live bytes into a new vector drops the spare capacity. payload_ is left alone, so
// next_frame still knows the length it waits for and hold_whole_frame can reserve the room again.
void FrameDecoder::fit_received() {
    if (buf_.capacity() > buf_.size() - start_)
        wire::Bytes(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.end()).swap(buf_);
    start_ = 0;
}

Result<std::optional<wire::Bytes>, FramingError> FrameDecoder::next_frame() {
    if (payload_) {
        const std::size_t len = *payload_;
        if (buf_.size() < len) return std::optional<wire::Bytes>();
        payload_.reset();
        if (buf_.size() == len) {
            wire::Bytes payload = std::move(buf_);
            buf_ = wire::Bytes();
            return std::optional<wire::Bytes>(std::move(payload));
        }
        // Bytes of the next frame came with it.
        wire::Bytes payload(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len));
        // The decoder is back in header mode, with start_ at the next frame's header.
        start_ = len;
        return std::optional<wire::Bytes>(std::move(payload));
    }
    for (;;) {
        const std::size_t have = buf_.size() - start_;
        if (have < 4) break;
        const std::uint8_t* p = buf_.data() + start_;
        const std::uint8_t type = p[0];
        // The length is 24 bits, high byte first: 00 01 02 03 announces 0x010203 = 66051 bytes.
        const std::size_t len = (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
        if (type == keep_alive) {
            if (len != 0) return Err{FramingError{FramingError::Kind::KeepAlivePayload, len}};
            start_ += 4;
            continue;
        }
        // Both refusals below leave start_ at the offending header, so a further call meets the
        // same header again.
        if (type != session_message)
            return Err{FramingError{FramingError::Kind::UnsupportedType, 0, 0, type}};
        // Checked before waiting for the payload, so an oversized frame is refused on its header
        // alone.
        if (len > limit_) return Err{FramingError{FramingError::Kind::FrameTooLarge, len, limit_}};
        if (have < 4 + len) break;
        if (start_ == 0 && have == 4 + len) {
            // The buffer holds exactly this frame: it becomes the payload, with no second copy.
            wire::Bytes payload = std::move(buf_);
            buf_ = wire::Bytes();
            payload.erase(payload.begin(), payload.begin() + 4);
            return std::optional<wire::Bytes>(std::move(payload));
        }
        // p points into buf_, so the copy has to be made before buf_ is replaced below.
        wire::Bytes payload(p + 4, p + 4 + len);
        start_ += 4 + len;
        if (start_ == buf_.size()) {
            buf_ = wire::Bytes();
            start_ = 0;
        }
        return std::optional<wire::Bytes>(std::move(payload));
    }
    // Move what is left to the front so the buffer never grows past one frame plus one read, and
    // give back room that a large frame left behind.
    if (start_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    // With 1 MiB of capacity, 100 KiB of leftovers are moved to a fitting buffer, while 300 KiB
    // stay where they are.
    constexpr std::size_t kSmallBuffer = 64 * 1024;
    if (buf_.empty()) {
        buf_ = wire::Bytes();
    } else if (buf_.capacity() > kSmallBuffer && buf_.size() < buf_.capacity() / 4) {
        wire::Bytes(buf_.begin(), buf_.end()).swap(buf_);
    }
    return std::optional<wire::Bytes>();
}

// Neither the frame type nor the limit is checked here; next_frame does that.
std::optional<std::size_t> FrameDecoder::pending_frame_size() const {
    if (payload_) return 4 + *payload_;
    if (buf_.size() - start_ < 4) return std::nullopt;
    const std::uint8_t* p = buf_.data() + start_;
    return 4 + ((std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3]);
}

Result<std::array<std::uint8_t, 4>, FramingError> session_header(std::size_t len) {
    if (len > max_payload) return Err{FramingError{FramingError::Kind::PayloadTooLarge, len}};
    // A length of 70000 is 0x011170 and gives 00 01 11 70.
    return std::array<std::uint8_t, 4>{session_message, static_cast<std::uint8_t>(len >> 16),
                                       static_cast<std::uint8_t>(len >> 8),
                                       static_cast<std::uint8_t>(len)};
}

}  // namespace brantel_engine::nbss
