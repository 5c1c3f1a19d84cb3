// One SMB2 answer, and the assembly of a chain's answers into one frame: reply headers, credit
// accounting, compound padding and linking, and signing; and the most bytes a chain's answers can
// take, known before any of them is built.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/wire.hpp"
#include "engine/auth/crypto.hpp"
#include "engine/smb2/compound.hpp"
#include "engine/smb2/header.hpp"

namespace brantel_engine::connection {

struct CreditMode {
    enum class Kind { Normal, Lone, Extra };
    Kind kind = Kind::Normal;
    std::uint32_t extra = 0;  // Extra only

    static CreditMode normal() { return {}; }
    static CreditMode lone() { return {Kind::Lone, 0}; }
    static CreditMode with_extra(std::uint32_t n) { return {Kind::Extra, n}; }
    bool operator==(const CreditMode&) const = default;
};

struct Reply {
    wire::Bytes body;
    std::optional<std::uint32_t> tree_id_override;
    CreditMode credit;
    std::uint64_t session_id = 0;
    std::uint32_t status = 0;
    std::optional<crypto::SigningKey> signing;  // none: the session policy may supply the key
    // A reply that cannot be signed (its session is gone) to a signed request: SIGNED is set and
    // the request's own signature is repeated, so a client that insists on signed answers still
    // reads the status instead of dropping the connection.
    std::optional<std::array<std::uint8_t, 16>> echoed_signature;

    // StructureSize 4, Reserved 0.
    static Reply empty(std::uint64_t session_id);
    // The 9-byte error body: StructureSize 9, ErrorContextCount 0, Reserved 0, ByteCount 0, one byte 0.
    static Reply error(std::uint32_t status, std::uint64_t session_id);
};

// The header of a reply, built from its request's header.
smb2::Header reply_header(const smb2::Header& request, const Reply& reply);

// The reply encoded alone, as it is sent when it is the only member granted one credit and
// unsigned: what the preauthentication hash is extended with.
wire::Bytes unsigned_bytes(const smb2::Header& request, const Reply& reply);

struct CreditWindow {
    std::uint32_t balance;      // credits the client holds, by our count
    std::uint32_t max_credits;  // the window
};

// The grant of a chain and the new balance.
struct CreditOutcome {
    std::uint32_t grant;
    std::uint32_t balance;
};
CreditOutcome account_credits(const std::vector<std::pair<smb2::Header, Reply>>& chain, CreditWindow window);

// The interim STATUS_PENDING answer that goes ahead of a final answer in the same output: an
// asynchronous header (AsyncId = the MessageId) and the 9-byte error body, never signed.
wire::Bytes pending_interim(const smb2::Header& request);

// The most bytes that the answers to a chain's members can take (each member's header, padding
// and a possible interim answer included), from what each request asks for: a READ its length
// when it is at most `max_read` (a longer one is refused), a QUERY_DIRECTORY its output buffer up
// to what a listing returns, QUERY_INFO and IOCTL a fixed allowance, every other command a small
// one. Compared with the largest frame before anything of the chain is done.
std::size_t chain_answer_bound(const std::vector<smb2::compound::Member>& members,
                               std::size_t max_read);

// The error answer a member of a chain whose answers cannot fit one frame gets.
inline constexpr std::size_t refused_member_bytes = smb2::header_size + 16;

// The most bytes the frames answering one received frame can take: the bound above, or an error
// answer per member when that passes the largest frame; a small answer for anything else (the
// SMB1 upgrade answer, or nothing at all for a frame that closes the connection).
std::size_t frame_answer_bound(wire::ByteView payload, std::size_t max_read);

enum class AssemblyError { SigningFailed };

// Builds the chain's frame; updates `balance`. Fails only when a member cannot be signed.
Result<wire::Bytes, AssemblyError> assemble_chain(const std::vector<std::pair<smb2::Header, Reply>>& chain,
                                                  std::uint32_t& balance, std::uint32_t max_credits);

}  // namespace brantel_engine::connection
