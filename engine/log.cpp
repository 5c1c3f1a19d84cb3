/*
 * Routes log events either to one installed backend or, while none is installed, to spdlog's
 * default logger. emit() first compares the level with an atomic threshold, then takes a reference
 * to the current sink under the mutex and calls filter and backend after releasing it.
 * set_backend() and reset_backend() change sink and threshold together under that same mutex.
 */
#include "engine/log.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>

namespace brantel_engine::log {
namespace {

struct Sink {
    Backend backend;
    Filter filter;
};

std::mutex g_mu;
std::shared_ptr<const Sink> g_sink;  // null: the default destination
// Lets unwanted events be dropped without taking the mutex. Relaxed order is enough because the
// sink itself is read under the lock.
std::atomic<int> g_min_level{static_cast<int>(Level::info)};

std::shared_ptr<const Sink> current() {
    // The returned copy keeps the sink alive for a caller still using it when another thread
    // replaces it.
    std::lock_guard lock(g_mu);
    return g_sink;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

}  // namespace

void set_backend(Backend backend, Filter filter) {
    auto sink = std::make_shared<const Sink>(Sink{std::move(backend), std::move(filter)});
    std::lock_guard lock(g_mu);
    g_sink = std::move(sink);
    // With a backend installed the threshold lets every level through, so the filter alone
    // decides.
    g_min_level.store(static_cast<int>(Level::trace), std::memory_order_relaxed);
}

void reset_backend() {
    std::lock_guard lock(g_mu);
    g_sink.reset();
    g_min_level.store(static_cast<int>(Level::info), std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) < g_min_level.load(std::memory_order_relaxed)) return false;
    auto sink = current();
    // Threshold and sink are read separately, so a reset in between can let a trace event get this
    // far. The level is checked again for that reason.
    if (!sink) return level >= Level::info;
    return !sink->filter || sink->filter(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields,
          Source source) {
    if (static_cast<int>(level) < g_min_level.load(std::memory_order_relaxed)) return;
    auto sink = current();
    // The event only views the caller's message and fields. A backend that keeps anything past the
    // call must copy it, as CaptureForTest does by formatting a line.
    std::span<const Field> span(fields.begin(), fields.size());
    Event event{level, target, message, span, source};
    if (!sink) {
        if (level < Level::info) return;
        // The line is passed as an argument, so braces in a message are not read as format
        // placeholders.
        spdlog::default_logger_raw()->log(to_spdlog(level), "{}", format_line(event));
        return;
    }
    if (sink->filter && !sink->filter(level, target)) return;
    if (sink->backend) sink->backend(event);
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
        case Level::off: return "OFF";
    }
    return "INFO";
}

std::string format_line(const Event& event) {
    std::string line;
    line.reserve(64 + event.message.size());
    line += level_name(event.level);
    line += ' ';
    line += event.target;
    line += ": ";
    line += event.message;
    for (const auto& f : event.fields) {
        line += ' ';
        line += f.key;
        line += '=';
        line += f.value;
    }
    return line;
}

CaptureForTest::CaptureForTest() {
    set_backend([this](const Event& e) {
        std::lock_guard lock(mu_);
        lines_.push_back(format_line(e));
    },
                nullptr);
}

// This brings back the default destination, not a backend installed before the capture.
CaptureForTest::~CaptureForTest() { reset_backend(); }

std::vector<std::string> CaptureForTest::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

bool CaptureForTest::contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace brantel_engine::log
