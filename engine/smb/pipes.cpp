/*
 * Composes the DCE/RPC answers a client gets on the IPC$ pipes. pipe_open derives a FileId from
 * the session id and records it in PipeState, and pipe_transceive compares later calls with that
 * record to choose an answer. The first call after an open of a pipe other than mdssvc gets a bind
 * acknowledgement; later ones are chosen by packet type and operation number. The responder
 * functions build a stub, and with_stub places it behind the 24-byte header made by head. An empty
 * result from them means that the answer does not fit its length fields.
 */
#include "engine/smb/pipes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>

#include "engine/smb/config.hpp"
#include "engine/auth/crypto.hpp"
#include "engine/log.hpp"

namespace brantel_engine::connection {
namespace {

constexpr std::string_view kTarget = "brantel_engine::connection";

// The fixed identity of the second bind acknowledgement: a six-character account name and a
// twenty-three-character domain-qualified one, both neutral.
constexpr std::u16string_view kTemplateAccount = u"backup";
constexpr std::u16string_view kTemplateQualified = u"BRANTEL-SERVER\\backup01";
// bind2_ack patches its PDU at fixed offsets. Six characters fill bytes 48 to 59 exactly; another
// length would move the later fields away from offsets 76, 84 and 88.
static_assert(kTemplateAccount.size() == 6 && kTemplateQualified.size() == 23);

constexpr std::array<std::uint8_t, 16> kOtherHandleEven = {0x1E, 0xBC, 0xF5, 0xF6, 0x72, 0x72, 0x8A, 0x6C,
                                                           0xCD, 0xF6, 0x1C, 0xEA, 0xEA, 0xDD, 0x1F, 0xB9};
constexpr std::array<std::uint8_t, 16> kOtherHandleOdd = {0x00, 0x0A, 0x45, 0x92, 0x33, 0xBD, 0x26, 0x95,
                                                          0xA3, 0x93, 0xC4, 0x81, 0x06, 0xFD, 0x48, 0x0A};
// Compared with the first 8 stub bytes of operation 14 to choose between its two answers.
constexpr std::array<std::uint8_t, 8> kAuditMarker = {0xFB, 0x85, 0x5D, 0x88, 0x54, 0xC7, 0x62, 0x40};
constexpr std::array<std::uint8_t, 16> kNdr = {0x04, 0x5D, 0x88, 0x8A, 0xEB, 0x1C, 0xC9, 0x11,
                                               0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60};

void put_utf16(wire::Writer& w, std::u16string_view s) {
    for (char16_t c : s) w.u16(c);
}

struct Account {
    wire::Bytes utf16;
    std::uint64_t chars = 0;
};
// Converts the name to UTF-16, two bytes per unit. chars counts units and not characters, so one
// outside the basic plane counts as 2. A name that cannot be converted becomes an empty one with a
// count of 0.
Account account_units(std::string_view account) {
    auto units = wire::utf8_to_utf16(account);
    std::u16string u = units ? *units : std::u16string();
    Account a;
    a.utf16.resize(u.size() * 2);
    for (std::size_t i = 0; i < u.size(); ++i) wire::store_u16(a.utf16.data() + 2 * i, u[i]);
    a.chars = u.size();
    return a;
}

// alloc_hint goes into the header as given; it is not computed from the stub.
wire::Bytes with_stub(std::uint32_t call_id, std::uint32_t alloc_hint, const wire::Bytes& stub) {
    auto pdu = responder::head(call_id, alloc_hint, stub.size());
    // head refused the length, so there is no room at offset 24 to copy to.
    if (pdu.empty()) return pdu;
    std::copy(stub.begin(), stub.end(), pdu.begin() + 24);
    return pdu;
}

// The length 68 is written as a constant and holds for both addresses in use. The part before the
// address text takes 26 bytes; "\pipe\lsass" with its zero adds 12, making 38, and "\pipe\mdssvc"
// adds 13, making 39. Both pad to 40, and the last 28 bytes make 68. An address outside 10 to 13
// characters would need another length.
wire::Bytes bind_ack(std::uint32_t call_id, std::string_view address) {
    wire::Writer w(68);
    w.bytes(wire::Bytes{0x05, 0x00, 0x0C, 0x03, 0x10, 0x00, 0x00, 0x00});
    w.u16(68).u16(0).u32(call_id).u16(5840).u16(5840).u32(0x0000FD10);
    w.u16(static_cast<std::uint16_t>(address.size() + 1)).bytes(address).u8(0);
    w.pad_to(4);
    w.u32(1).u32(0).bytes(kNdr).u32(2);
    return w.take();
}

std::uint64_t rotl(std::uint64_t v, int n) { return std::rotl(v, n); }

}  // namespace

namespace responder {

wire::Bytes head(std::uint32_t call_id, std::uint32_t alloc_hint, std::size_t stub_length) {
    // The fragment length is 16 bits wide and includes the 24 header bytes: 65511 + 24 = 65535
    // still fits, 65512 would wrap to 0.
    if (stub_length >= 65512) return {};
    wire::Writer w(24 + stub_length);
    w.bytes(wire::Bytes{0x05, 0x00, 0x02, 0x03, 0x10, 0x00, 0x00, 0x00});
    w.u16(static_cast<std::uint16_t>(stub_length + 24)).u16(0).u32(call_id).u32(alloc_hint);
    w.u16(0).u8(0).u8(0);
    // Room for the stub, which with_stub overwrites.
    w.zeros(stub_length);
    return w.take();
}

wire::Bytes close(std::uint32_t call_id, std::uint32_t alloc_hint) {
    return with_stub(call_id, alloc_hint, wire::Bytes(24, 0));
}

// The stub is twelve fixed 32-bit values, 48 bytes, so two answers differ only in their call id
// and hint.
wire::Bytes query_info_audit_events(std::uint32_t call_id, std::uint32_t alloc_hint) {
    wire::Writer w(48);
    w.u32(0x00020004).u32(0).u32(0).u32(0);
    w.u32(1).u32(0x00020008).u32(1).u32(8).u32(0).u32(0xFFFFFFFF).u32(0).u32(0xC0000073);
    return with_stub(call_id, alloc_hint, w.data());
}

wire::Bytes query_info_account_domain(std::uint32_t call_id, std::uint32_t alloc_hint, std::string_view account) {
    const auto a = account_units(account);
    // Keeps the 32-bit cast of the count below from losing bits.
    if (a.chars >= (std::uint64_t{1} << 32)) return {};
    wire::Writer w;
    w.u32(0x00020004).u32(1).u32(0x00020008).u32(32);
    w.u32(1);
    w.u16(24).u16(26).u32(0x0002000C).u32(0x00020010);
    w.u32(13).u32(0).u32(static_cast<std::uint32_t>(a.chars));
    w.bytes(a.utf16);
    w.u32(4);
    w.bytes(wire::Bytes{0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}).u32(21);
    // The first 12 digest bytes become the three sub-authorities after 21 in the SID. They depend
    // on the account name alone, so an account is shown the same domain SID in every session.
    const auto digest = crypto::sha256({wire::as_bytes(fmt::format("brantel-lsa-domain:{}", account))});
    w.bytes(wire::ByteView(digest.data(), 12));
    w.u32(1).u32(0x00020014).u32(1);
    w.u32(1).u32(1000).u32(0);
    w.u32(1).u32(0);
    return with_stub(call_id, alloc_hint, w.data());
}

wire::Bytes get_user_name(std::uint32_t call_id, std::uint32_t alloc_hint, std::string_view account) {
    const auto a = account_units(account);
    if (a.chars >= (std::uint64_t{1} << 32)) return {};
    wire::Writer w;
    w.u32(0x00020008).u16(12).u16(12).u32(0x0002000C);
    w.u32(6).u32(0).u32(6);
    // This slot has a fixed 12 bytes, so the name is cut to 6 units or filled up with zeros. A
    // 13-unit name puts its first 6 units here and appears in full further down.
    wire::Bytes slot(12, 0);
    std::copy_n(a.utf16.begin(), std::min<std::size_t>(12, a.utf16.size()), slot.begin());
    w.bytes(slot);
    w.u32(0x00020010).u32(0x00020014).u16(30).u16(30).u32(0x00020018);
    const auto c = static_cast<std::uint32_t>(a.chars);
    w.u32(c).u32(0).u32(c);
    w.bytes(a.utf16).pad_to(4);
    return with_stub(call_id, alloc_hint, w.data());
}

}  // namespace responder

wire::Bytes lsa_bind_ack(std::uint32_t call_id) { return bind_ack(call_id, "\\pipe\\lsass"); }
wire::Bytes mdssvc_bind_ack(std::uint32_t call_id) { return bind_ack(call_id, "\\pipe\\mdssvc"); }

// 24 fixed bytes and 24 zeros make the 48 bytes that the hint announces.
wire::Bytes mdssvc_answer(std::uint32_t call_id) {
    wire::Writer stub(48);
    stub.bytes(wire::Bytes{0x53, 0x00, 0x00, 0x36, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
    stub.zeros(24);
    return with_stub(call_id, 48, stub.data());
}

// Builds the whole PDU around the template names first and then patches the account name in. A
// name that does not fit leaves the template answer as it is, with a warning in the log, so the
// client gets an acknowledgement either way.
wire::Bytes bind2_ack(std::uint32_t call_id, std::string_view account) {
    wire::Writer w(140);
    w.bytes(wire::Bytes{0x05, 0x00, 0x0C, 0x03, 0x10, 0x00, 0x00, 0x00});
    w.u16(124).u16(0).u32(call_id).u32(100).u32(0);
    w.u32(0x00020008).u16(12).u16(12).u32(0x0002000C);
    w.u32(6).u32(0).u32(6);
    put_utf16(w, kTemplateAccount);
    w.u32(0x00020010).u32(0x00020014).u16(30).u16(30).u32(0x00020018);
    w.u32(15).u32(0).u32(15);
    put_utf16(w, kTemplateQualified);
    w.zeros(6);
    auto pdu = w.take();

    const auto a = account_units(account);
    if (a.chars >= 65536) {
        log::emit(log::Level::warn, kTarget,
                  fmt::format("bind2 ack keeps the recorded identity: account name of {} chars exceeds the u16 "
                              "conformance count",
                              a.chars));
        return pdu;
    }
    // The slot at offset 48 ends at 60, where the next field starts; a longer name would overwrite
    // it. Six UTF-16 units are the most that fit.
    if (a.utf16.size() > 12) {
        log::emit(log::Level::warn, kTarget,
                  fmt::format("bind2 ack keeps the recorded identity: account name of {} bytes exceeds the 12-byte "
                              "alt-address slot",
                              a.utf16.size()));
        return pdu;
    }
    const auto c = static_cast<std::uint16_t>(a.chars);
    wire::store_u16(pdu.data() + 44, c);
    wire::store_u16(pdu.data() + 46, c);
    // Cleared first so that a shorter name leaves no template letters behind it: "bob" fills 6
    // bytes and the other 6 stay zero.
    std::fill(pdu.begin() + 48, pdu.begin() + 60, 0);
    std::copy(a.utf16.begin(), a.utf16.end(), pdu.begin() + 48);
    wire::store_u32(pdu.data() + 76, c);
    wire::store_u32(pdu.data() + 84, c);
    std::fill(pdu.begin() + 88, pdu.begin() + 118, 0);
    std::copy(a.utf16.begin(), a.utf16.end(), pdu.begin() + 88);
    return pdu;
}

PipeFileId pipe_open(PipeState& state, std::string_view name, bool parsed, std::uint64_t session_id) {
    // An mdssvc open leaves the recorded open untouched, so the other pipe's FileId goes on
    // working. pipe_transceive recognises mdssvc by the flag together with a FileId that does not
    // match the record.
    if (parsed && config::ascii_iequals(name, "mdssvc")) {
        state.mdssvc = true;
        return {rotl(session_id, 17) ^ 0x5BB5BB2B25BB5BB2ull, session_id};
    }
    state.mdssvc = false;
    if (state.opens < 0xFFFFFFFF) ++state.opens;
    // The open counter is mixed in so that successive opens in a session get different ids; a
    // count of 1 lands on bit 41. The counter stops at its maximum instead of wrapping.
    const std::uint64_t mix = std::rotr(static_cast<std::uint64_t>(state.opens), 23);
    PipeFileId id{rotl(session_id, 17) ^ mix ^ 0x5AA5AA1A15AA5AA1ull, session_id};
    // Only the latest open is recorded, so an earlier FileId no longer matches. Clearing bound
    // makes the next call on the pipe count as its bind.
    state.open = true;
    state.persistent_id = id.persistent;
    state.volatile_id = id.volatile_;
    state.bound = false;
    return id;
}

// Answers one call in one of three ways: for the recorded open, for mdssvc, or for a FileId that
// matches neither. The last way shares bound and calls with the first. A PDU under 16 bytes is
// answered with call id 0.
TransceiveResult pipe_transceive(PipeState& state, PipeFileId file_id, wire::ByteView p, std::string_view account) {
    const std::size_t L = p.size();
    const std::uint32_t call_id = L >= 16 ? wire::load_u32(p.data() + 12) : 0;
    const bool recorded = state.open && file_id.persistent == state.persistent_id &&
                          file_id.volatile_ == state.volatile_id;
    TransceiveResult out;
    // Returns before bound and calls are touched, so mdssvc traffic does not disturb the other
    // pipe's sequence.
    if (!recorded && state.mdssvc) {
        out.pdu = state.mdssvc_bound ? mdssvc_answer(call_id) : mdssvc_bind_ack(call_id);
        state.mdssvc_bound = true;
        if (state.mdssvc_calls < 0xFFFFFFFF) ++state.mdssvc_calls;
        return out;
    }
    if (recorded && !state.bound) out.interim = true;
    // Saved because bound is set a few lines down, while the choice of answer depends on its value
    // before this call.
    const bool was_bound = state.bound;
    if (!was_bound) state.calls = 1;
    else if (state.calls < 0xFFFFFFFF) ++state.calls;
    state.bound = true;

    // Packet type 0 is a request. The 24 bytes cover its header, so the reads up to offset 22 and
    // the subtraction L - 24 below stay in range.
    const bool request = L >= 24 && p[2] == 0;
    if (recorded) {
        if (!was_bound) {
            out.pdu = lsa_bind_ack(call_id);
            return out;
        }
        if (!request) {
            out.pdu = bind2_ack(call_id, account);
            return out;
        }
        const std::uint16_t opnum = wire::load_u16(p.data() + 22);
        // The length the client states is capped by what arrived: 1000 stated in a 60-byte PDU
        // gives a 36-byte stub.
        const std::size_t stub_len = std::min<std::size_t>(wire::load_u32(p.data() + 16), L - 24);
        const wire::ByteView stub = p.subspan(24, stub_len);
        const std::uint32_t hint = wire::load_u32(p.data() + 8);
        switch (opnum) {
            case 0: out.pdu = responder::close(call_id, hint); break;
            case 14:
                // The size test comes first because the comparison reads 8 bytes of the stub.
                out.pdu = stub.size() < 20 || std::equal(kAuditMarker.begin(), kAuditMarker.end(), stub.begin())
                              ? responder::query_info_audit_events(call_id, hint)
                              : responder::query_info_account_domain(call_id, hint, account);
                break;
            case 44: {
                const std::string text = wire::utf8_lossy(
                    std::string_view(reinterpret_cast<const char*>(stub.data()), stub.size()));
                // The handle is a digest of the stub text and the call id, so repeating both gives
                // the same handle without storing it.
                const auto digest = crypto::sha256({wire::as_bytes(fmt::format("brantel-lsa-policy:{}:{}", text, call_id))});
                wire::Writer w(24);
                w.u32(1).bytes(wire::ByteView(digest.data(), 16)).u32(0);
                out.pdu = with_stub(call_id, hint, w.data());
                break;
            }
            case 45: out.pdu = responder::get_user_name(call_id, hint, account); break;
            default: out.pdu = with_stub(call_id, hint, wire::Bytes{0x01, 0x00, 0x00, 0x1C}); break;
        }
        return out;
    }
    if (!request) {
        out.pdu = was_bound ? bind2_ack(call_id, account) : lsa_bind_ack(call_id);
        return out;
    }
    if (!was_bound) {
        out.pdu = lsa_bind_ack(call_id);
        return out;
    }
    const std::uint16_t opnum = wire::load_u16(p.data() + 22);
    // Counts calls past the third, and its parity alternates the answers below: calls 2 and 3 give
    // 0, call 4 gives 1, call 5 gives 2. The comparison with 3 prevents an unsigned wrap, and from
    // 255 on the value stays odd.
    const std::uint32_t k = std::min<std::uint32_t>(state.calls > 3 ? state.calls - 3 : 0, 255);
    constexpr std::uint32_t hint = 104;
    switch (opnum) {
        case 0: out.pdu = responder::close(call_id, hint); break;
        case 14:
            out.pdu = k % 2 == 0 ? responder::query_info_audit_events(call_id, hint)
                                 : responder::query_info_account_domain(call_id, hint, account);
            break;
        case 44: {
            wire::Writer w(20);
            w.u32(1).bytes(k % 2 == 0 ? kOtherHandleEven : kOtherHandleOdd);
            out.pdu = with_stub(call_id, hint, w.data());
            break;
        }
        case 45: out.pdu = responder::get_user_name(call_id, hint, account); break;
        default: out.pdu = with_stub(call_id, hint, wire::Bytes{0x01, 0x00, 0x00, 0x1C}); break;
    }
    return out;
}

}  // namespace brantel_engine::connection
