/*
 * Renders events as JSON batches, posts them through an IngestTransport and adds up the counts the
 * service reports as accepted. Both report_snapshot_index and the test command stamp an Event with
 * now_ms and hand it to Sender::send, which paces, renders and posts. The reporting path keeps one
 * Sender behind a mutex so that pacing carries over between calls, while the command builds its
 * own. Property values are held as text and become JSON numbers only at rendering, when
 * json_number can read them.
 */
#include "daemon/analytics/tellmark.hpp"

#include <charconv>
#include <cmath>
#include <iostream>
#include <mutex>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "daemon/service/cli.hpp"
#include "daemon/control/json.hpp"
#include "daemon/service/machine.hpp"

namespace brantel_daemon::tellmark {

namespace {

// The first `limit` characters (code points) of a UTF-8 text, and whether anything was cut.
std::pair<std::string_view, bool> first_chars(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte belongs to the character before
        // Tested on the lead byte of the character after the limit, so the cut falls between
        // characters and a text of exactly `limit` characters comes back whole.
        if (chars == limit) return {text.substr(0, i), true};
        ++chars;
    }
    return {text, false};
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The shortest digits that read back to the same double, written out positionally (no exponent,
// no fraction for whole numbers): 1e3 is "1000", 2.50 is "2.5", 1.2345678901234567e19 is
// "12345678901234567000".
std::string positional(double value) {
    // Works from the scientific form because it always has one digit before the point, which
    // leaves a digit string and an exponent to place. 64 bytes are ample for the shortest form of
    // any double.
    char buf[64];
    const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(written.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars accepts a minus but not a leading plus, so "e+03" is read from the 0 and "e-02"
    // from the minus.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
    // digits d0 d1 d2 ... with the decimal point after d0, moved `exponent` places.
    const long point = 1 + exponent;
    // The point lies at or before the first digit: 0.05 is "5e-02", giving point -1, so one zero
    // goes between "0." and "5".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        // The point lies at or past the last digit, so zeros fill the gap: 1e3 has digits "1" and
        // point 4, and three zeros follow.
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        // Here the point falls inside the digits: "2.5e+00" gives digits "25" and point 1, hence
        // "2.5".
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// The userId and properties members are left out entirely when there is nothing to put in them. A
// property "12" is written as 12 and "12 files" as a quoted string, whereas the user id is always
// quoted.
std::string render_event(const Event& e) {
    std::string out = fmt::format(R"({{"type":"custom","name":{},"timestamp":{})",
                                  json_string(e.name), e.timestamp);
    if (e.user_id) out += fmt::format(R"(,"userId":{})", json_string(*e.user_id));
    if (!e.properties.empty()) {
        out += R"(,"properties":{)";
        bool first = true;
        for (const auto& [name, value] : e.properties) {
            if (!first) out += ',';
            first = false;
            out += json_string(name);
            out += ':';
            if (auto number = json_number(value)) {
                out += *number;
            } else {
                out += json_string(value);
            }
        }
        out += '}';
    }
    out += '}';
    return out;
}

// The key and visitor id are kept beside the sender so that a later call can tell whether it still
// fits.
struct SharedSender {
    std::string write_key;
    std::string visitor_id;
    Sender sender;
};

std::mutex& shared_mutex() {
    static std::mutex mu;
    return mu;
}

std::optional<SharedSender>& shared_sender() {
    static std::optional<SharedSender> slot;
    return slot;
}

// Holds the test clock, empty by default. It affects event timestamps only; a Sender paces itself
// by its own clock. No lock guards it, so set it before other threads ask for the time.
Sender::Clock& event_clock() {
    static Sender::Clock clock;
    return clock;
}

}  // namespace

// Cutting by code point keeps the message from ending in half a character. The ellipsis comes on
// top of the limit, so a cut message has 201 characters.
IngestError IngestError::transport(std::string_view failure) {
    auto [kept, cut] = first_chars(failure, kMaxFailureChars);
    std::string message(kept);
    if (cut) message += "\u2026";
    return {Kind::Transport, 0, std::move(message)};
}

std::string IngestError::text() const {
    if (kind == Kind::Http) return fmt::format("tellmark ingest HTTP {}", status);
    return fmt::format("tellmark ingest transport: {}", message);
}

Event Event::make(std::string_view name, std::uint64_t timestamp,
                  std::vector<std::pair<std::string, std::string>> properties,
                  std::optional<std::string> user_id) {
    // The flag that says the name was cut is dropped, so a shortened name carries no ellipsis.
    return Event{std::string(first_chars(name, kMaxNameChars).first), std::move(properties),
                 std::move(user_id), timestamp};
}

// The machine id goes in twice, as a property and as the user id. The counts are turned into text
// here and come out as JSON numbers again in render_event.
Event Event::snapshot_index_completed(std::uint64_t timestamp_ms, std::string_view machine_id,
                                      std::uint32_t snapshots, std::uint32_t entries) {
    return make("snapshot_completed", timestamp_ms,
                {{"machineId", std::string(machine_id)},
                 {"snapshots", std::to_string(snapshots)},
                 {"entries", std::to_string(entries)}},
                std::string(machine_id));
}

Sender::Sender(std::string endpoint, std::string write_key, std::string visitor_id,
               std::unique_ptr<IngestTransport> transport, Clock clock, Sleep sleep)
    : endpoint_(std::move(endpoint)),
      write_key_(std::move(write_key)),
      visitor_id_(std::move(visitor_id)),
      session_id_(kSessionId),
      transport_(std::move(transport)),
      clock_(std::move(clock)),
      sleep_(std::move(sleep)) {}

Sender Sender::make(std::string write_key, std::string visitor_id) {
    // The endpoint is read from the environment once, here, so a later change does not reach an
    // existing Sender. The qualified name is needed because a plain endpoint() would find the
    // member function.
    return Sender(
        tellmark::endpoint(), std::move(write_key), std::move(visitor_id),
        std::make_unique<HttpsIngestTransport>(), [] { return std::chrono::system_clock::now(); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

std::string Sender::render_request(std::span<const Event> events) const {
    std::string out = fmt::format(R"({{"visitorId":{},"sessionId":{},"events":[)",
                                  json_string(visitor_id_), json_string(session_id_));
    bool first = true;
    for (const auto& e : events) {
        if (!first) out += ',';
        first = false;
        out += render_event(e);
    }
    out += "]}";
    return out;
}

// An empty span posts nothing and gives 0. The first failure ends the call: later batches are not
// sent, and the count from batches already accepted is not returned.
Result<std::uint64_t, IngestError> Sender::send(std::span<const Event> events) {
    std::uint64_t total = 0;
    const std::string authorization = "Bearer " + write_key_;
    while (!events.empty()) {
        // 250 events go out as 100, 100 and 50.
        const auto batch = events.first(std::min(events.size(), kMaxBatch));
        events = events.subspan(batch.size());
        // last_sent_ outlives the call, so the first batch of a later send is paced too; only a
        // Sender's very first post skips the wait.
        if (last_sent_) {
            const auto now = clock_();
            if (now < *last_sent_) {
                sleep_(kPacing);  // the clock went backwards: wait the whole interval
            } else if (const auto since = now - *last_sent_; since < kPacing) {
                // Rounds up so the gap never falls short: with 599.5 ms elapsed, truncating the
                // remaining half millisecond would give no wait at all.
                sleep_(std::chrono::ceil<std::chrono::milliseconds>(kPacing - since));
            }
        }
        // Taken after any sleep and before the post, so the interval runs from start to start and
        // a failed attempt counts as well.
        last_sent_ = clock_();
        auto answer =
            transport_->post(endpoint_, authorization, "application/json", render_request(batch));
        if (!answer) return brantel_engine::Err{IngestError::transport(answer.error())};
        // A redirect status is a failure too; only 200 to 299 counts as received.
        if (answer->status < 200 || answer->status > 299) {
            return brantel_engine::Err{IngestError::http(answer->status)};
        }
        total += accepted_count(answer->body);
    }
    return total;
}

std::string endpoint() {
    if (auto v = env_text(kEndpointVariable)) return *v;
    return std::string(kDefaultEndpoint);
}

std::string json_string(std::string_view text) { return control::json_string(text); }

// The grammar is checked by hand first because from_chars alone would also take forms such as
// "inf" and "nan". At least one digit must come before the point, so "5." passes and ".5" does
// not.
std::optional<std::string> json_number(std::string_view text) {
    // Optional sign, digits, optional fraction, optional exponent; nothing else.
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t digits_at = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == digits_at) return std::nullopt;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exp_at = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == exp_at) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    std::string_view parse = text;
    // from_chars rejects a leading plus, which the grammar above allows.
    if (parse.front() == '+') parse.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
    // A value out of a double's range, such as 1e999, yields nothing, so render_event sends it as
    // a string.
    if (ec != std::errc() || end != parse.data() + parse.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return positional(value);
}

// Scans for the first "accepted" key instead of parsing the document, so `{"accepted": 3}` gives
// 3. A negative or quoted value has no digit where one is expected and gives 0.
std::uint64_t accepted_count(std::string_view body) {
    const std::size_t at = body.find("\"accepted\"");
    if (at == std::string_view::npos) return 0;
    // 10 is the length of the key with its two quotes.
    std::size_t i = at + 10;
    while (i < body.size() && is_json_space(body[i])) ++i;
    if (i >= body.size() || body[i] != ':') return 0;
    ++i;
    while (i < body.size() && is_json_space(body[i])) ++i;
    std::uint64_t n = 0;
    const std::size_t start = i;
    for (; i < body.size() && is_digit(body[i]); ++i) {
        const auto d = static_cast<std::uint64_t>(body[i] - '0');
        // Checked before multiplying, so a count too large for 64 bits gives 0 instead of
        // wrapping.
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return i == start ? 0 : n;
}

std::uint64_t now_ms() {
    const auto& test_clock = event_clock();
    const auto now = test_clock ? test_clock() : std::chrono::system_clock::now();
    const auto since = now.time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void set_event_clock_for_test(Sender::Clock clock) {
    event_clock() = std::move(clock);
}

std::optional<Result<std::uint64_t, IngestError>> report_snapshot_index(std::string_view machine_id,
                                                                        std::uint32_t snapshots,
                                                                        std::uint32_t entries) {
    auto key = env_text(kWriteKeyVariable);
    if (!key) return std::nullopt;
    const std::string visitor = fmt::format("srv_{}", machine_id);
    const Event event = Event::snapshot_index_completed(now_ms(), machine_id, snapshots, entries);
    // Held through the send, including its pacing sleep and the post, so concurrent reports go out
    // one after another.
    std::lock_guard lock(shared_mutex());
    auto& slot = shared_sender();
    // A changed key or machine id replaces the sender, and the new one starts without a pacing
    // history.
    if (!slot || slot->write_key != *key || slot->visitor_id != visitor) {
        slot.reset();
        slot.emplace(SharedSender{*key, visitor, Sender::make(*key, visitor)});
    }
    return slot->sender.send(std::span<const Event>(&event, 1));
}

int run_tellmark(const std::vector<std::string>& args,
                 const std::function<std::string()>& machine_id, std::ostream& out,
                 std::ostream& err) {
    static constexpr std::string_view kUsage = "usage: brantel tellmark test-event";
    if (args.empty()) {
        err << kUsage << '\n';
        return 2;
    }
    // Exit codes: 2 when the command line or environment is unusable and nothing was sent, 1 when
    // the send failed or the count is not 1, 0 when exactly one event was accepted.
    if (args[0] != "test-event") {
        err << "unknown tellmark command " << quoted(args[0]) << "; " << kUsage << '\n';
        return 2;
    }
    auto key = env_text(kWriteKeyVariable);
    if (!key) {
        err << "TELLMARK_WRITE_KEY is not set; set it in the environment (never on the command "
               "line) and re-run: brantel tellmark test-event\n";
        return 2;
    }
    const std::string id = machine_id();
    // The "srv_test-" prefix keeps the test visitor apart from the "srv_" id used for real
    // reports. An id shorter than eight characters is used whole.
    Sender sender = Sender::make(*key, "srv_test-" + id.substr(0, 8));
    const Event event = Event::make("test_event", now_ms());
    auto sent = sender.send(std::span<const Event>(&event, 1));
    if (!sent) {
        err << "tellmark ingest failed: " << sent.error().text() << '\n';
        return 1;
    }
    // A 2xx status alone is not success: an answer whose count is missing or unreadable arrives
    // here as 0 and is reported as an error.
    if (*sent == 1) {
        out << "accepted: 1 (test event stored)\n";
        return 0;
    }
    err << "accepted: " << *sent
        << " \u2014 Tellmark answered 2xx but stored nothing (the bot-drop shape); check the "
           "User-Agent quirk\n";
    return 1;
}

int run_tellmark(const std::vector<std::string>& args) {
    return run_tellmark(
        args, [] { return machine::machine_id(); }, std::cout, std::cerr);
}

}  // namespace brantel_daemon::tellmark
