/*
 * Carries out the server's half of an NTLMv2 logon, then signs and checks messages under a session
 * key. Challenge::build answers the client's flags and keeps the bytes it produced.
 * Authenticate::parse bounds-checks the reply and copies out what it needs. Authenticate::verify
 * recomputes the proof from the password hash, settles the session key and, when the client
 * announced an integrity code, checks it across all three messages, whose exact bytes must
 * therefore be kept until then. MessageSigner holds a sequence number and, with key exchange, an
 * RC4 stream, so its calls must follow message order.
 */
#include "engine/auth/ntlm.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brantel_engine::ntlm {

std::string NtlmError::text() const {
    switch (kind) {
        case Kind::Truncated:
            return "ntlm: " + truncated.text();
        case Kind::NotNtlmMessage:
            return "ntlm: not the expected NTLM message";
        case Kind::FieldTooLong:
            return fmt::format("ntlm: {} of {} bytes is too long", field, length);
        case Kind::FlagsRejected:
            return "ntlm: required negotiate flags missing";
        case Kind::NotNtlmV2:
            return "ntlm: no NTLMv2 response";
        case Kind::BadUserName:
            return "ntlm: user name is not valid UTF-16";
        case Kind::WrongResponse:
            return "ntlm: response does not match";
        case Kind::MicMismatch:
            return "ntlm: message integrity code does not match";
    }
    // Reached only with a value outside the enumeration; without a default case, compilers can
    // warn about a kind that has no text.
    return {};
}

namespace {

constexpr std::uint8_t signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// Also the offset at which the target name begins, so it must equal the sum of the fields
// Challenge::build writes before the name.
constexpr std::size_t challenge_header_size = 56;
// Place of the integrity code within the AUTHENTICATE message.
constexpr std::size_t mic_offset = 72;
constexpr std::size_t mic_size = 16;
// NTProofStr, then the client blob; its AV pairs start 28 bytes into the blob.
constexpr std::size_t proof_size = 16;
// With the proof in front, the pairs begin at byte 44 of the NT response, the least length parse
// takes as NTLMv2.
constexpr std::size_t blob_av_offset = 28;
// Version field of the CHALLENGE: 6.1, build 0, NTLM revision 15.
constexpr std::uint8_t server_version[8] = {6, 1, 0, 0, 0, 0, 0, 15};

namespace av_id {
constexpr std::uint16_t eol = 0;
constexpr std::uint16_t nb_computer_name = 1;
constexpr std::uint16_t nb_domain_name = 2;
constexpr std::uint16_t dns_computer_name = 3;
constexpr std::uint16_t dns_domain_name = 4;
constexpr std::uint16_t flags = 6;
constexpr std::uint16_t timestamp = 7;
}  // namespace av_id

// Magic constants of MS-NLMP 3.4.5.2 and 3.4.5.3, each with its terminating zero byte.
constexpr std::string_view server_signing_magic{
    "session key to server-to-client signing key magic constant", 59};
constexpr std::string_view client_signing_magic{
    "session key to client-to-server signing key magic constant", 59};
constexpr std::string_view server_sealing_magic{
    "session key to server-to-client sealing key magic constant", 59};
constexpr std::string_view client_sealing_magic{
    "session key to client-to-server sealing key magic constant", 59};

NtlmError error(NtlmError::Kind kind) {
    return NtlmError{kind};
}
NtlmError truncated(wire::Truncated t) {
    return NtlmError{NtlmError::Kind::Truncated, t};
}
NtlmError too_long(const char* name, std::size_t length) {
    return NtlmError{NtlmError::Kind::FieldTooLong, {}, name, length};
}

// Checks signature and MessageType; too short for either is Truncated.
Result<void, NtlmError> check_header(ByteView message, std::uint32_t type) {
    const wire::Reader r(message);
    const auto sig = TRY_MAP(r.bytes(0, 8), truncated);
    if (!std::equal(sig.begin(), sig.end(), std::begin(signature)))
        return Err{error(NtlmError::Kind::NotNtlmMessage)};
    // The type follows the 8 signature bytes, so a header that passes has at least 12 bytes.
    if (TRY_MAP(r.u32(8), truncated) != type) return Err{error(NtlmError::Kind::NotNtlmMessage)};
    return {};
}

// UTF-16LE of text that should be valid UTF-8; invalid bytes become U+FFFD rather than failing,
// since the callers' text comes from trusted configuration or from a strict decoder.
wire::Bytes utf16le_lossy(std::string_view utf8) {
    if (auto encoded = wire::utf16le_encode(utf8)) return *encoded;
    wire::Bytes out;
    for (unsigned char c : utf8) {
        // Each byte is mapped by itself, so one bad byte also turns valid multi-byte characters in
        // the same text into several U+FFFD units. The bytes 61 FF give 61 00 FD FF.
        const std::uint16_t unit = c < 0x80 ? c : 0xFFFD;
        out.push_back(static_cast<std::uint8_t>(unit));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
}

}  // namespace

Result<std::uint32_t, NtlmError> negotiate_flags(ByteView negotiate_message) {
    TRY(check_header(negotiate_message, message_type::negotiate));
    // check_header vouches for 12 bytes only, so the flags need their own bounds check; a 12-byte
    // message ends as Truncated.
    return TRY_MAP(wire::Reader(negotiate_message).u32(12), truncated);
}

// An entry holds the length at 0 and the offset from the message start at 4; the two bytes between
// them are ignored. The result is a view into the message and must not outlive it. The cursor
// moves only after both bounds checks pass, so successive calls walk adjacent entries.
Result<ByteView, NtlmError> field(ByteView message, std::size_t& cursor) {
    const wire::Reader r(message);
    const auto entry = TRY_MAP(r.bytes(cursor, 8), truncated);
    const auto len = wire::load_u16(entry.data());
    const auto offset = wire::load_u32(entry.data() + 4);
    const auto bytes = TRY_MAP(r.bytes(offset, len), truncated);
    cursor += 8;
    return bytes;
}

Result<void, NtlmError> av_pair(wire::Bytes& list, std::uint16_t id, ByteView value) {
    // The length field has 16 bits, so a longer value is refused before the cast could cut it and
    // before the list is touched. An empty value is legal and adds only the 4-byte head.
    if (value.size() > 0xFFFF) return Err{too_long(field_name::av_pair, value.size())};
    std::uint8_t head[4];
    wire::store_u16(head, id);
    wire::store_u16(head + 2, static_cast<std::uint16_t>(value.size()));
    list.insert(list.end(), head, head + 4);
    list.insert(list.end(), value.begin(), value.end());
    return {};
}

// Walks the pairs up to the flags, the end marker or the end of the list. A missing flags pair
// gives 0, the same as a flags value of 0. The bytes 06 00 04 00 02 00 00 00 give 2.
Result<std::uint32_t, NtlmError> av_flags(ByteView list) {
    const wire::Reader r(list);
    std::size_t pos = 0;
    while (pos < list.size()) {
        const auto head = TRY_MAP(r.bytes(pos, 4), truncated);
        const auto id = wire::load_u16(head.data());
        const auto len = wire::load_u16(head.data() + 2);
        // Checked before the id is looked at, so a pair claiming more bytes than the list holds
        // fails whatever its id.
        const auto value = TRY_MAP(r.bytes(pos + 4, len), truncated);
        if (id == av_id::eol) return std::uint32_t{0};
        if (id == av_id::flags) {
            if (len < 4) return Err{truncated(wire::Truncated{pos + 4, 4, len})};
            return wire::load_u32(value.data());
        }
        // Moves on by at least 4 bytes, so empty values cannot stall the loop.
        pos += 4 + len;
    }
    return std::uint32_t{0};
}

Result<Challenge, NtlmError> Challenge::build(std::uint32_t client_flags,
                                              std::string_view upper_name,
                                              std::string_view lower_name,
                                              const ServerChallenge& server_challenge,
                                              std::uint64_t timestamp) {
    // Both bits are needed: names are written only as UTF-16, and MessageSigner knows only the
    // extended session security form of signature.
    const std::uint32_t required = flag::unicode | flag::extended_session_security;
    if ((client_flags & required) != required) return Err{error(NtlmError::Kind::FlagsRejected)};

    const auto target_name = utf16le_lossy(upper_name);
    // Counted in UTF-16 bytes, not characters, because that is what the 16-bit length fields hold.
    // The DNS name gets the same test inside av_pair.
    if (target_name.size() > 0xFFFF)
        return Err{too_long(field_name::target_name, target_name.size())};
    const auto dns_name = utf16le_lossy(lower_name);

    std::uint8_t stamp[8];
    wire::store_u64(stamp, timestamp);
    wire::Bytes info;
    TRY(av_pair(info, av_id::nb_domain_name, target_name));
    TRY(av_pair(info, av_id::nb_computer_name, target_name));
    TRY(av_pair(info, av_id::dns_domain_name, {}));
    TRY(av_pair(info, av_id::dns_computer_name, dns_name));
    TRY(av_pair(info, av_id::timestamp, stamp));
    TRY(av_pair(info, av_id::eol, {}));
    // Pairs can fit singly and still be too long together, since the target name goes in twice: a
    // 40000-byte name passes the test above but gives over 80000 bytes here.
    if (info.size() > 0xFFFF) return Err{too_long(field_name::target_info, info.size())};

    Challenge c;
    c.server_challenge = server_challenge;
    // Only client bits inside the mask survive; the added ones are set whatever the client
    // offered.
    c.flags = (client_flags & challenge_flag_mask) | challenge_flags_added;

    const auto name_len = static_cast<std::uint16_t>(target_name.size());
    const auto info_len = static_cast<std::uint16_t>(info.size());
    wire::Writer w(challenge_header_size + name_len + info_len);
    w.bytes(ByteView(signature)).u32(message_type::challenge);
    // Length, maximum length, offset. With two names of 3 ASCII letters, name_len is 6, so the
    // target info starts at 56 + 6 = 62; it takes 50 bytes and the message 112.
    w.u16(name_len).u16(name_len).u32(challenge_header_size);
    w.u32(c.flags);
    w.bytes(server_challenge);
    w.zeros(8);
    w.u16(info_len).u16(info_len).u32(static_cast<std::uint32_t>(challenge_header_size + name_len));
    w.bytes(ByteView(server_version));
    w.bytes(target_name);
    w.bytes(info);
    // verify hashes these bytes for the integrity code, so exactly this buffer has to reach the
    // client.
    c.message = w.take();
    return c;
}

Result<Authenticate, NtlmError> Authenticate::parse(ByteView message) {
    TRY(check_header(message, message_type::authenticate));

    // Field entries at 12 (LM response), 20 (NT response), 28 (domain), 36 (user),
    // 44 (workstation), 52 (encrypted random session key); the LM response and workstation
    // only have to lie inside the message.
    std::size_t cursor = 12;
    // Each call moves the cursor to the next entry, so the calls must stay in this order,
    // including those whose result is dropped.
    TRY(field(message, cursor));
    const auto nt = TRY(field(message, cursor));
    const auto domain = TRY(field(message, cursor));
    const auto user = TRY(field(message, cursor));
    TRY(field(message, cursor));
    const auto key = TRY(field(message, cursor));

    Authenticate a;
    a.flags = TRY_MAP(wire::Reader(message).u32(60), truncated);
    if ((a.flags & flag::unicode) == 0) return Err{error(NtlmError::Kind::FlagsRejected)};

    // An empty NT response passes only with the anonymous flag. Otherwise the response needs at
    // least 44 bytes, with both version bytes at the head of the blob equal to 1.
    const bool anonymous_empty = (a.flags & flag::anonymous) != 0 && nt.empty();
    const bool ntlmv2 =
        nt.size() >= proof_size + blob_av_offset && nt[proof_size] == 1 && nt[proof_size + 1] == 1;
    if (!ntlmv2 && !anonymous_empty) return Err{error(NtlmError::Kind::NotNtlmV2)};

    auto name = wire::utf16le_decode(user);
    if (!name) return Err{error(NtlmError::Kind::BadUserName)};
    a.user = std::move(*name);
    if (ntlmv2) a.av_flags = TRY(ntlm::av_flags(nt.subspan(proof_size + blob_av_offset)));

    // Copied because the views point into the caller's buffer. The domain stays raw UTF-16LE,
    // since the response key is computed over its bytes as received.
    a.domain.assign(domain.begin(), domain.end());
    a.nt_response.assign(nt.begin(), nt.end());
    a.encrypted_session_key.assign(key.begin(), key.end());
    a.message.assign(message.begin(), message.end());
    return a;
}

bool Authenticate::is_anonymous() const {
    // The flag alone is not enough: a message that also brings a user name or a response is not
    // anonymous.
    return (flags & flag::anonymous) != 0 && user.empty() && nt_response.empty();
}

Result<Verified, NtlmError> Authenticate::verify(const crypto::NtHash& nt_hash,
                                                 ByteView negotiate_message,
                                                 const Challenge& challenge) const {
    // parse lets an anonymous message through with an empty response. It ends here, so callers
    // have to ask is_anonymous beforehand; the test also keeps the slices below in range.
    if (nt_response.size() < proof_size) return Err{error(NtlmError::Kind::NotNtlmV2)};
    const ByteView nt(nt_response);

    const auto key = response_key_nt(nt_hash, user, domain);
    // The whole blob is hashed as received, so the av_flags that parse read from it are vouched
    // for once the proof matches.
    const auto proof = nt_proof_str(key, challenge.server_challenge, nt.subspan(proof_size));
    if (!crypto::equal_ct(proof, nt.first(proof_size)))
        return Err{error(NtlmError::Kind::WrongResponse)};

    Verified v;
    v.flags = flags;
    v.session_key = session_base_key(key, proof);
    if (encrypted_session_key.size() == 16 && (flags & flag::key_exch) != 0) {
        // KeyExchangeKey is SessionBaseKey under NTLMv2; the client's random key is the one used.
        crypto::Key16 exported{};
        std::copy(encrypted_session_key.begin(), encrypted_session_key.end(), exported.begin());
        // RC4 is its own inverse, so applying the keystream decrypts the client's key. This has to
        // come before the integrity check, which is keyed with the final session key.
        Rc4(v.session_key).apply(exported);
        v.session_key = exported;
    }

    if ((av_flags & av_flag_mic_present) != 0) {
        // The code ends at byte 72 + 16 = 88, and parse does not require a message that long.
        if (message.size() < mic_offset + mic_size)
            return Err{truncated(wire::truncated_at(message, mic_offset, mic_size))};
        // The client computed the code while its field was still zero, so the same bytes are
        // cleared in a copy. The three messages are hashed in the order they were exchanged.
        wire::Bytes zeroed = message;
        std::fill_n(zeroed.begin() + mic_offset, mic_size, 0);
        const auto mic =
            crypto::hmac_md5(v.session_key, {negotiate_message, challenge.message, zeroed});
        if (!crypto::equal_ct(mic, ByteView(message).subspan(mic_offset, mic_size)))
            return Err{error(NtlmError::Kind::MicMismatch)};
    }
    return v;
}

// Only ASCII A to Z are folded, so "Bob" matches "bOB", while other bytes must be identical and
// accented letters of different case do not match.
bool account_name_matches(std::string_view configured, std::string_view received) {
    if (configured.size() != received.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < configured.size(); ++i)
        if (fold(configured[i]) != fold(received[i])) return false;
    return true;
}

// Replaces each unit in place, so the result keeps the length of the text's UTF-16 form.
wire::Bytes upper_simple_utf16le(std::string_view utf8) {
    wire::Bytes out = utf16le_lossy(utf8);
    // Every code point the mapping changes lies in the BMP outside the surrogates, so mapping
    // code unit by code unit leaves surrogate pairs intact.
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
        const auto unit = static_cast<char32_t>(wire::load_u16(out.data() + i));
        wire::store_u16(out.data() + i, static_cast<std::uint16_t>(simple_upper(unit)));
    }
    return out;
}

// Only the user name is upper-cased; the domain goes in byte for byte. The client hashes the same
// way, so altering either input would make correct passwords fail.
crypto::Key16 response_key_nt(const crypto::NtHash& nt_hash, std::string_view user,
                              ByteView domain_utf16le) {
    const auto upper = upper_simple_utf16le(user);
    return crypto::hmac_md5(nt_hash.bytes, {upper, domain_utf16le});
}

// The challenge goes in before the blob, and the blob must come without the 16 proof bytes that
// precede it in the NT response.
crypto::Key16 nt_proof_str(const crypto::Key16& response_key, const ServerChallenge& challenge,
                           ByteView blob) {
    return crypto::hmac_md5(response_key, {challenge, blob});
}

crypto::Key16 session_base_key(const crypto::Key16& response_key, const crypto::Key16& nt_proof) {
    return crypto::hmac_md5(response_key, {nt_proof});
}

Rc4::Rc4(ByteView key) {
    for (std::size_t n = 0; n < 256; ++n) s_[n] = static_cast<std::uint8_t>(n);
    // Without a key the table stays in counting order; returning here also avoids a remainder by
    // zero below.
    if (key.empty()) return;
    std::uint8_t j = 0;
    for (std::size_t n = 0; n < 256; ++n) {
        // The cast wraps the sum at 256, which keeps j a valid index. A short key repeats: 16
        // bytes are gone through 16 times.
        j = static_cast<std::uint8_t>(j + s_[n] + key[n % key.size()]);
        std::swap(s_[n], s_[j]);
    }
}

// Changes the data in place and carries on where the last call stopped, so two calls on 8 bytes
// equal one call on 16.
void Rc4::apply(std::span<std::uint8_t> data) {
    for (auto& b : data) {
        i_ = static_cast<std::uint8_t>(i_ + 1);
        j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
        std::swap(s_[i_], s_[j_]);
        b ^= s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])];
    }
}

// The signing key comes from the whole session key, the sealing key from its first 16, 7 or 5
// bytes; k128 wins if k56 is set too. Each direction has its own constants, so both ends must use
// the same direction for one stream. Without key_exch, rc4_ stays empty and the MAC is sent
// unencrypted.
MessageSigner::MessageSigner(const crypto::Key16& session_key, std::uint32_t flags,
                             bool server_to_client) {
    const auto sign_magic = server_to_client ? server_signing_magic : client_signing_magic;
    sign_key_ = crypto::md5({session_key, wire::as_bytes(sign_magic)});
    sealing_ = (flags & flag::key_exch) != 0;
    if (sealing_) {
        const std::size_t n = (flags & flag::k128) ? 16 : (flags & flag::k56) ? 7 : 5;
        const auto seal_magic = server_to_client ? server_sealing_magic : client_sealing_magic;
        const auto seal_key =
            crypto::md5({ByteView(session_key).first(n), wire::as_bytes(seal_magic)});
        rc4_.emplace(seal_key);
    }
}

// The MAC covers the sequence number as well as the message, so equal messages get different
// signatures. This advances the RC4 state it is handed, but leaves sequence_ to its callers.
Signature MessageSigner::compute(ByteView message, std::optional<Rc4>& rc4) const {
    std::uint8_t seq[4];
    wire::store_u32(seq, sequence_);
    const auto mac = crypto::hmac_md5(sign_key_, {ByteView(seq), message});
    Signature sig{};
    wire::store_u32(sig.data(), 1);  // version
    std::copy_n(mac.begin(), 8, sig.begin() + 4);
    // Only the 8 MAC bytes are encrypted; version and sequence number stay readable.
    if (rc4) rc4->apply(std::span<std::uint8_t>(sig.data() + 4, 8));
    wire::store_u32(sig.data() + 12, sequence_);
    return sig;
}

// The number is raised after use, so the first message is signed with 0. Each call with key
// exchange also uses up 8 bytes of the rc4_ keystream.
Signature MessageSigner::sign(ByteView message) {
    const auto sig = compute(message, rc4_);
    ++sequence_;
    return sig;
}

bool MessageSigner::verify(ByteView message, ByteView signature) {
    // compute produces exactly 16 bytes; any other length is refused before any work is done.
    if (signature.size() != 16) return false;
    std::optional<Rc4> scratch = rc4_;  // a failed check must not move the keystream
    const auto expected = compute(message, scratch);
    if (!crypto::equal_ct(expected, signature)) return false;
    ++sequence_;
    return true;
}

}  // namespace brantel_engine::ntlm
