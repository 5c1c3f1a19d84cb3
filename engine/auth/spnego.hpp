// SPNEGO (RFC 4178 inside the GSS-API framing of RFC 2743, with the NegTokenInit2 hint form SMB
// servers send): a small DER reader and writer that knows only the elements SPNEGO needs. The
// only mechanism offered or accepted is NTLMSSP; the NTLM messages it carries are the ntlm
// module's business.
//
// Entry points:
//   parse_client_token(buffer)          security buffer -> ClientToken | SpnegoError
//   classify(buffer)                    the same, reduced to what the session flow asks:
//                                       class 0 initial / 1 response / 2 unrecognised, NTLMSSP
//                                       offered, mechanism token, mechListMIC, mechTypes bytes
//   server_init_token()                 the fixed 74-byte token of the NEGOTIATE response
//   challenge_token(state, raw, ntlm)   NegTokenResp carrying the NTLM CHALLENGE
//   completed_token(state, raw, mic)    NegTokenResp ending the exchange, optional mechListMIC
//   tlv(tag, value)                     one DER element
//   expect_tlv(reader, limit)           reads one [0] element
//
// The readers allocate nothing: every byte field of their results is a view into the buffer
// they were given, which must outlive the result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_engine::spnego {

using wire::ByteView;

// Object identifiers as DER content bytes.
inline constexpr std::array<std::uint8_t, 6> oid_spnego{0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
inline constexpr std::array<std::uint8_t, 10> oid_ntlmssp{0x2B, 0x06, 0x01, 0x04, 0x01,
                                                          0x82, 0x37, 0x02, 0x02, 0x0A};

namespace tag {
inline constexpr std::uint8_t application0 = 0x60;  // GSS-API initial context token
inline constexpr std::uint8_t sequence = 0x30;
inline constexpr std::uint8_t oid = 0x06;
inline constexpr std::uint8_t octet_string = 0x04;
inline constexpr std::uint8_t enumerated = 0x0A;
inline constexpr std::uint8_t general_string = 0x1B;
inline constexpr std::uint8_t context0 = 0xA0;
inline constexpr std::uint8_t context1 = 0xA1;
inline constexpr std::uint8_t context2 = 0xA2;
inline constexpr std::uint8_t context3 = 0xA3;
}  // namespace tag

// negState of RFC 4178; `Other` stands for a received value of 4 or more, whose byte travels
// beside it (and which the writers send as given).
enum class NegState : std::uint8_t {
    AcceptCompleted = 0,
    AcceptIncomplete = 1,
    Reject = 2,
    RequestMic = 3,
    Other = 4,
};

struct SpnegoError {
    enum class Kind { Truncated, BadLength, UnexpectedTag, NotSpnego };
    Kind kind;
    wire::Truncated truncated{};  // Truncated: offsets within the security buffer
    std::uint8_t found = 0;       // UnexpectedTag
    std::uint8_t expected = 0;    // UnexpectedTag

    // A debug description for logs; nothing of it is ever sent to a peer.
    std::string text() const;
    bool operator==(const SpnegoError&) const = default;
};

struct ClientToken {
    // From a NegTokenInit.
    struct Init {
        bool offers_ntlm = false;
        std::optional<ByteView> mech_token;
        // The whole MechTypeList SEQUENCE, header included, exactly as received: the mechListMIC
        // is computed over these bytes.
        ByteView mech_types;
    };
    // From a NegTokenResp.
    struct Response {
        std::optional<NegState> neg_state;  // absent when missing or empty
        std::uint8_t neg_state_raw = 0;     // the byte received, meaningful for Other
        std::optional<ByteView> response_token;
        std::optional<ByteView> mic;
    };

    std::variant<Init, Response> value;
};

Result<ClientToken, SpnegoError> parse_client_token(ByteView buffer);

enum class TokenClass : std::uint8_t { Initial = 0, Response = 1, Unrecognised = 2 };

// A security buffer as the session flow sees it.
struct Classified {
    TokenClass token_class = TokenClass::Unrecognised;
    bool offers_ntlm = false;            // Initial only
    std::optional<ByteView> mech_token;  // mechToken (Initial) or responseToken (Response)
    std::optional<ByteView> mic;         // mechListMIC (Response)
    ByteView mech_types;                 // Initial only
    std::optional<SpnegoError> error;    // Unrecognised: why
};

Classified classify(ByteView buffer);

wire::Bytes server_init_token();
wire::Bytes challenge_token(NegState state, std::uint8_t raw, ByteView ntlm_message);
wire::Bytes completed_token(NegState state, std::uint8_t raw, std::optional<ByteView> mic);

// Tag, DER length (minimal form), value.
wire::Bytes tlv(std::uint8_t tag, ByteView value);

// One DER element read by `expect_tlv` or `DerReader::next`.
struct Element {
    std::uint8_t tag = 0;
    ByteView content;
    std::size_t offset = 0;  // where the element (its tag) starts in the buffer
    std::size_t length = 0;  // tag, length octets and content

    std::size_t end() const { return offset + length; }
    std::size_t content_start() const { return end() - content.size(); }
};

// Walks the elements of one buffer; positions are offsets within that buffer.
class DerReader {
  public:
    explicit DerReader(ByteView buffer, std::size_t pos = 0) : buf_(buffer), pos_(pos) {}

    std::size_t pos() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }
    ByteView buffer() const { return buf_; }

    // Reads the element at the position, which must end at or before `limit`, and moves past it.
    Result<Element, SpnegoError> next(std::size_t limit);

  private:
    ByteView buf_;
    std::size_t pos_;
};

// Reads one element that must carry tag 0xA0 and end at or before `limit`.
Result<Element, SpnegoError> expect_tlv(DerReader& reader, std::size_t limit);

}  // namespace brantel_engine::spnego
