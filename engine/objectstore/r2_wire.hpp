// The records the object-store client exchanges with its transport: one signed request, one
// response, the error every storage call reports, and the transport interface itself. The
// signer builds requests, the transport performs them, the client interprets the answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_engine::r2 {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;
// Request bodies are shared and never changed, so a retried request repeats without a copy.
using Body = std::shared_ptr<const wire::Bytes>;

Body make_body(wire::Bytes bytes);
Body empty_body();

struct WireRequest {
    std::string method;  // "GET", "PUT", "HEAD", "DELETE" or "POST"
    std::string url;     // scheme, host, canonical path and "?query" when there is a query
    Headers headers;     // the signer's four headers first, then any extra ones
    Body body;           // never null; empty for bodiless requests
};

struct WireResponse {
    std::uint16_t status = 0;
    Headers headers;  // names in lower case, one pair per value, in the order received
    wire::Bytes body;
};

// What a storage call reports. The display text is the same wherever it is shown (logs,
// control answers, durability errors); it never carries a credential.
struct StorageError {
    enum class Kind {
        Transport,  // no response was obtained
        Severed,    // a response began but its body could not be read to the end
        Http,       // an error status or error document: code, message, status
        Malformed,  // a success answer lacks what the call needs: detail, status
    };
    Kind kind = Kind::Transport;
    std::string message;  // Transport, Severed, Http
    std::string code;     // Http
    std::string detail;   // Malformed
    std::uint16_t status = 0;

    static StorageError transport(std::string message);
    static StorageError severed(std::string message);
    static StorageError http(std::string code, std::string message, std::uint16_t status);
    static StorageError malformed(std::string detail, std::uint16_t status);

    std::string text() const;
    bool operator==(const StorageError&) const = default;
};

// What a call ended before its answer reports (a stop, or another holder of its cancel flag).
inline constexpr std::string_view kCallEnded = "Operation cancelled: the call was ended before its answer";

// Performs exchanges for the client. Implementations must be safe to call from several threads
// at once. Every HTTP status, 4xx and 5xx included, is an ordinary response; failures are only
// StorageError::Transport (no response) or StorageError::Severed (body broke off).
class Transport {
  public:
    virtual ~Transport() = default;
    virtual std::string describe() const = 0;
    virtual Result<WireResponse, StorageError> exchange(WireRequest request) = 0;
    // Whether the transport's calls were ended for good (the daemon stops): from then on no call
    // tries again or waits before it gives up.
    virtual bool ended() const { return false; }
};

// The first header named `name` (ASCII case ignored), or nothing.
const std::string* find_header(const Headers& headers, std::string_view name);

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(wire::ByteView bytes);

}  // namespace brantel_engine::r2
