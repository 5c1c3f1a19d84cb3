/*
 * Talks to an S3-style object store: it signs requests, sends them through a Transport and turns
 * the answers into values or StorageErrors. Object calls build a request with sign_arc(), directly
 * or through call_with_retry(), and with_retries() repeats it when no response came. Answers
 * outside 2xx become errors there, so the callers only look into successful ones. A multipart
 * upload starts with create_multipart(), whose id goes to upload_part() or copy_part(); the ETags
 * they return go to complete_multipart(), or abort_multipart() drops the upload.
 */
#include "engine/objectstore/r2.hpp"

#include <ctime>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "engine/objectstore/sigv4.hpp"

namespace brantel_engine::r2 {

namespace {

bool is_2xx(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

// The body may hold arbitrary bytes, so it is decoded lossily. Without a Code element the error's
// code is "Unknown", and the HTTP status is kept in either case.
StorageError http_error_from(const WireResponse& response) {
    auto [code, message] = error_parts(utf8_lossy(response.body));
    return StorageError::http(std::move(code), std::move(message), response.status);
}

// Blocking sleep for the full time, resuming after an interruption.
void sleep_fully(std::chrono::milliseconds d) {
    blocking::BlockingRegion waiting;
    // A deadline on the steady clock keeps the wait its full length even if the wall clock is set
    // meanwhile.
    const auto until = std::chrono::steady_clock::now() + d;
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(until - now);
}

std::string strip_quotes(std::string_view v) {
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search goes on after the inserted text. Replacing "&" by "&amp;" would otherwise find
    // its own ampersand again and never end.
    for (std::size_t pos = s.find(from); pos != std::string::npos;
         pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// Expects a scalar value up to 0x10FFFF, which numeric_reference() ensures. For example, 0xE9
// gives the two bytes C3 (0xC0 | 3) and A9 (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A numeric character reference body ("#39", "#x27"), as a Unicode scalar value.
std::optional<std::uint32_t> numeric_reference(std::string_view ref) {
    if (ref.size() < 2 || ref[0] != '#') return std::nullopt;
    bool hex = ref[1] == 'x' || ref[1] == 'X';
    std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        // Checking after each digit also rules out wrap-around: the largest value carried on is
        // 0x10FFFF, and that times 16 plus 15 still fits in 32 bits.
        if (value > 0x10FFFF) return std::nullopt;
    }
    // NUL and the surrogate range are refused, so unescape_xml() leaves such a reference in the
    // text as written.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return value;
}

// Undoes the five named entities and numeric character references in one pass, so "&amp;lt;"
// reads "&lt;". Stores differ in how they escape: Go's encoder (MinIO) writes an apostrophe as
// "&#39;", s3rver as "&#x27;", and a key must come back as it was stored. Anything else that
// starts with '&' is kept as it stands.
std::string unescape_xml(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '&') {
            out.push_back(s[i++]);
            continue;
        }
        std::size_t semi = s.find(';', i + 1);
        // The limit allows a reference body of up to 11 characters, enough for "#x" and the eight
        // digits numeric_reference() accepts. A stray '&' is thus not paired with a semicolon far
        // away.
        if (semi != std::string_view::npos && semi - i <= 12) {
            std::string_view ref = s.substr(i + 1, semi - i - 1);
            const char* named = ref == "lt"     ? "<"
                                : ref == "gt"   ? ">"
                                : ref == "quot" ? "\""
                                : ref == "apos" ? "'"
                                : ref == "amp"  ? "&"
                                                : nullptr;
            if (named) {
                out += named;
                i = semi + 1;
                continue;
            }
            if (auto cp = numeric_reference(ref)) {
                append_utf8(out, *cp);
                i = semi + 1;
                continue;
            }
        }
        // Only the '&' is copied here and the scan goes on right behind it, so a reference that
        // follows is still found: "&&lt;" reads "&<".
        out.push_back(s[i++]);
    }
    return out;
}

}  // namespace

// Trailing slashes are dropped from the endpoint, so "host//" is held as "host". Retry waits and
// signing times go through wait_ and clock_, which start out as the real sleep and the system
// clock.
Client::Client(std::string endpoint, std::string bucket, std::string access_key,
               std::string secret_key, std::unique_ptr<Transport> transport)
    : endpoint_(std::move(endpoint)),
      bucket_(std::move(bucket)),
      access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      transport_(std::move(transport)),
      wait_(sleep_fully),
      clock_([] { return std::chrono::system_clock::now(); }) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

// Formats a time in UTC as SigV4 wants it: the epoch itself gives "19700101T000000Z". Earlier
// times are raised to the epoch.
std::string amz_date(std::chrono::system_clock::time_point at) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    std::time_t t = secs < 0 ? 0 : static_cast<std::time_t>(secs);
    std::tm tm{};
    // gmtime_r fills the local struct, whereas gmtime would share a static one between threads.
    gmtime_r(&t, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return std::string(buf, n);
}

// Stamps the request with the clock's time at this call. Headers in signed_extra are covered by
// the signature; a header added to the result afterwards is not.
WireRequest Client::sign_arc(std::string_view method, std::string_view key, std::string_view query,
                             Body body, const Headers& signed_extra) const {
    return sigv4::sign_request(access_key_, secret_key_, endpoint_, bucket_, key, query, method,
                               std::move(body), amz_date(clock_()), signed_extra);
}

// Calls attempt() until a response arrives or trying again is ruled out. A 2xx response is
// returned as it is, another status becomes an Http error at once, and single_shot limits the call
// to one attempt.
template <class Attempt>
Result<WireResponse, StorageError> Client::with_retries(Attempt&& attempt, bool single_shot) const {
    for (int i = 0;; ++i) {
        // Calls ended for good make no attempt at all: whatever is left to do waits for another
        // run.
        if (transport_->ended()) return Err{StorageError::transport(std::string(kCallEnded))};
        // The callable runs anew on each pass, so it decides whether a repeat is signed again or
        // sent unchanged.
        auto outcome = attempt();
        if (outcome.ok()) {
            WireResponse response = std::move(outcome).value();
            if (is_2xx(response.status)) return response;
            return Err{http_error_from(response)};
        }
        StorageError error = std::move(outcome).error();
        // Only a missing response is worth another try: a status, a broken body or a malformed
        // answer would come back the same.
        if (error.kind != StorageError::Kind::Transport || transport_->ended())
            return Err{std::move(error)};
        wait_(retry_waits[i]);
        if (single_shot || single_shot_ || i + 1 >= max_attempts) return Err{std::move(error)};
    }
}

Result<WireResponse, StorageError> Client::call_with_retry(std::string_view method,
                                                           std::string_view key,
                                                           std::string_view query, Body body,
                                                           bool single_shot) const {
    if (!body) body = empty_body();
    // Each attempt is signed afresh and so carries a current date. The body is passed on without
    // being moved, because a later attempt needs it again.
    return with_retries([&] { return transport_->exchange(sign_arc(method, key, query, body)); },
                        single_shot);
}

Result<WireResponse, StorageError> Client::exchange_retrying(const WireRequest& request) const {
    // The caller has already signed the request, so each attempt sends the same date and
    // signature. This suits requests with headers of their own, such as a range or a copy source.
    return with_retries([&] { return transport_->exchange(request); }, false);
}

Result<std::optional<wire::Bytes>, StorageError> Client::get_object(std::string_view key,
                                                                    std::uint64_t offset,
                                                                    std::uint64_t length) const {
    // A range header names its last byte and cannot express an empty range; at offset 0 the
    // subtraction below would wrap. No request is sent, so a missing key also gives empty bytes
    // here.
    if (length == 0) return std::optional<wire::Bytes>(wire::Bytes{});
    // Compares by subtraction because offset + length could itself wrap. The sums further down
    // rely on this check.
    if (length > std::numeric_limits<std::uint64_t>::max() - offset)
        return Err{StorageError::http(
            "InvalidRange", fmt::format("range {}+{} overflows u64", offset, length), 416)};
    // The last byte is inclusive: offset 100 and length 50 ask for "bytes=100-149".
    const std::uint64_t last = offset + length - 1;
    WireRequest request = sign_arc("GET", key, "", empty_body());
    // Added after signing, so the signature does not cover the range.
    request.headers.emplace_back("range", fmt::format("bytes={}-{}", offset, last));
    auto outcome = exchange_retrying(request);
    // A missing object is an ordinary result, an empty optional, while other failures stay errors.
    if (!outcome.ok()) {
        const StorageError& e = outcome.error();
        if (e.kind == StorageError::Kind::Http && e.status == 404)
            return std::optional<wire::Bytes>();
        return Err{std::move(outcome).error()};
    }
    WireResponse response = std::move(outcome).value();
    // with_retries() lets all of 2xx through, but only 200 and 206 are accepted as carrying object
    // data.
    if (response.status != 200 && response.status != 206) return Err{http_error_from(response)};
    if (response.status == 200 && !find_header(response.headers, "content-range")) {
        // A 200 answer to a ranged GET is the whole object: the store ignored the range. Hand
        // back only the bytes asked for, so a caller reading at an offset never gets the
        // object's first bytes in their place.
        wire::Bytes& whole = response.body;
        // Both ends are clamped to the object's size. With 10 bytes stored, offset 8 and length 5
        // give the last 2 bytes, and offset 20 gives none.
        std::uint64_t size = whole.size();
        std::uint64_t from = std::min(offset, size);
        std::uint64_t to = std::min(offset + length, size);
        return std::optional<wire::Bytes>(
            wire::Bytes(whole.begin() + static_cast<std::ptrdiff_t>(from),
                        whole.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    return std::optional<wire::Bytes>(std::move(response.body));
}

// A 416 for a range that starts at 0 means the object exists but is empty, so it becomes empty
// bytes. The overflow check in get_object() cannot be its source, since offset 0 never overflows.
// A missing key still gives an empty optional.
Result<std::optional<wire::Bytes>, StorageError> first_bytes(const Client& client,
                                                            std::string_view key,
                                                            std::uint64_t length) {
    auto got = client.get_object(key, 0, length);
    if (!got.ok() && got.error().kind == StorageError::Kind::Http && got.error().status == 416)
        return std::optional<wire::Bytes>(wire::Bytes{});
    return got;
}

Result<void, StorageError> Client::put_object(std::string_view key, wire::Bytes body) const {
    // Sending the same bytes to the same key again leaves the same object, so a lost answer may be
    // retried.
    TRY(call_with_retry("PUT", key, "", make_body(std::move(body)), false));
    return {};
}

// Returns the object's size, or an empty optional on 404. A HEAD answer has no body, so its errors
// carry the code "Unknown" and have to be told apart by status.
Result<std::optional<std::uint64_t>, StorageError> Client::head_object(std::string_view key) const {
    auto outcome = call_with_retry("HEAD", key, "", empty_body(), false);
    if (!outcome.ok()) {
        const StorageError& e = outcome.error();
        if (e.kind == StorageError::Kind::Http && e.status == 404)
            return std::optional<std::uint64_t>();
        return Err{std::move(outcome).error()};
    }
    const WireResponse& response = outcome.value();
    if (response.status != 200) return Err{http_error_from(response)};
    const std::string* length = find_header(response.headers, "content-length");
    std::optional<std::uint64_t> parsed = length ? parse_u64(*length) : std::nullopt;
    // A missing or unreadable length is an error and not size 0, which would pass for an empty
    // object.
    if (!parsed) return Err{StorageError::malformed("HEAD answered without a length", 200)};
    return std::optional<std::uint64_t>(*parsed);
}

Result<void, StorageError> Client::delete_object(std::string_view key) const {
    // Unlike in head_object(), a 404 is returned as an error here.
    TRY(call_with_retry("DELETE", key, "", empty_body(), false));
    return {};
}

Result<std::string, StorageError> Client::create_multipart(std::string_view key) const {
    // Sent once only: if the answer was lost, the store may already have opened an upload, and a
    // repeat would open a second one whose twin nobody knows the id of.
    WireResponse response = TRY(call_with_retry("POST", key, "uploads=", empty_body(), true));
    std::string_view body(reinterpret_cast<const char*>(response.body.data()),
                          response.body.size());
    // Checked strictly and not decoded lossily, because a replaced character would yield an id the
    // store does not know.
    if (!wire::valid_utf8(body))
        return Err{StorageError::malformed("body is not UTF-8", response.status)};
    auto id = extract_tag(body, "UploadId");
    if (!id) return Err{StorageError::malformed("no UploadId in response", response.status)};
    return std::move(*id);
}

static std::string part_query(std::string_view upload_id, std::uint32_t part_number) {
    // The names stand in alphabetical order, as in SigV4's canonical query. The id is escaped
    // because it may hold characters such as '/', '+' or '='.
    return fmt::format("partNumber={}&uploadId={}", part_number, query_escape(upload_id));
}

// Returns the part's ETag without quotes, for use in a CompletedPart. Retrying is harmless, since
// a part sent again under the same number replaces the earlier one.
Result<std::string, StorageError> Client::upload_part(std::string_view key,
                                                      std::string_view upload_id,
                                                      std::uint32_t part_number,
                                                      wire::Bytes body) const {
    WireResponse response = TRY(call_with_retry("PUT", key, part_query(upload_id, part_number),
                                                make_body(std::move(body)), false));
    if (response.status != 200) return Err{http_error_from(response)};
    const std::string* etag = find_header(response.headers, "etag");
    if (!etag) return Err{StorageError::malformed("part upload answered without an ETag", 200)};
    return strip_quotes(*etag);
}

// Has the store copy a byte range of source_key into a part. source_range is sent as given, so it
// must be the complete header value, like "bytes=0-1048575" for the first MiB.
Result<std::string, StorageError> Client::copy_part(std::string_view key,
                                                    std::string_view upload_id,
                                                    std::uint32_t part_number,
                                                    std::string_view source_key,
                                                    std::string_view source_range) const {
    // The copy source travels percent-encoded, and both copy headers are signed: stores that
    // check every x-amz-* header (AWS S3, MinIO) refuse a copy whose headers are not.
    Headers copy_headers = {{"x-amz-copy-source", fmt::format("/{}/{}", sigv4::encode_path(bucket_),
                                                              sigv4::encode_path(source_key))},
                            {"x-amz-copy-source-range", std::string(source_range)}};
    WireRequest request =
        sign_arc("PUT", key, part_query(upload_id, part_number), empty_body(), copy_headers);
    WireResponse response = TRY(exchange_retrying(request));
    std::string body = utf8_lossy(response.body);
    // The ETag comes in the XML body here, not in a header as for upload_part(). The 6 is the
    // length of "<ETag>".
    auto open = body.find("<ETag>");
    auto close = open == std::string::npos ? std::string::npos : body.find("</ETag>", open + 6);
    if (close == std::string::npos)
        return Err{StorageError::malformed("copy-part answer carried no ETag", response.status)};
    std::string etag = body.substr(open + 6, close - open - 6);
    // Stores write the quotes around the ETag in different escaped forms. Both are turned into
    // plain quotes first so that strip_quotes() can remove them: "&quot;abc&quot;" ends as "abc".
    replace_all(etag, "&#34;", "\"");
    replace_all(etag, "&quot;", "\"");
    return strip_quotes(etag);
}

Result<void, StorageError> Client::copy_object(std::string_view key,
                                               std::string_view source_key) const {
    Headers copy_headers = {{"x-amz-copy-source", fmt::format("/{}/{}", sigv4::encode_path(bucket_),
                                                              sigv4::encode_path(source_key))}};
    WireRequest request = sign_arc("PUT", key, "", empty_body(), copy_headers);
    WireResponse response = TRY(exchange_retrying(request));
    // A copy can fail after its 200 status went out; the store then sends an error document.
    std::string body = utf8_lossy(response.body);
    // The resulting error keeps the response's 2xx status, so callers must go by its kind and
    // code, not by the status.
    if (body.find("<Error>") != std::string::npos) return Err{http_error_from(response)};
    if (body.find("<ETag>") == std::string::npos)
        return Err{StorageError::malformed("copy answer carried no ETag", response.status)};
    return {};
}

std::string complete_body(const std::vector<CompletedPart>& parts) {
    std::string out = "<CompleteMultipartUpload>";
    // Parts are written in the order given, and S3 expects ascending part numbers, so the caller
    // has to pass them sorted.
    for (const auto& part : parts) {
        std::string etag = part.etag;
        // The ampersand must come first. Done last, it would turn the "&lt;" made from '<' into
        // "&amp;lt;".
        replace_all(etag, "&", "&amp;");
        replace_all(etag, "<", "&lt;");
        replace_all(etag, ">", "&gt;");
        out += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>",
                           part.part_number, etag);
    }
    out += "</CompleteMultipartUpload>";
    return out;
}

// Joins the uploaded parts into the object. It is sent once only, and a transport error leaves
// open whether the store completed the upload, so it does not prove that the object is absent.
Result<void, StorageError> Client::complete_multipart(
    std::string_view key, std::string_view upload_id,
    const std::vector<CompletedPart>& parts) const {
    std::string xml = complete_body(parts);
    WireResponse response =
        TRY(call_with_retry("POST", key, fmt::format("uploadId={}", query_escape(upload_id)),
                            make_body(wire::Bytes(xml.begin(), xml.end())), true));
    // A complete can fail after its 200 status went out: the error then arrives as the body.
    std::string body = utf8_lossy(response.body);
    if (body.find("<Error>") != std::string::npos) return Err{http_error_from(response)};
    return {};
}

Result<void, StorageError> Client::abort_multipart(std::string_view key,
                                                   std::string_view upload_id) const {
    // Retried on a lost answer, in which case the upload may already be gone and the repeat can
    // come back as a 404 error.
    TRY(call_with_retry("DELETE", key, fmt::format("uploadId={}", query_escape(upload_id)),
                        empty_body(), false));
    return {};
}

std::pair<std::string, std::string> error_parts(std::string_view body) {
    std::string code = extract_tag(body, "Code").value_or("Unknown");
    if (auto message = extract_tag(body, "Message")) return {std::move(code), std::move(*message)};
    // The first 120 characters (not bytes) of the body.
    std::size_t end = 0;
    for (int chars = 0; end < body.size() && chars < 120; ++chars) {
        // Steps over one lead byte and then its continuation bytes (10xxxxxx), so a character is
        // never cut in half: the two bytes C3 A9 count as one.
        ++end;
        while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
    }
    return {std::move(code), std::string(body.substr(0, end))};
}

// Finds the first element written exactly as <tag>, so one with attributes is not matched. An
// empty element gives an empty string, a missing or unclosed one gives nullopt.
std::optional<std::string> extract_tag(std::string_view text, std::string_view tag) {
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    auto start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    auto end = text.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    // Unescaping comes after the end tag is found, so an escaped "&lt;/Code&gt;" inside a value
    // does not end it early.
    return unescape_xml(text.substr(start, end - start));
}

std::string query_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works byte by byte, unsigned so that bytes from 0x80 up give two hex digits. SigV4 asks for
    // uppercase hex and an escaped slash: "a/b+c=" becomes "a%2Fb%2Bc%3D".
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
        if (keep)
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Accepts digits with at most one leading '+', so "+42" is 42, while "", "-1" and "4 2" give
// nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as the product could wrap. With 1844674407370955161 read so
        // far, a final 5 gives exactly the 64-bit maximum and is accepted, while a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace brantel_engine::r2
