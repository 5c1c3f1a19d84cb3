/*
 * Turns log events into text lines, holds back repeats and appends the rest to one file per UTC
 * day. An event passes the installed filter, then the backend lambda asks the shared RateLimiter,
 * formats on the caller's thread and pushes onto the Writer's queue; a single thread takes the
 * queue in batches and hands each line to DailyFile. That thread also wakes about once a second to
 * queue the counts of lines held back. DailyFile has no lock of its own: it is opened before the
 * thread starts and from then on used by that thread. The installation slot has its own mutex,
 * which the logging path never takes.
 */
#include "daemon/service/logging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "daemon/service/cli.hpp"
#include "base/wire.hpp"

namespace brantel_daemon::logging {
namespace {

using namespace std::chrono;
namespace log = brantel_engine::log;

struct Civil {
    int year;
    unsigned month, day;
};

// UTC date of an instant. floor, unlike a plain cast, rounds towards the past, so one second
// before the epoch falls on 1969-12-31 and not on 1970-01-01.
Civil civil_of(system_clock::time_point t) {
    year_month_day ymd{floor<days>(t)};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day())};
}

// Every name is five characters wide, so the targets of all lines start in the same column.
std::string_view padded_level(log::Level level) {
    switch (level) {
        case log::Level::trace:
            return "TRACE";
        case log::Level::debug:
            return "DEBUG";
        case log::Level::info:
            return " INFO";
        case log::Level::warn:
            return " WARN";
        case log::Level::error:
            return "ERROR";
        case log::Level::off:
            return "  OFF";
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // when a new level is missing above.
    return " INFO";
}

// A field's value: in double quotes when it holds what could pass for the end of the value or
// a field of its own (a space, a double quote, an equals sign) or a backslash.
void append_value(std::string& out, std::string_view value) {
    if (value.find_first_of(" \"=\\") == std::string_view::npos) {
        brantel_engine::wire::append_escaped(out, value);
        return;
    }
    out += '"';
    brantel_engine::wire::append_escaped(out, value, true);
    out += '"';
}

// Stands in for an empty Clock, since calling an empty std::function throws
// std::bad_function_call.
Clock system_clock_fn() {
    return [] { return system_clock::now(); };
}

// Writes the counts of the lines of every kind whose window is over.
void report_suppressed(Writer& writer, RateLimiter& limiter, const Clock& clock) {
    // One reading serves both the choice of the windows that are over and the time stamped on
    // their lines.
    const auto now = clock();
    for (const auto& s : limiter.due(now)) writer.push(format_suppressed(s, now), s.level);
}

// The installation slot.
std::mutex g_install_mu;
// Read and replaced only under g_install_mu. Whoever has to wait for the writer copies what it
// needs out of the slot and releases the mutex first.
std::optional<Subscriber> g_installed;

}  // namespace

std::string rfc3339_micros(system_clock::time_point t) {
    auto day = floor<days>(t);
    auto c = civil_of(t);
    // Microseconds since midnight, split by division: 11,045,678,901 gives secs 11,045, so 11,045
    // / 3600 = 3 hours, 184 % 60 = 4 minutes, 5 seconds and the rest 678901, written
    // 03:04:05.678901.
    auto since = duration_cast<microseconds>(t - day).count();
    auto secs = since / 1000000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day,
                       secs / 3600, (secs / 60) % 60, secs % 60, since % 1000000);
}

std::string file_name_for(system_clock::time_point t) {
    auto c = civil_of(t);
    return fmt::format("{}.{:04}-{:02}-{:02}", kFilePrefix, c.year, c.month, c.day);
}

// Goes through format_line so that `like`, which is text from a suppressed message, is escaped and
// quoted as any field value is. The limiter's measure calls this too, so a change to the layout
// changes what a peers' count costs.
std::string format_suppressed(const Suppressed& s, system_clock::time_point t) {
    const std::string message = s.message();
    log::Field fields[] = {{"like", s.like}};
    return format_line(log::Event{s.level, s.target, message, fields}, t);
}

std::string cap_message(std::uint64_t cap) {
    return fmt::format(
        "brantel: today's log reached its cap of {} bytes; only errors are written until the next "
        "day",
        cap);
}

std::string format_line(const log::Event& event, system_clock::time_point t) {
    std::string line = rfc3339_micros(t);
    line += ' ';
    line += padded_level(event.level);
    line += ' ';
    line += event.target;
    line += ": ";
    brantel_engine::wire::append_escaped(line, event.message);
    for (const auto& f : event.fields) {
        line += ' ';
        brantel_engine::wire::append_escaped(line, f.key);
        line += '=';
        append_value(line, f.value);
    }
    line += '\n';
    return line;
}

DailyFile::DailyFile(std::filesystem::path folder, Clock clock, std::uint64_t cap)
    : folder_(std::move(folder)), clock_(clock ? std::move(clock) : system_clock_fn()), cap_(cap) {}

DailyFile::~DailyFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Opens the new file before closing the old one. On failure the descriptor, size and next_day_ all
// stay as they were, so writing goes on in the old file and the next write tries again.
bool DailyFile::open_for(system_clock::time_point now) {
    auto path = folder_ / file_name_for(now);
    // O_APPEND continues a file that an earlier run of the day began, and O_NOFOLLOW makes the
    // open fail when the name is a symbolic link.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    next_day_ = floor<days>(now) + days{1};
    // A file already past the cap (an earlier run of the same day filled it) said so then.
    struct stat st {};
    size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    capped_ = size_ >= cap_;
    return true;
}

bool DailyFile::open() {
    return open_for(clock_());
}

// Not synchronized: once a Writer owns the file, only its thread may call this.
void DailyFile::write(std::string_view bytes, Level level) {
    auto now = clock_();
    // A new day that cannot be opened keeps the old file rather than losing lines.
    if (fd_ < 0 || now >= next_day_) open_for(now);
    if (fd_ < 0) return;
    // A line that ends exactly at the cap still fits: with a cap of 100 and 90 bytes written, 10
    // more pass and 11 set capped_. The notice goes straight to append, so it is written although
    // its level is below error, and setting capped_ first keeps it to one per opened file.
    if (!capped_ && size_ + bytes.size() > cap_) {
        capped_ = true;
        const std::string message = cap_message(cap_);
        append(format_line(log::Event{log::Level::warn, kLoggingTarget, message, {}}, now));
    }
    // Errors keep being appended past the cap, so the cap does not bound the file's size by
    // itself.
    if (capped_ && level < Level::error) return;
    append(bytes);
}

// Loops because write may take only part of the bytes; size_ grows by what was really written.
void DailyFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = ::write(fd_, bytes.data(), bytes.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // a full disk costs lines, never the daemon
        size_ += static_cast<std::uint64_t>(w);
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
}

Writer::Writer(std::unique_ptr<DailyFile> file, std::size_t capacity, Tick tick)
    : file_(std::move(file)), capacity_(capacity), tick_(std::move(tick)) {
    // Started in the body, when all the members that run() uses have been initialized.
    thread_ = std::thread([this] { run(); });
}

Writer::~Writer() {
    {
        // Setting stop_ under the mutex keeps the thread from missing the wake-up between testing
        // its condition and going to sleep. The join then lasts until the queue is drained, and
        // only afterwards is the file destroyed.
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool Writer::push(std::string line, Level level) {
    {
        std::lock_guard lock(mu_);
        // Refused lines count in dropped_ and not in pushed_; otherwise flush would wait for lines
        // that never get written.
        if (queue_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        queue_.push_back(Line{std::move(line), level});
        ++pushed_;
    }
    wake_.notify_one();
    return true;
}

// Waits for the lines accepted before the call; later ones do not prolong it. Calling it from the
// tick would hang, as the tick runs on the very thread that advances written_.
void Writer::flush() {
    std::unique_lock lock(mu_);
    auto target = pushed_;
    written_cv_.wait(lock, [&] { return written_ >= target; });
}

std::uint64_t Writer::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

// Holds mu_ except while it runs the tick or writes to the file, so callers of push never wait for
// the disk.
void Writer::run() {
    pthread_setname_np(pthread_self(), "brantel-log");
    std::deque<Line> batch;
    auto next_tick = steady_clock::now() + 1s;
    std::unique_lock lock(mu_);
    for (;;) {
        auto ready = [&] { return stop_ || !queue_.empty(); };
        if (tick_)
            wake_.wait_until(lock, next_tick, ready);
        else
            wake_.wait(lock, ready);
        // Tested on each pass, not just after a timeout, so a steady stream of lines cannot put
        // the tick off. The next one is set from the present time, so ticks missed during slow
        // writes do not pile up.
        if (tick_ && !stop_ && steady_clock::now() >= next_tick) {
            next_tick = steady_clock::now() + 1s;
            lock.unlock();
            // Run unlocked because the tick calls push, which takes mu_. What it pushes is picked
            // up by the queue test below.
            tick_(*this);
            lock.lock();
        }
        if (queue_.empty()) {
            // Leaves only with an empty queue, so lines queued before the stop are still written.
            if (stop_) return;
            continue;
        }
        // Empties the queue in one step and gives callers its full capacity again. Up to twice the
        // capacity can thus be in memory, half of it in the batch.
        batch.swap(queue_);
        lock.unlock();
        // Each line is written on its own: the file is switched at the line whose write finds
        // the next day begun.
        for (const auto& line : batch) file_->write(line.text, line.level);
        auto n = batch.size();
        batch.clear();
        lock.lock();
        // Counts lines handed to the file even if the disk refused them, so flush returns on a
        // full disk too.
        written_ += n;
        written_cv_.notify_all();
    }
}

Filter choose_filter() {
    for (const char* name : {kFilterVariable, kConventionalVariable}) {
        if (auto v = env_text(name)) {
            if (auto f = Filter::parse(*v)) return *f;
        }
    }
    // Dereferenced unchecked: kDefaultFilter has to remain a text that Filter::parse accepts.
    return *Filter::parse(kDefaultFilter);
}

brantel_engine::Result<Subscriber, std::string> build_subscriber(
    const std::filesystem::path& data_root, Filter filter, Clock clock) {
    if (!clock) clock = system_clock_fn();
    auto folder = data_root / kLogFolder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr,
                     "brantel: cannot create log directory %s: %s; file logging may not work\n",
                     folder.c_str(), ec.message().c_str());
    }
    auto limiter = std::make_shared<RateLimiter>(
        kLinesPerKind, kKindWindow, kMaxKinds, PeerBudget{},
        // The time takes the same width at any instant.
        [](const Suppressed& s) {
            return format_suppressed(s, system_clock::time_point{}).size();
        });
    Subscriber sub{std::move(filter), nullptr, clock, limiter};
    auto file = std::make_unique<DailyFile>(folder, clock);
    // A file that cannot be opened is not an error here: the subscriber is returned without a
    // writer.
    if (file->open()) {
        try {
            // The tick captures the limiter and the clock but receives the writer as an argument;
            // holding a shared_ptr to it would make the writer own itself and never be destroyed.
            sub.writer = std::make_shared<Writer>(
                std::move(file), kQueueLines,
                [limiter, clock](Writer& writer) { report_suppressed(writer, *limiter, clock); });
        } catch (const std::system_error& e) {
            return brantel_engine::Err{std::string("cannot start the log writer thread: ") +
                                       e.what()};
        }
    }
    return sub;
}

brantel_engine::Result<void, std::string> install_with_filter(
    const std::filesystem::path& data_root, Filter filter, Clock clock) {
    {
        std::lock_guard lock(g_install_mu);
        // Emitting with g_install_mu held does not deadlock, because the installed backend works
        // on its own copies and does not touch the slot.
        if (g_installed) {
            // The new writer would be released at once; the first installation keeps logging.
            log::emit(log::Level::warn, kLoggingTarget, kAlreadyInstalled);
            return {};
        }
    }
    auto sub = TRY(build_subscriber(data_root, std::move(filter), std::move(clock)));
    std::lock_guard lock(g_install_mu);
    // Checked again because the subscriber was built without the mutex and another thread may have
    // installed one meanwhile. The lock is released before `sub` is destroyed, so joining the
    // unused writer's thread holds nobody up.
    if (g_installed) return {};
    auto writer = sub.writer;
    auto clk = sub.clock;
    auto limiter = sub.limiter;
    auto f = sub.filter;
    log::set_backend(
        [writer, clk, limiter](const log::Event& event) {
            // Leaves before the limiter, so no counts build up that nobody would write.
            if (!writer) return;
            const auto now = clk();
            // A peer's line pays for its bytes, so it is formatted when the limiter asks its size,
            // which it does only for a line its kind would let pass.
            std::optional<std::string> line;
            auto verdict = limiter->admit(event.level, event.target, event.message, now,
                                          event.source, [&]() -> std::uint64_t {
                                              line = format_line(event, now);
                                              return line->size();
                                          });
            // Pushed first, so the count of an earlier window stands in the file before the line
            // that opens the new one.
            if (verdict.before)
                writer->push(format_suppressed(*verdict.before, now), verdict.before->level);
            // Reuses the text if the limiter had it measured; otherwise the line is formatted only
            // now, which spares that work for suppressed lines.
            if (verdict.pass)
                writer->push(line ? std::move(*line) : format_line(event, now), event.level);
        },
        [f](log::Level level, std::string_view target) { return f.enabled(level, target); });
    g_installed = std::move(sub);
    return {};
}

brantel_engine::Result<void, std::string> install(const std::filesystem::path& data_root) {
    return install_with_filter(data_root, choose_filter());
}

void flush_for_test() { flush(); }

void report_suppressed_for_test() {
    std::optional<Subscriber> sub;
    {
        std::lock_guard lock(g_install_mu);
        sub = g_installed;
    }
    if (sub && sub->writer) report_suppressed(*sub->writer, *sub->limiter, sub->clock);
}

void finish() {
    std::optional<Subscriber> sub;
    {
        std::lock_guard lock(g_install_mu);
        sub = g_installed;
    }
    if (!sub || !sub->writer) return;
    const auto now = sub->clock();
    // The limiter forgets these counts as it returns them, so a second call reports only what was
    // held back since. Pushing them before the flush puts them within what it waits for.
    for (const auto& s : sub->limiter->all(now))
        sub->writer->push(format_suppressed(s, now), s.level);
    sub->writer->flush();
}

void flush() {
    std::shared_ptr<Writer> writer;
    {
        std::lock_guard lock(g_install_mu);
        if (g_installed) writer = g_installed->writer;
    }
    if (writer) writer->flush();
}

void uninstall_for_test() {
    std::optional<Subscriber> old;
    {
        std::lock_guard lock(g_install_mu);
        log::reset_backend();
        old.swap(g_installed);
    }
    // The backend lambda still holds the writer until reset_backend's last reader lets go;
    // flushing here makes every line pushed so far visible to the test.
    if (old && old->writer) old->writer->flush();
}

}  // namespace brantel_daemon::logging
