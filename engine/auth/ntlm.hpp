// Server side of NTLM with NTLMv2 responses and extended session security, as carried inside
// SPNEGO: the CHALLENGE message, the client's AUTHENTICATE message with its message integrity
// code, the 16-byte session key the SMB signing key is derived from, and the NTLM message signing
// that protects the SPNEGO mechListMIC. LM and NTLMv1 responses, sealing of data and the other
// NTLM variants are not supported. RC4, which key exchange and signing need, lives here.
//
// Entry points (in the order the session flow uses them):
//   negotiate_flags(message)                     client NEGOTIATE -> its NegotiateFlags
//   Challenge::build(flags, upper_name, lower_name, server_challenge, now)
//                                                -> Challenge (message, challenge, flags)
//   Authenticate::parse(message)                 client AUTHENTICATE -> Authenticate
//   Authenticate::is_anonymous()                 ANONYMOUS flag, empty user and NT response
//   Authenticate::verify(nt_hash, negotiate_message, challenge)
//                                                -> Verified (exported session key, flags)
//   account_name_matches(configured, received)  account lookup: ASCII case folded only
//   MessageSigner(session_key, flags, server_to_client)
//   MessageSigner::verify(mech_types, mic)       client's mechListMIC (client-to-server signer)
//   MessageSigner::sign(mech_types)              server's mechListMIC (server-to-client signer)
// Building blocks, exposed for tests and reuse: field, av_pair, av_flags, simple_upper,
// upper_simple_utf16le, response_key_nt, nt_proof_str, session_base_key, Rc4.
//
// Every error means the same to the caller (a failed logon); none carries text for a peer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/auth/crypto.hpp"
#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_engine::ntlm {

using wire::ByteView;
using ServerChallenge = std::array<std::uint8_t, 8>;
using Signature = std::array<std::uint8_t, 16>;

// NegotiateFlags bits used by name (MS-NLMP 2.2.2.5).
namespace flag {
inline constexpr std::uint32_t unicode = 0x00000001;
inline constexpr std::uint32_t request_target = 0x00000004;
inline constexpr std::uint32_t sign = 0x00000010;
inline constexpr std::uint32_t seal = 0x00000020;
inline constexpr std::uint32_t ntlm = 0x00000200;
inline constexpr std::uint32_t anonymous = 0x00000800;
inline constexpr std::uint32_t always_sign = 0x00008000;
inline constexpr std::uint32_t target_type_server = 0x00020000;
inline constexpr std::uint32_t extended_session_security = 0x00080000;
inline constexpr std::uint32_t target_info = 0x00800000;
inline constexpr std::uint32_t version = 0x02000000;
inline constexpr std::uint32_t k128 = 0x20000000;
inline constexpr std::uint32_t key_exch = 0x40000000;
inline constexpr std::uint32_t k56 = 0x80000000;
}  // namespace flag

// The client's flags that the CHALLENGE echoes (56, KEY_EXCH, 128, VERSION, extended session
// security, ALWAYS_SIGN, NTLM, SEAL, SIGN, REQUEST_TARGET, UNICODE) and the ones it always adds.
inline constexpr std::uint32_t challenge_flag_mask = 0xE2088235;
inline constexpr std::uint32_t challenge_flags_added = flag::target_info | flag::target_type_server;

namespace message_type {
inline constexpr std::uint32_t negotiate = 1;
inline constexpr std::uint32_t challenge = 2;
inline constexpr std::uint32_t authenticate = 3;
}  // namespace message_type

// MsvAvFlags bit: the AUTHENTICATE message carries a MIC.
inline constexpr std::uint32_t av_flag_mic_present = 0x2;

struct NtlmError {
    enum class Kind {
        Truncated,
        NotNtlmMessage,
        FieldTooLong,
        FlagsRejected,
        NotNtlmV2,
        BadUserName,
        WrongResponse,
        MicMismatch,
    };
    Kind kind;
    wire::Truncated truncated{};  // Truncated: offsets within the message (or AV pair list)
    std::string field{};     // FieldTooLong: "NTLM target name", "NTLM target info", "NTLM AV pair"
    std::size_t length = 0;  // FieldTooLong

    // A debug description for logs only.
    std::string text() const;
    bool operator==(const NtlmError&) const = default;
};

namespace field_name {
inline constexpr const char* target_name = "NTLM target name";
inline constexpr const char* target_info = "NTLM target info";
inline constexpr const char* av_pair = "NTLM AV pair";
}  // namespace field_name

// The NegotiateFlags of a client NEGOTIATE message: "NTLMSSP\0", MessageType 1, flags at 12.
// A message too short for a field is Truncated; a wrong signature or type is NotNtlmMessage.
Result<std::uint32_t, NtlmError> negotiate_flags(ByteView negotiate_message);

// The server's CHALLENGE and what must be kept of it until the AUTHENTICATE arrives.
struct Challenge {
    wire::Bytes message;
    ServerChallenge server_challenge{};
    std::uint32_t flags = 0;  // as written into the message

    // `upper_name` and `lower_name` are UTF-8 (NetBIOS and DNS forms of the server's name);
    // `timestamp` is a FILETIME.
    static Result<Challenge, NtlmError> build(std::uint32_t client_flags,
                                              std::string_view upper_name,
                                              std::string_view lower_name,
                                              const ServerChallenge& server_challenge,
                                              std::uint64_t timestamp);
};

struct Verified {
    crypto::Key16 session_key{};  // the exported session key
    std::uint32_t flags = 0;      // the AUTHENTICATE message's NegotiateFlags
};

struct Authenticate {
    std::string user;    // UTF-8, decoded strictly from UTF-16LE
    wire::Bytes domain;  // raw UTF-16LE as sent
    wire::Bytes nt_response;
    wire::Bytes encrypted_session_key;
    wire::Bytes message;  // the whole AUTHENTICATE message
    std::uint32_t flags = 0;
    std::uint32_t av_flags = 0;  // MsvAvFlags of the NTLMv2 client blob, 0 when absent

    static Result<Authenticate, NtlmError> parse(ByteView message);

    // ANONYMOUS set, empty user name and empty NT response: no password to check.
    bool is_anonymous() const;

    Result<Verified, NtlmError> verify(const crypto::NtHash& nt_hash, ByteView negotiate_message,
                                       const Challenge& challenge) const;
};

// Whether a configured account name is the one an AUTHENTICATE names: same length, A to Z
// folded to a to z, every other byte compared exactly (so a name differing in the case of a
// non-ASCII letter is another account).
bool account_name_matches(std::string_view configured, std::string_view received);

// The bytes referenced by the 8-byte field entry (Len, MaxLen, Offset) at `cursor`; the cursor
// moves past the entry.
Result<ByteView, NtlmError> field(ByteView message, std::size_t& cursor);

// Appends one AV pair (AvId, AvLen, value).
Result<void, NtlmError> av_pair(wire::Bytes& list, std::uint16_t id, ByteView value);

// MsvAvFlags of an AV pair list, 0 when the list ends without one.
Result<std::uint32_t, NtlmError> av_flags(ByteView list);

// Simple (one code point to one code point) upper-case mapping, the one NTLM clients apply to
// the user name: ASCII, Latin-1, Latin Extended-A, Greek and Coptic, Cyrillic and Cyrillic
// Supplement follow Unicode's simple uppercase mapping; every other code point is unchanged.
// Unlike full case mapping it never changes the length: "ß" stays "ß".
char32_t simple_upper(char32_t cp);
// UTF-8 text upper-cased by `simple_upper`, as UTF-16LE. The text must be valid UTF-8 (a user
// name decoded by `Authenticate::parse` always is); any invalid byte becomes U+FFFD.
wire::Bytes upper_simple_utf16le(std::string_view utf8);

// NTLMv2 (MS-NLMP 3.3.2): ResponseKeyNT (= NTOWFv2) from the NT hash, the user name upper-cased
// and the domain bytes exactly as sent.
crypto::Key16 response_key_nt(const crypto::NtHash& nt_hash, std::string_view user,
                              ByteView domain_utf16le);
// HMAC-MD5(ResponseKeyNT, server challenge || client blob).
crypto::Key16 nt_proof_str(const crypto::Key16& response_key, const ServerChallenge& challenge,
                           ByteView blob);
crypto::Key16 session_base_key(const crypto::Key16& response_key, const crypto::Key16& nt_proof);

// The RC4 stream cipher: key scheduling over the key repeated, nothing of the keystream
// discarded.
class Rc4 {
  public:
    explicit Rc4(ByteView key);
    // XORs the next keystream bytes into `data`.
    void apply(std::span<std::uint8_t> data);

  private:
    std::array<std::uint8_t, 256> s_{};
    std::uint8_t i_ = 0;
    std::uint8_t j_ = 0;
};

// NTLM message signing with extended session security (MS-NLMP 3.4.4.2), as used for the
// SPNEGO mechListMIC. One signer per direction.
class MessageSigner {
  public:
    // `server_to_client`: true for the server's own messages, false to check the client's.
    MessageSigner(const crypto::Key16& session_key, std::uint32_t flags, bool server_to_client);

    // Signature of `message`; advances the sequence number and, when sealing, the RC4 state.
    Signature sign(ByteView message);
    // Whether `signature` is the next one for `message`; on success only the sequence number
    // advances. A signature of any length but 16 is false.
    bool verify(ByteView message, ByteView signature);

    std::uint32_t sequence() const { return sequence_; }

  private:
    Signature compute(ByteView message, std::optional<Rc4>& rc4) const;

    crypto::Key16 sign_key_{};
    std::uint32_t sequence_ = 0;
    bool sealing_ = false;  // KEY_EXCH was negotiated: checksums pass through RC4
    std::optional<Rc4> rc4_;
};

}  // namespace brantel_engine::ntlm
