// The daemon password rotation client: the manager's three requests to the daemon's control
// interface, each on its own connection against one deadline that covers the connect, the write
// and the read.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>

#include "app/connect/connection_manager.hpp"
#include "app/kit/control_client.hpp"
#include "app/kit/json_read.hpp"
#include "app/kit/listener_owner.hpp"
#include "app/kit/socket.hpp"

namespace ConnectKit {

namespace {

using namespace std::chrono_literals;
namespace Socket = BrantelKit::Socket;

// daemonIsServing makes two requests and grants this wait to each, so they can take about two
// seconds together, besides the listener check between them.
constexpr std::chrono::milliseconds kCheckWait = 1s;
constexpr std::chrono::milliseconds kRotationWait = 2s;

// Where the control interface listens: a loopback host to connect to and the port.
struct ControlEndpoint {
    std::string host;  // numeric: an address of 127.0.0.0/8, or "::1"
    int64_t port = 0;
};

// Only loopback hosts: the token must never travel to another machine.
std::optional<ControlEndpoint> loopbackEndpoint(std::string_view address) {
    std::string_view host, port;
    // The bracketed form is for IPv6: in "[::1]:4280" the "]:" is found at index 4, so the host is
    // "::1" and the port starts at index 6.
    if (address.starts_with("[")) {
        const size_t close = address.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        const size_t colon = address.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        // A bare IPv6 address is refused because its last group cannot be told from a port:
        // "::1:4280" would split into "::1" and "4280".
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    // At most five digits, and nothing but digits, keep std::stoll from throwing; 0 or 70000 still
    // pass here and fall to the range check below.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos)
        return std::nullopt;
    ControlEndpoint e;
    e.port = std::stoll(std::string(port));
    if (e.port < 1 || e.port > 65535) return std::nullopt;
    const std::string text(host);
    in_addr v4{};
    in6_addr v6{};
    if (text == "localhost") {
        e.host = "127.0.0.1";
    } else if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        if ((ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
        e.host = text;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
        e.host = "::1";
    } else {
        return std::nullopt;
    }
    return e;
}

// One request and its answer before `wait` is up; nothing on any failure.
std::optional<BrantelKit::ControlClient::HTTPResponse> exchange(
    const ControlEndpoint& endpoint, std::string_view method, std::string_view path,
    const std::optional<std::string>& token, std::chrono::milliseconds wait) {
    const Socket::Deadline deadline = Socket::Clock::now() + wait;
    auto opened = Socket::open(endpoint.host, endpoint.port, deadline);
    if (!opened.ok()) return std::nullopt;
    Socket::Handle handle = std::move(opened).value();

    // The write may wait only for what is left of the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Socket::Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // 1,250,000 microseconds left become 1 second and 250,000 microseconds. SO_SNDTIMEO takes a
    // timeval of zero as no limit at all, so zero must not reach setsockopt.
    timeval tv{};
    tv.tv_sec = time_t(left.count() / 1000000);
    tv.tv_usec = suseconds_t(left.count() % 1000000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    ::setsockopt(handle.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    const std::string hostHeader =
        endpoint.host.find(':') == std::string::npos ? endpoint.host : "[" + endpoint.host + "]";
    std::string request;
    request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(hostHeader).append(":");
    request.append(std::to_string(endpoint.port)).append("\r\n");
    // Asks the daemon to close after its answer, which is what ends the read loop while no total
    // length is known.
    request.append("Connection: close\r\n");
    if (token) request.append("X-Brantel-Token: ").append(*token).append("\r\n");
    if (method == "POST") request.append("Content-Length: 0\r\n");
    request.append("\r\n");
    if (!handle.write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()))
             .ok())
        return std::nullopt;

    std::string buffer;
    // Reads until the daemon closes or the expected length is reached. An answer cut short by an
    // early close also leaves the loop this way, so the parser has to judge it.
    for (;;) {
        auto chunk = handle.read(deadline);
        if (!chunk.ok()) return std::nullopt;
        if (!chunk.value()) break;  // the daemon closed its side
        buffer.append(chunk.value()->begin(), chunk.value()->end());
        const auto total = BrantelKit::ControlClient::expectedTotal(buffer);
        if (total && buffer.size() >= *total) break;
        // The cap is 1 MiB, 1,048,576 bytes. It is tested after the completeness check, so it
        // stops an answer that is still growing, not one that its last chunk has just completed.
        if (buffer.size() > (1u << 20)) return std::nullopt;
    }
    handle.close();
    auto parsed = BrantelKit::ControlClient::parse(buffer);
    if (!parsed.ok()) return std::nullopt;
    return std::move(parsed).value();
}

// The token for a request to `endpoint`, or nothing; `sendable` is false when the listener is
// not the daemon's, so nothing may be sent there at all.
struct TokenFor {
    bool sendable = false;
    std::optional<std::string> token;
};

// The owner of the listener is checked before the token is even read. A missing token does not
// block the request: sendable stays true and exchange leaves the token header out.
TokenFor daemonControlToken(const ControlEndpoint& endpoint) {
    if (!BrantelKit::listenerIsDaemon(endpoint.host, endpoint.port)) return {};
    return {true, BrantelKit::ControlClient::readInstalledToken()};
}

}  // namespace

std::string ConnectionManager::controlAddress() {
    const char* address = std::getenv("BRANTEL_CONTROL_ADDR");
    return address && *address ? std::string(address) : std::string("127.0.0.1:4280");
}

// /health is asked without a token, then the listener's owner is checked, and after that the token
// goes out with /status. Moving the owner check later would hand the token to whatever process
// holds the port.
bool ConnectionManager::daemonIsServing() {
    const auto endpoint = loopbackEndpoint(controlAddress());
    if (!endpoint) return false;
    const auto health = exchange(*endpoint, "GET", "/health", std::nullopt, kCheckWait);
    if (!health || (health->status != 204 && health->status != 404)) return false;
    const auto token = daemonControlToken(*endpoint);
    if (!token.sendable) return false;
    const auto status = exchange(*endpoint, "GET", "/status", token.token, kCheckWait);
    if (!status || status->status != 200) return false;
    return isDaemonStatus(status->body);
}

// Checks the owner afresh and does not rely on an earlier daemonIsServing. False does not prove
// that the password is unchanged: the daemon may have acted while its answer came too late.
bool ConnectionManager::rotateDaemonPassword() {
    const auto endpoint = loopbackEndpoint(controlAddress());
    if (!endpoint) return false;
    const auto token = daemonControlToken(*endpoint);
    if (!token.sendable) return false;
    const auto answer = exchange(*endpoint, "POST", "/rotate-password", token.token, kRotationWait);
    return answer && answer->status == 200;
}

bool ConnectionManager::isDaemonStatus(std::string_view bytes) {
    const auto j = BrantelKit::Json::parse(bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    auto nonEmptyString = [&](const char* key) {
        const auto it = j.find(key);
        return it != j.end() && it->is_string() && !it->get<std::string>().empty();
    };
    auto positiveInteger = [](const BrantelKit::Json& o, const char* key) {
        const auto it = o.find(key);
        if (it == o.end()) return false;
        // Unsigned is tested first because is_number_integer is true for it too, and a value above
        // the int64_t maximum would turn negative in the second branch. A fraction such as 1.0
        // matches neither.
        if (it->is_number_unsigned()) return it->get<uint64_t>() > 0;
        if (it->is_number_integer()) return it->get<int64_t>() > 0;
        return false;
    };
    if (!nonEmptyString("version")) return false;
    if (!positiveInteger(j, "control_api")) return false;
    if (!nonEmptyString("smb_user")) return false;
    const auto listener = j.find("listener");
    if (listener == j.end() || !listener->is_object() || !positiveInteger(*listener, "port"))
        return false;
    const auto shares = listener->find("shares");
    if (shares == listener->end() || !shares->is_array()) return false;
    // An empty array passes, so a daemon without shares still counts; one entry that is not a
    // string refuses the whole body.
    for (const auto& s : *shares)
        if (!s.is_string()) return false;
    // The two counters need only be present; their types and values are not looked at.
    const auto durability = j.find("durability");
    return durability != j.end() && durability->is_object() &&
           durability->contains("acked_bytes") && durability->contains("durable_bytes");
}

}  // namespace ConnectKit
