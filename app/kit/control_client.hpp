// ControlClient: the application's client of the daemon's control interface (HTTP/1.1 with JSON
// on loopback TCP, one request per connection, the token in X-Brantel-Token). One blocking call
// per route; each opens its own connection, reads the token anew, reads the whole answer against
// one deadline and turns every failure into a ControlError.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kit/control_error.hpp"
#include "app/kit/control_wire.hpp"
#include "app/kit/socket.hpp"
#include "app/kit/tool_wire.hpp"

namespace BrantelKit {

class ControlClient {
  public:
    // Opens the connection for one request; callable from any thread.
    using Opener = std::function<Socket::Result<Socket::Handle>()>;
    // Gives the control token to present, or nothing; called once per request, from any thread.
    using TokenReader = std::function<std::optional<std::string>()>;

    // The highest control API version this client understands.
    static constexpr int64_t supportedControlApi = 1;
    static constexpr int64_t defaultDaemonPort = 4280;
    // How long the whole answer may take once the request is written.
    static constexpr std::chrono::seconds kAnswerWait{10};
    // The durability check waits this many times as long: the daemon bounds its bucket round trip
    // at 20 seconds and then answers that the bucket did not answer in time.
    static constexpr int kVerifyWaitFactor = 3;

    // The parsed answer handed from the exchange to the operations.
    struct HTTPResponse {
        int64_t status = 0;
        std::string body;
    };

    // The answer of POST "/index/refresh".
    struct IndexRefreshAnswer {
        bool refreshed = false;
        int64_t snapshots = 0;
        static Decoded<IndexRefreshAnswer> fromJson(const Json& j);
        OrderedJson toJson() const;
        bool operator==(const IndexRefreshAnswer&) const = default;
    };

    // Connects to host:port; presents the installed token.
    ControlClient(std::string host, int64_t port);
    // Connects to 127.0.0.1:port with the given token reader.
    ControlClient(int64_t port, TokenReader tokenReader);
    // 127.0.0.1 and defaultPort() in the Host header; the given opener and token reader.
    ControlClient(Opener opener, TokenReader tokenReader);

    const std::string& host() const { return host_; }
    int64_t port() const { return port_; }

    // How long the whole answer may take; kAnswerWait unless a test shortens it.
    void setAnswerWaitForTest(std::chrono::milliseconds wait) { answerWait_ = wait; }

    // The last ":"-separated piece of BRANTEL_CONTROL_ADDR as a decimal integer, else 4280.
    static int64_t defaultPort();
    // BRANTEL_DATA_ROOT when set and not empty, else "/var/db/brantel" (as the daemon reads it).
    static std::string dataRoot();
    // The trimmed text of "control-token" in dataRoot(); nothing when unreadable, not UTF-8 or
    // empty.
    static std::optional<std::string> readInstalledToken();
    // Whether a TCP socket can bind 0.0.0.0:port (false outside 1 to 65535).
    static bool portIsFree(int64_t port);

    // GET "/health": true for any 2xx; every failure gives false.
    bool health() const;
    // GET "/status"; wrongApiVersion when the daemon speaks a newer control API.
    Result<ControlWire::Status, ControlError> status() const;
    // POST "/tools"; the index's refusal (422 "refused") is an answer of kind refused.
    Result<ControlWire::ToolAnswer, ControlError> tools(const ControlWire::ToolRequest& r) const;
    // POST "/rotate-password".
    Result<void, ControlError> rotateSMBPassword() const;
    // POST "/index/refresh".
    Result<IndexRefreshAnswer, ControlError> refreshIndex() const;
    // GET "/destinations".
    Result<std::vector<ControlWire::Destination>, ControlError> destinations() const;
    // GET "/adoption" (a transport fault stays badResponse).
    Result<ControlWire::AdoptionState, ControlError> adoption() const;
    // POST "/adoption/confirm", "/adoption/dismiss", "/adoption/unbind"; the daemon's refusals
    // (400, 409, 500) read as adoptionRefused.
    Result<ControlWire::AdoptionConfirmResult, ControlError> confirmAdoption(
        const std::string& prefix) const;
    Result<void, ControlError> dismissAdoption() const;
    Result<void, ControlError> unbindAdoption() const;
    // PUT "/destinations/<id>" with the destination's Spec.
    Result<void, ControlError> putDestinationSpec(const ControlWire::Destination::Spec& s) const;
    // PUT its Spec, PUT "/destinations/<id>/credentials", then read the saved destination back.
    Result<ControlWire::Destination, ControlError> putDestination(
        const ControlWire::Destination::Spec& s, const ControlWire::Credentials& c) const;
    // DELETE "/destinations/<id>" (id percent-encoded).
    Result<void, ControlError> deleteDestination(const std::string& id) const;
    // DELETE "/destinations/<id>/budget": removes the destination's storage budget.
    Result<void, ControlError> deleteBudget(const std::string& id) const;
    // POST "/destinations/<id>/verify" (id percent-encoded).
    Result<ControlWire::VerifyResult, ControlError> verifyDestination(const std::string& id) const;

    // The pieces of the exchange, open for tests of the HTTP reading.
    // Total byte count of the answer once its head is known, or nothing while the head is
    // incomplete.
    static std::optional<size_t> expectedTotal(std::string_view buffer);
    static Result<HTTPResponse, ControlError> parse(std::string_view buffer);
    // Percent-encodes an id for one path segment ("/" and "?" always escaped).
    static std::string escapeSegment(std::string_view id);

  private:
    // One exchange: method, path without its leading "/", and an optional JSON body. A 422 whose
    // error is "refused" is handed back as an answer when `acceptRefusal` is set.
    Result<HTTPResponse, ControlError> roundTrip(std::string_view method, std::string_view path,
                                                 const OrderedJson* body = nullptr,
                                                 bool acceptRefusal = false) const;
    // roundTrip with every badResponse of the exchange read as offline.
    Result<HTTPResponse, ControlError> send(std::string_view method, std::string_view path,
                                            const OrderedJson* body = nullptr,
                                            bool acceptRefusal = false) const;
    // The adoption routes' reading of the daemon's refusals.
    static ControlError refusal(ControlError e);

    std::string host_;
    int64_t port_;
    Opener opener_;
    TokenReader tokenReader_;
    std::chrono::milliseconds answerWait_ = kAnswerWait;
    // The production client sends the token only to a listener of the daemon's account.
    bool checksListener_ = false;
};

}  // namespace BrantelKit
