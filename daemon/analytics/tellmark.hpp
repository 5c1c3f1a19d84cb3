// Analytics events of the daemon, sent to the Tellmark ingest service: an HTTPS POST of a JSON
// batch with a bearer write key. Sending is opt-in (only with TELLMARK_WRITE_KEY in the
// environment, never from the command line) and best effort: every failure is returned for the
// caller to print, nothing is retried, and nothing on the serving path waits for it.
//
// Events carry names, counts and the machine identity only. The write key travels in the
// Authorization header and nowhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace brantel_daemon::tellmark {

using brantel_engine::Result;

inline constexpr const char* kWriteKeyVariable = "TELLMARK_WRITE_KEY";
// The ingest URL; tests and staging installations point it elsewhere.
inline constexpr const char* kEndpointVariable = "TELLMARK_ENDPOINT";
inline constexpr std::string_view kDefaultEndpoint = "https://api.tellmark.io/v1/analytics/ingest";
inline constexpr std::string_view kSessionId = "brantel-daemon";
inline constexpr std::size_t kMaxBatch = 100;
inline constexpr std::chrono::milliseconds kPacing{600};
inline constexpr std::size_t kMaxNameChars = 200;
inline constexpr std::size_t kMaxFailureChars = 200;
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kCallTimeout{15000};

struct IngestError {
    enum class Kind { Http, Transport };
    Kind kind = Kind::Transport;
    std::uint16_t status = 0;  // Http
    std::string message;       // Transport, at most 200 characters and an ellipsis

    static IngestError http(std::uint16_t status) { return {Kind::Http, status, {}}; }
    static IngestError transport(std::string_view failure);
    std::string text() const;
    bool operator==(const IngestError&) const = default;
};

struct PostAnswer {
    std::uint16_t status = 0;
    std::string body;
};

// Performs one POST. Every HTTP status is an answer; a failure is the client's text.
class IngestTransport {
  public:
    virtual ~IngestTransport() = default;
    virtual Result<PostAnswer, std::string> post(const std::string& url,
                                                 const std::string& authorization,
                                                 const std::string& content_type,
                                                 const std::string& body) = 0;
};

// libcurl with the analytics time-outs (connect 5 s, whole call 15 s). Plain HTTP is allowed only
// to a loopback host, so the write key never crosses a network in the clear.
class HttpsIngestTransport final : public IngestTransport {
  public:
    Result<PostAnswer, std::string> post(const std::string& url, const std::string& authorization,
                                         const std::string& content_type,
                                         const std::string& body) override;
};

struct Event {
    std::string name;
    std::vector<std::pair<std::string, std::string>> properties;
    std::optional<std::string> user_id;
    std::uint64_t timestamp = 0;  // milliseconds since 1970-01-01 UTC

    // The name is cut at 200 characters.
    static Event make(std::string_view name, std::uint64_t timestamp,
                      std::vector<std::pair<std::string, std::string>> properties = {},
                      std::optional<std::string> user_id = std::nullopt);
    static Event snapshot_index_completed(std::uint64_t timestamp_ms, std::string_view machine_id,
                                          std::uint32_t snapshots, std::uint32_t entries);
};

class Sender {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    Sender(std::string endpoint, std::string write_key, std::string visitor_id,
           std::unique_ptr<IngestTransport> transport, Clock clock, Sleep sleep);
    // The production sender: the configured endpoint, HTTPS, the real clock and sleep.
    static Sender make(std::string write_key, std::string visitor_id);

    // Sends every event in batches of at most 100, at least 600 ms apart; the total of the
    // accepted counts, or the first failure.
    Result<std::uint64_t, IngestError> send(std::span<const Event> events);
    std::string render_request(std::span<const Event> events) const;

    const std::string& endpoint() const { return endpoint_; }
    const std::string& write_key() const { return write_key_; }
    const std::string& visitor_id() const { return visitor_id_; }

  private:
    std::string endpoint_;
    std::string write_key_;
    std::string visitor_id_;
    std::string session_id_;
    std::optional<std::chrono::system_clock::time_point> last_sent_;
    std::unique_ptr<IngestTransport> transport_;
    Clock clock_;
    Sleep sleep_;
};

// TELLMARK_ENDPOINT when set and not empty, else the ingest service's URL.
std::string endpoint();

// The JSON string literal of the text (the control interface's one escaper).
std::string json_string(std::string_view text);
// The JSON number a property value reads as, or nothing when it is not a finite decimal number.
std::optional<std::string> json_number(std::string_view text);
// The accepted count of an ingest answer; 0 when absent or unreadable.
std::uint64_t accepted_count(std::string_view body);
// The events' timestamp: milliseconds since 1970-01-01 UTC by the system clock, or by the clock a
// test set (an empty clock puts the system clock back).
std::uint64_t now_ms();
void set_event_clock_for_test(Sender::Clock clock);

// Reports a finished index pass through the process-wide sender; nothing without a write key.
std::optional<Result<std::uint64_t, IngestError>> report_snapshot_index(std::string_view machine_id,
                                                                        std::uint32_t snapshots,
                                                                        std::uint32_t entries);

// "brantel-daemon tellmark ...": the arguments after "tellmark"; gives the exit code. Messages go
// to standard output and standard error; the visitor id comes from this Mac's identity.
int run_tellmark(const std::vector<std::string>& args);
// The same with the identity and the streams given; `machine_id` is asked only when an event is
// to be sent.
int run_tellmark(const std::vector<std::string>& args,
                 const std::function<std::string()>& machine_id, std::ostream& out,
                 std::ostream& err);

}  // namespace brantel_daemon::tellmark
