/*
 * Decodes the client's SPNEGO tokens and encodes the server's replies. On the way in,
 * parse_client_token picks a path by the first byte and hands the framed element to parse_init or
 * parse_response, which descend with DerReader::next, bounding each read by the end of the
 * enclosing element. classify flattens either result, or the error, into one struct. On the way
 * out, the token builders nest tlv calls from the innermost value outwards, so each length is
 * known before its header is written. Nothing is kept between calls.
 */
#include "engine/auth/spnego.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brantel_engine::spnego {

std::string SpnegoError::text() const {
    switch (kind) {
        case Kind::Truncated:
            return "spnego: " + truncated.text();
        case Kind::BadLength:
            return "spnego: unsupported DER length form";
        case Kind::UnexpectedTag:
            return fmt::format("spnego: tag 0x{:02X} where 0x{:02X} was expected", found, expected);
        case Kind::NotSpnego:
            return "spnego: not an SPNEGO token";
    }
    // Reached only if kind holds a value outside the enumerators; the switch has no default, so
    // compilers can warn when a new kind is left out.
    return {};
}

namespace {

// The last member is how many bytes were left at the offset. It is 0 when the offset is at or past
// the limit, because the unsigned subtraction would otherwise wrap to a huge count.
SpnegoError truncated(std::size_t offset, std::size_t wanted, std::size_t limit) {
    return SpnegoError{SpnegoError::Kind::Truncated,
                       wire::Truncated{offset, wanted, offset < limit ? limit - offset : 0}};
}
SpnegoError unexpected(std::uint8_t found, std::uint8_t expected) {
    return SpnegoError{SpnegoError::Kind::UnexpectedTag, {}, found, expected};
}
SpnegoError not_spnego() {
    return SpnegoError{SpnegoError::Kind::NotSpnego};
}

// The four-iterator form also compares lengths, so an OID that is merely a prefix of another does
// not match.
bool equals(ByteView a, ByteView b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Reads the next element inside `within` and requires its tag.
Result<Element, SpnegoError> expect(DerReader& r, const Element& within, std::uint8_t wanted) {
    // On a wrong tag the reader has already moved past the element, so the caller cannot try
    // another tag without seeking back.
    auto e = TRY(r.next(within.end()));
    if (e.tag != wanted) return Err{unexpected(e.tag, wanted)};
    return e;
}

// Takes the [0] element around the NegTokenInit. Readers here span the whole buffer instead of a
// slice, so error offsets and the mech_types position stay relative to the security buffer.
Result<ClientToken::Init, SpnegoError> parse_init(ByteView buf, const Element& outer) {
    DerReader r(buf, outer.content_start());
    const auto seq = TRY(r.next(outer.end()));
    if (seq.tag != tag::sequence) return Err{unexpected(seq.tag, tag::sequence)};

    ClientToken::Init init;
    // next() left the reader after the SEQUENCE; going back to its content start lets the loop
    // walk the fields inside it.
    r.seek(seq.content_start());
    // Ends on any input: each successful next() consumes at least the two bytes of tag and length,
    // and a failure returns.
    while (r.pos() < seq.end()) {
        const auto item = TRY(r.next(seq.end()));
        DerReader inner(buf, item.content_start());
        if (item.tag == tag::context0) {
            const auto list = TRY(expect(inner, item, tag::sequence));
            // Uses offset and length instead of content so that the SEQUENCE's tag and length
            // bytes stay in the view.
            init.mech_types = buf.subspan(list.offset, list.length);
            DerReader oids(buf, list.content_start());
            // Looks through the whole list, so NTLMSSP is found at any position, not just as the
            // preferred first mechanism.
            while (oids.pos() < list.end()) {
                const auto oid = TRY(expect(oids, list, tag::oid));
                if (equals(oid.content, oid_ntlmssp)) init.offers_ntlm = true;
            }
        } else if (item.tag == tag::context2) {
            // The view outlives the temporary Element because it points into buf.
            init.mech_token = TRY(expect(inner, item, tag::octet_string)).content;
        }
        // reqFlags [1], mechListMIC [3] and anything later are not needed.
    }
    return init;
}

// Takes the [1] element around the NegTokenResp. Fields are recognised by tag, so their order does
// not matter and an absent one leaves its optional empty.
Result<ClientToken::Response, SpnegoError> parse_response(ByteView buf, const Element& outer) {
    DerReader r(buf, outer.content_start());
    const auto seq = TRY(r.next(outer.end()));
    if (seq.tag != tag::sequence) return Err{unexpected(seq.tag, tag::sequence)};

    ClientToken::Response resp;
    r.seek(seq.content_start());
    while (r.pos() < seq.end()) {
        const auto item = TRY(r.next(seq.end()));
        DerReader inner(buf, item.content_start());
        if (item.tag == tag::context0) {
            const auto state = TRY(expect(inner, item, tag::enumerated));
            // An ENUMERATED with no content is tolerated and leaves neg_state unset; indexing it
            // would read out of range.
            if (!state.content.empty()) {
                resp.neg_state_raw = state.content[0];
                // Only 0 to 3 have a named state. For example, byte 2 becomes Reject, while byte 7
                // becomes Other with neg_state_raw keeping the 7.
                resp.neg_state = resp.neg_state_raw < 4 ? static_cast<NegState>(resp.neg_state_raw)
                                                        : NegState::Other;
            }
        } else if (item.tag == tag::context2) {
            resp.response_token = TRY(expect(inner, item, tag::octet_string)).content;
        } else if (item.tag == tag::context3) {
            resp.mic = TRY(expect(inner, item, tag::octet_string)).content;
        }
        // supportedMech [1] and anything later are not needed.
    }
    return resp;
}

// Inverse of the mapping in parse_response: raw counts only for Other, so Reject with raw 7 is
// written as 2, and Other with raw 7 as 7.
std::uint8_t state_byte(NegState state, std::uint8_t raw) {
    return state == NegState::Other ? raw : static_cast<std::uint8_t>(state);
}

// Copies the parts in order. The views may refer to temporaries made in the call's argument list,
// since those live until the full expression ends.
wire::Bytes join(std::initializer_list<ByteView> parts) {
    wire::Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// Moves the position only on success; after an error the reader still stands at the element's
// start. Every bound is checked before the byte it guards is read, and limit is first clipped to
// the buffer.
Result<Element, SpnegoError> DerReader::next(std::size_t limit) {
    limit = std::min(limit, buf_.size());
    const std::size_t start = pos_;
    if (start >= limit) return Err{truncated(start, 1, limit)};
    const std::uint8_t t = buf_[start];
    if (start + 1 >= limit) return Err{truncated(start + 1, 1, limit)};
    const std::uint8_t first = buf_[start + 1];
    // The two checks above ensure at <= limit, so the limit - at subtractions below cannot wrap.
    std::size_t at = start + 2;
    std::uint64_t len = first;
    if (first >= 0x80) {
        // Long form: 1 to 4 big-endian length bytes; the indefinite form is not DER.
        const std::size_t n = first & 0x7F;
        if (n == 0 || n > 4) return Err{SpnegoError{SpnegoError::Kind::BadLength}};
        if (limit - at < n) return Err{truncated(at, n, limit)};
        len = 0;
        // For example, the bytes 30 82 01 00 give n = 2 and len = 0x0100 = 256, with the content
        // starting 4 bytes after the tag and a total length of 260.
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | buf_[at + i];
        at += n;
    }
    // Compared with the space left instead of adding len to at, which could overflow where size_t
    // is 32 bits.
    if (len > limit - at) return Err{truncated(at, static_cast<std::size_t>(len), limit)};
    Element e;
    e.tag = t;
    e.content = buf_.subspan(at, static_cast<std::size_t>(len));
    e.offset = start;
    e.length = at + static_cast<std::size_t>(len) - start;
    pos_ = e.end();
    return e;
}

Result<Element, SpnegoError> expect_tlv(DerReader& reader, std::size_t limit) {
    auto e = TRY(reader.next(limit));
    if (e.tag != tag::context0) return Err{unexpected(e.tag, tag::context0)};
    return e;
}

Result<ClientToken, SpnegoError> parse_client_token(ByteView buffer) {
    // Must come first, as the first byte is read below to choose the token form.
    if (buffer.empty()) return Err{truncated(0, 1, 0)};
    DerReader r(buffer);
    if (buffer[0] == tag::application0) {
        // The 0x60 wrapper holds the mechanism OID followed directly by the [0] element, so one
        // inner reader takes both in turn.
        const auto app = TRY(r.next(buffer.size()));
        DerReader inner(buffer, app.content_start());
        const auto mech = TRY(expect(inner, app, tag::oid));
        if (!equals(mech.content, oid_spnego)) return Err{not_spnego()};
        const auto init = TRY(expect_tlv(inner, app.end()));
        return ClientToken{TRY(parse_init(buffer, init))};
    }
    if (buffer[0] == tag::context1) {
        const auto resp = TRY(r.next(buffer.size()));
        return ClientToken{TRY(parse_response(buffer, resp))};
    }
    // Raw NTLMSSP without SPNEGO framing lands here too.
    return Err{not_spnego()};
}

Classified classify(ByteView buffer) {
    Classified c;
    auto token = parse_client_token(buffer);
    // The class stays at its default, Unrecognised, so a parse failure reaches the caller as a
    // value with the reason in error.
    if (!token.ok()) {
        c.error = token.error();
        return c;
    }
    if (auto* init = std::get_if<ClientToken::Init>(&token->value)) {
        c.token_class = TokenClass::Initial;
        c.offers_ntlm = init->offers_ntlm;
        c.mech_token = init->mech_token;
        c.mech_types = init->mech_types;
    } else {
        const auto& resp = std::get<ClientToken::Response>(token->value);
        c.token_class = TokenClass::Response;
        c.mech_token = resp.response_token;
        c.mic = resp.mic;
    }
    return c;
}

wire::Bytes tlv(std::uint8_t t, ByteView value) {
    wire::Bytes out;
    // Room for the largest header: one tag byte, one count byte and eight length bytes.
    out.reserve(value.size() + 10);
    out.push_back(t);
    const std::uint64_t len = value.size();
    if (len < 0x80) {
        out.push_back(static_cast<std::uint8_t>(len));
    } else {
        std::uint8_t n = 0;
        for (std::uint64_t v = len; v != 0; v >>= 8) ++n;
        out.push_back(static_cast<std::uint8_t>(0x80 + n));
        // Big-endian, highest byte first. A 127-byte value gets the single byte 7F, 200 bytes get
        // 81 C8, and 300 bytes get 82 01 2C.
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

wire::Bytes server_init_token() {
    // NegTokenInit2: mechTypes {NTLMSSP} and the negHints hintName that SMB servers send.
    static constexpr std::string_view hint = "not_defined_in_RFC4178@please_ignore";
    const auto mech_types = tlv(tag::sequence, tlv(tag::oid, oid_ntlmssp));
    const auto hints =
        tlv(tag::sequence, tlv(tag::context0, tlv(tag::general_string, wire::as_bytes(hint))));
    const auto init =
        tlv(tag::sequence, join({tlv(tag::context0, mech_types), tlv(tag::context3, hints)}));
    return tlv(tag::application0, join({tlv(tag::oid, oid_spnego), tlv(tag::context0, init)}));
}

wire::Bytes challenge_token(NegState state, std::uint8_t raw, ByteView ntlm_message) {
    // Needs a named local because the one-byte view below points at it.
    const std::uint8_t s = state_byte(state, raw);
    const auto body = join({
        tlv(tag::context0, tlv(tag::enumerated, ByteView(&s, 1))),
        tlv(tag::context1, tlv(tag::oid, oid_ntlmssp)),
        tlv(tag::context2, tlv(tag::octet_string, ntlm_message)),
    });
    return tlv(tag::context1, tlv(tag::sequence, body));
}

wire::Bytes completed_token(NegState state, std::uint8_t raw, std::optional<ByteView> mic) {
    const std::uint8_t s = state_byte(state, raw);
    auto body = tlv(tag::context0, tlv(tag::enumerated, ByteView(&s, 1)));
    // Without a mic the [3] field is left out altogether; a present but empty view would still
    // write an empty OCTET STRING.
    if (mic) {
        const auto m = tlv(tag::context3, tlv(tag::octet_string, *mic));
        body.insert(body.end(), m.begin(), m.end());
    }
    return tlv(tag::context1, tlv(tag::sequence, body));
}

}  // namespace brantel_engine::spnego
