/*
 * Talks to the control daemon with one HTTP/1.1 connection per request. `roundTrip` opens the
 * socket, checks the listener where that is turned on, writes the request with the token, reads
 * until `expectedTotal` is reached or the stream ends, and hands the buffer to `parse`;
 * `statusError` turns refused statuses into typed errors. The adoption routes and `health` call
 * `roundTrip` directly, while the other routes go through `send`, which reports an unreadable
 * exchange as offline. Route methods decode the body after that step, so a failure mapped by
 * `decodeFailure` stays a badResponse.
 */
#include "app/kit/control_client.hpp"

#include "app/kit/listener_owner.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace BrantelKit {
namespace {

using ControlWire::decode;
using ControlWire::decodeList;

constexpr std::string_view kCrlf = "\r\n";
// Ends the head: the line break of the last header line followed by an empty line.
constexpr std::string_view kBlankLine = "\r\n\r\n";

// Checks the decoded code point as well as the bit patterns. The bytes E2 82 AC give len 3 and cp
// 2, then 0x82, then 0x20AC, which passes; C0 80 gives len 2 and cp 0, an overlong form, and
// fails. Empty text passes.
bool isUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before the loop below could read
        // past the view.
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

// The views point into the text behind `head`, which must outlive them. Text without a line break,
// even empty text, gives one line, so callers may read the first element.
std::vector<std::string_view> splitLines(std::string_view head) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        const size_t at = head.find(kCrlf, start);
        if (at == std::string_view::npos) {
            lines.push_back(head.substr(start));
            return lines;
        }
        lines.push_back(head.substr(start, at - start));
        start = at + kCrlf.size();
    }
}

// Returns a view into the same characters; text made of white space alone gives an empty view.
std::string_view trim(std::string_view s) {
    const auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// The whole text must be the number: `from_chars` stops at the first foreign character, so the
// test of `end` turns "80x" away. A leading "-" is read, a "+" or a space is not, and a value
// beyond 64 bits gives nothing.
std::optional<int64_t> parseDecimal(std::string_view s) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// The Content-Length of the header lines (the status line excluded): the first header so named,
// its value read as a decimal integer, 0 when it does not read or is negative. Nothing when no
// header names it.
std::optional<size_t> contentLength(const std::vector<std::string_view>& lines) {
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(lines[i].substr(0, colon));
        // HTTP header names ignore case, so the name is folded before the comparison. The cast
        // keeps negative char values away from `tolower`, where they are undefined.
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (name != "content-length") continue;
        const auto v = parseDecimal(trim(lines[i].substr(colon + 1)));
        return v && *v > 0 ? size_t(*v) : 0;
    }
    return std::nullopt;
}

// A path segment that is sent as it stands may still not break the request line: bytes that
// HTTP does not allow in a request target (controls, space, non-ASCII) are percent-encoded, so an
// odd id can never add a header or a second request.
std::string requestTargetSafe(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

// A 2xx other than 200 where the route promises 200: the status and the body as text.
ControlError unexpectedSuccess(const ControlClient::HTTPResponse& r) {
    // A body that is not UTF-8 is dropped, so the message of the error is always valid text.
    return ControlError::http(r.status, isUtf8(r.body) ? r.body : std::string());
}

ControlError decodeFailure(const DecodeError& e) {
    return ControlError::badResponse(e.text);
}

// The error of a status outside 200 to 299, read from its error body.
ControlError statusError(const ControlClient::HTTPResponse& r) {
    // A body that does not decode leaves `code` and `detail` empty, and the status alone decides:
    // 503 then reads as starting, 404 as an http error with an empty message.
    auto body = decode<ControlWire::ErrorBody>(r.body);
    const std::string code = body.ok() ? body.value().error : std::string();
    const std::optional<std::string> detail =
        body.ok() ? body.value().detail : std::optional<std::string>();

    // A failed bucket check: 422 "verification_failed", and the daemon's own answers for it,
    // 502 "verify_failed" (the round trip failed) and 500 "verify_internal" (its task failed).
    if ((r.status == 422 && code == "verification_failed") ||
        (r.status == 502 && code == "verify_failed") ||
        (r.status == 500 && code == "verify_internal"))
        return ControlError::verificationFailed(detail.value_or(kBucketCheckFailed));

    // 503 means "still starting" unless the daemon names a lasting condition.
    if (r.status == 503) {
        if (code == "no_backing") return ControlError::noBacking(detail.value_or(""));
        if (code == "index_unavailable") return ControlError::indexUnavailable();
        if (code == "refresh_failed") return ControlError::refreshFailed(detail.value_or(""));
        // A route this daemon does not offer at all: its own sentence, never "starting".
        if (code == "unavailable") return ControlError::http(r.status, detail.value_or(""));
        return ControlError::starting();
    }
    return ControlError::http(r.status, detail.value_or(""));
}

}  // namespace

Decoded<ControlClient::IndexRefreshAnswer> ControlClient::IndexRefreshAnswer::fromJson(
    const Json& j) {
    IndexRefreshAnswer v;
    json_read::ObjectReader r(j, "index refresh");
    r.required("refreshed", v.refreshed).required("snapshots", v.snapshots);
    return r.finish(std::move(v));
}

OrderedJson ControlClient::IndexRefreshAnswer::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["refreshed"] = refreshed;
    o["snapshots"] = snapshots;
    return o;
}

// The client for the installed daemon: it takes the token from the data root and turns the
// listener check on. The two constructors below take their token reader from the caller and do not
// set that flag.
ControlClient::ControlClient(std::string host, int64_t port)
    : host_(std::move(host)),
      port_(port),
      tokenReader_(&ControlClient::readInstalledToken),
      checksListener_(true) {
    // Captures copies of the host and port, not `this`: clients are copied, as in
    // `verifyDestination`, and a copied opener must not refer to the client it came from.
    opener_ = [h = host_, port] { return Socket::open(h, port); };
}

ControlClient::ControlClient(int64_t port, TokenReader tokenReader)
    : host_("127.0.0.1"),
      port_(port),
      opener_([port] { return Socket::open("127.0.0.1", port); }),
      tokenReader_(std::move(tokenReader)) {}

ControlClient::ControlClient(Opener opener, TokenReader tokenReader)
    : host_("127.0.0.1"),
      port_(defaultPort()),
      opener_(std::move(opener)),
      tokenReader_(std::move(tokenReader)) {}

int64_t ControlClient::defaultPort() {
    const char* addr = std::getenv("BRANTEL_CONTROL_ADDR");
    if (!addr) return defaultDaemonPort;
    std::string_view s(addr), last;
    size_t start = 0;
    while (start <= s.size()) {
        size_t at = s.find(':', start);
        if (at == std::string_view::npos) at = s.size();
        if (at > start) last = s.substr(start, at - start);
        // After the last part `at` equals `s.size()`, so this steps past the end and stops the
        // loop.
        start = at + 1;
    }
    return parseDecimal(last).value_or(defaultDaemonPort);
}

std::string ControlClient::dataRoot() {
    const char* root = std::getenv("BRANTEL_DATA_ROOT");
    // An empty variable counts as unset; otherwise the token would be looked for at
    // "/control-token".
    return root && *root ? std::string(root) : std::string("/var/db/brantel");
}

// Gives nothing when the file cannot be read, is not UTF-8 or is blank; `roundTrip` then sends the
// request without a token header. Trimming matters because a line end left in the token would
// break the header line it is written into.
std::optional<std::string> ControlClient::readInstalledToken() {
    std::ifstream in(dataRoot() + "/control-token", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    const std::string all = text.str();
    if (!isUtf8(all)) return std::nullopt;
    const std::string_view token = trim(all);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

// Binds the port on all IPv4 addresses without listening, then closes the socket to release it.
// The answer describes that moment and reserves nothing. A bind that fails for another reason,
// such as missing rights, also reads as not free.
bool ControlClient::portIsFree(int64_t port) {
    // Must come before the cast to 16 bits, which would turn 65616 into 80.
    if (port < 1 || port > 65535) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

// The size at which `roundTrip` may stop reading, or nothing while the head is incomplete. For
// "HTTP/1.1 200 OK" and "Content-Length: 5" the head is 15 + 2 + 17 = 34 bytes, so the total is 34
// + 4 + 5 = 43.
std::optional<size_t> ControlClient::expectedTotal(std::string_view buffer) {
    const size_t end = buffer.find(kBlankLine);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view head = buffer.substr(0, end);
    // A head that is not UTF-8 is treated as empty. It then has a single line, so the reading
    // stops with what has arrived, and `parse` reports an unreadable status line.
    if (!isUtf8(head)) head = {};
    const auto lines = splitLines(head);
    if (lines.size() < 2) return buffer.size();
    // Without a Content-Length the answer is complete as soon as its head is.
    const auto length = contentLength(lines);
    if (!length) return buffer.size();
    return end + kBlankLine.size() + *length;
}

// Splits the buffer into status and body without judging the status, which is left to `roundTrip`.
// In "HTTP/1.1 200 OK" the second word is the status; the protocol version and the reason text are
// not checked.
Result<ControlClient::HTTPResponse, ControlError> ControlClient::parse(std::string_view buffer) {
    const size_t end = buffer.find(kBlankLine);
    if (end == std::string_view::npos)
        return Err{ControlError::badResponse("no HTTP head in the daemon's answer")};
    std::string_view head = buffer.substr(0, end);
    if (!isUtf8(head)) head = {};
    const auto lines = splitLines(head);
    if (lines.empty()) return Err{ControlError::badResponse("empty answer")};

    const std::string_view statusLine = lines[0];
    std::vector<std::string_view> words;
    for (size_t i = 0; i < statusLine.size();) {
        // The `min` turns the npos of the last word into the end of the line. A word is kept only
        // when it has characters, so repeated spaces do not shift the status out of second place.
        const size_t sp = std::min(statusLine.find(' ', i), statusLine.size());
        if (sp > i) words.push_back(statusLine.substr(i, sp - i));
        i = sp + 1;
    }
    const auto status = words.size() >= 2 ? parseDecimal(words[1]) : std::nullopt;
    if (!status)
        return Err{ControlError::badResponse("unreadable status line " + std::string(statusLine))};

    // Without a Content-Length the body is empty, even if bytes follow the head. Bytes beyond the
    // length are cut off, and a shorter body is kept as received.
    const size_t length = contentLength(lines).value_or(0);
    std::string_view body = buffer.substr(end + kBlankLine.size());
    if (body.size() > length) body = body.substr(0, length);
    return HTTPResponse{*status, std::string(body)};
}

// Encodes an id so that it stays one path segment: "a/b" becomes "a%2Fb", and "%" becomes "%25",
// so an id that already looks encoded is not read as something else.
std::string ControlClient::escapeSegment(std::string_view id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@";
    std::string out;
    for (unsigned char c : id) {
        // In some locales `isalnum` accepts bytes above 0x7F; the second test makes sure those are
        // percent-encoded.
        if (std::isalnum(c) && c < 0x80) {
            out += char(c);
        } else if (c < 0x80 && kKeep.find(char(c)) != std::string_view::npos) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// `path` comes without its leading slash and already escaped; `body` may be null and is only
// borrowed for the call. With `acceptRefusal`, a 422 whose error is "refused" comes back as a
// response instead of an error.
Result<ControlClient::HTTPResponse, ControlError> ControlClient::roundTrip(
    std::string_view method, std::string_view path, const OrderedJson* body,
    bool acceptRefusal) const {
    auto opened = opener_();
    if (!opened.ok()) {
        // The cause of a failed open goes only to stderr, and only with this variable set; callers
        // see offline whatever it was.
        if (std::getenv("BRANTEL_DEBUG") != nullptr)
            std::fprintf(stderr, "wire: open failed: %s to %s:%lld\n",
                         opened.error().text().c_str(), host_.c_str(), (long long)port_);
        return Err{ControlError::offline()};
    }
    Socket::Handle handle = std::move(opened).value();
    // Something listens; the token (and any keys in the body) go only to the daemon's account.
    if (checksListener_ && !listenerIsDaemon(host_, port_)) return Err{ControlError::foreignListener()};

    std::string request;
    request.append(method).append(" /").append(path).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(host_).append(":").append(std::to_string(port_)).append(kCrlf);
    // The connection carries a single exchange, so the end of the stream can also mark the end of
    // the answer.
    request.append("Connection: close\r\n");
    // With no reader, or a reader that returns nothing, the request still goes out, just without
    // this header.
    if (auto token = tokenReader_ ? tokenReader_() : std::nullopt)
        request.append("X-Brantel-Token: ").append(*token).append(kCrlf);
    std::string encoded;
    if (body) {
        // `dump` throws when a string is not valid UTF-8. Encoding comes before the write, so
        // nothing has been sent at that point, and the size in bytes is known for Content-Length.
        try {
            encoded = body->dump();
        } catch (const nlohmann::json::exception& e) {
            return Err{ControlError::badResponse(e.what())};
        }
        request.append("Content-Type: application/json\r\n");
        request.append("Content-Length: ").append(std::to_string(encoded.size())).append(kCrlf);
    }
    request.append(kCrlf).append(encoded);

    auto written =
        handle.write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    if (!written.ok()) return Err{ControlError::badResponse(written.error().text())};

    // One deadline for the whole answer, fixed once the request is out.
    const auto deadline = Socket::Clock::now() + answerWait_;
    std::string buffer;
    for (;;) {
        auto chunk = handle.read(deadline);
        if (!chunk.ok()) return Err{ControlError::badResponse(chunk.error().text())};
        // A successful read without a chunk ends the answer; `parse` then judges whatever has been
        // collected.
        if (!chunk.value()) break;
        buffer.append(chunk.value()->begin(), chunk.value()->end());
        // Worked out again after each chunk, because the head itself may arrive in pieces.
        const auto total = expectedTotal(buffer);
        if (total && buffer.size() >= *total) break;
    }
    handle.close();

    auto response = parse(buffer);
    if (!response.ok()) return response;
    if (response.value().status >= 200 && response.value().status <= 299) return response;
    // Only a body that decodes and says "refused" passes. A 422 with "verification_failed" or an
    // unreadable body goes on to `statusError`.
    if (acceptRefusal && response.value().status == 422) {
        auto refusal = decode<ControlWire::ErrorBody>(response.value().body);
        if (refusal.ok() && refusal.value().error == "refused") return response;
    }
    return Err{statusError(response.value())};
}

// Folds badResponse into offline, which covers a failed write or read and an answer that `parse`
// cannot read. Errors made from a status, and foreignListener, keep their kind.
Result<ControlClient::HTTPResponse, ControlError> ControlClient::send(
    std::string_view method, std::string_view path, const OrderedJson* body,
    bool acceptRefusal) const {
    auto r = roundTrip(method, path, body, acceptRefusal);
    if (!r.ok() && r.error().kind == ControlError::Kind::badResponse)
        return Err{ControlError::offline()};
    return r;
}

// Used by the adoption requests that change something. A 409 with a detail becomes adoptionRefused
// with that detail as its message; other statuses and other kinds of error pass through unchanged.
ControlError ControlClient::refusal(ControlError e) {
    if (e.kind == ControlError::Kind::http &&
        (e.number == 400 || e.number == 409 || e.number == 500))
        return ControlError::adoptionRefused(std::move(e.message));
    return e;
}

// Any 2xx counts and the body is ignored. A daemon that still answers 503, a closed port and a
// foreign listener all give false.
bool ControlClient::health() const {
    auto r = roundTrip("GET", "health");
    return r.ok();
}

Result<ControlWire::Status, ControlError> ControlClient::status() const {
    auto r = TRY(send("GET", "status"));
    auto status = TRY_MAP(decode<ControlWire::Status>(r.body), decodeFailure);
    // Only a version newer than the supported one is an error; an equal or older one passes.
    if (status.controlApi > supportedControlApi)
        return Err{ControlError::wrongApiVersion(status.controlApi)};
    return status;
}

Result<ControlWire::ToolAnswer, ControlError> ControlClient::tools(
    const ControlWire::ToolRequest& request) const {
    const OrderedJson body = request.toJson();
    // `roundTrip` lets a 422 through only when its error is "refused", so the branch below need
    // not test the code again.
    auto r = TRY(send("POST", "tools", &body, /*acceptRefusal=*/true));
    // The index refuses arguments it will not act on (a blank name, a path leaving the backups)
    // with 422 "refused" and a detail: that is an answer of kind refused, not a failed call.
    if (r.status == 422) {
        auto refusal = TRY_MAP(decode<ControlWire::ErrorBody>(r.body), decodeFailure);
        ControlWire::ToolAnswer answer;
        answer.kind = ControlWire::ToolAnswer::Kind::refused;
        answer.refusalDetail = refusal.detail;
        return answer;
    }
    if (r.status != 200) return Err{unexpectedSuccess(r)};
    return ControlWire::ToolAnswer::decode(r.body);
}

Result<void, ControlError> ControlClient::rotateSMBPassword() const {
    TRY(send("POST", "rotate-password"));
    return {};
}

Result<ControlClient::IndexRefreshAnswer, ControlError> ControlClient::refreshIndex() const {
    auto r = TRY(send("POST", "index/refresh"));
    // A 202 or 204 becomes an http error here instead of being decoded as a finished refresh.
    if (r.status != 200) return Err{unexpectedSuccess(r)};
    return TRY_MAP(decode<IndexRefreshAnswer>(r.body), decodeFailure);
}

Result<std::vector<ControlWire::Destination>, ControlError> ControlClient::destinations() const {
    auto r = TRY(send("GET", "destinations"));
    return TRY_MAP(decodeList<ControlWire::Destination>(r.body), decodeFailure);
}

// Calls `roundTrip` and not `send`, so an unreadable answer stays a badResponse and can be told
// apart from a daemon that is not there.
Result<ControlWire::AdoptionState, ControlError> ControlClient::adoption() const {
    auto r = TRY(roundTrip("GET", "adoption"));
    return TRY_MAP(decode<ControlWire::AdoptionState>(r.body), decodeFailure);
}

Result<ControlWire::AdoptionConfirmResult, ControlError> ControlClient::confirmAdoption(
    const std::string& prefix) const {
    OrderedJson body = OrderedJson::object();
    body["adopt_prefix"] = prefix;
    // `refusal` maps only the errors of the request; a 2xx body that does not decode is mapped by
    // `decodeFailure` on the next line.
    auto r = TRY_MAP(roundTrip("POST", "adoption/confirm", &body), refusal);
    return TRY_MAP(decode<ControlWire::AdoptionConfirmResult>(r.body), decodeFailure);
}

Result<void, ControlError> ControlClient::dismissAdoption() const {
    // An empty object, not a missing body: the request then carries "{}" with its Content-Type and
    // a Content-Length of 2.
    const OrderedJson body = OrderedJson::object();
    TRY_MAP(roundTrip("POST", "adoption/dismiss", &body), refusal);
    return {};
}

Result<void, ControlError> ControlClient::unbindAdoption() const {
    const OrderedJson body = OrderedJson::object();
    TRY_MAP(roundTrip("POST", "adoption/unbind", &body), refusal);
    return {};
}

Result<void, ControlError> ControlClient::putDestinationSpec(
    const ControlWire::Destination::Spec& spec) const {
    const OrderedJson body = spec.toJson();
    TRY(send("PUT", "destinations/" + requestTargetSafe(spec.id), &body));
    return {};
}

// Three requests in a fixed order: the spec, its credentials, then the list, from which the
// daemon's own view of the destination is returned. Each needs the one before to succeed; if the
// credentials fail, the error is returned and the spec already sent is not withdrawn.
Result<ControlWire::Destination, ControlError> ControlClient::putDestination(
    const ControlWire::Destination::Spec& spec, const ControlWire::Credentials& credentials) const {
    TRY(putDestinationSpec(spec));
    const OrderedJson keys = credentials.toJson();
    TRY(send("PUT", "destinations/" + requestTargetSafe(spec.id) + "/credentials", &keys));
    auto list = TRY(destinations());
    for (auto& d : list)
        if (d.id == spec.id) return std::move(d);
    // The saves succeeded but the list does not name the id, so there is no destination to return.
    return Err{ControlError::badResponse("destination " + spec.id + " missing after save")};
}

Result<void, ControlError> ControlClient::deleteDestination(const std::string& id) const {
    TRY(send("DELETE", "destinations/" + escapeSegment(id)));
    return {};
}

Result<void, ControlError> ControlClient::deleteBudget(const std::string& id) const {
    TRY(send("DELETE", "destinations/" + escapeSegment(id) + "/budget"));
    return {};
}

Result<ControlWire::VerifyResult, ControlError> ControlClient::verifyDestination(
    const std::string& id) const {
    // The longer wait is set on a copy, since this method is const and other calls must keep the
    // normal `answerWait_`. The copy shares the same opener and token settings.
    ControlClient patient = *this;
    patient.answerWait_ = answerWait_ * kVerifyWaitFactor;
    auto r = TRY(patient.send("POST", "destinations/" + escapeSegment(id) + "/verify"));
    return TRY_MAP(decode<ControlWire::VerifyResult>(r.body), decodeFailure);
}

}  // namespace BrantelKit
