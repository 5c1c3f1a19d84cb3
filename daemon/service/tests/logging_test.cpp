/*
 * Follows a log event from its formatting through filter, rate limiter and queue to the daily
 * file. Most tests of the Logging fixture install a subscriber on a temporary folder with a clock
 * they set by hand, emit events, flush, and then read the file back. Others drive DailyFile,
 * Writer or RateLimiter directly, where the exact moment of a write or the exact count matters.
 * The installed subscriber outlives a single call and is shared by whatever emits, so the fixture
 * removes it after each test. Lines pass through a queue, so a test must flush or finish before it
 * reads the file.
 */
#include "daemon/service/logging.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <map>
#include <regex>

#include "tests/support/temp_dir.hpp"

namespace {

namespace lg = brantel_daemon::logging;
namespace log = brantel_engine::log;
using namespace std::chrono;
using brantel_test::TempDir;

// Builds a UTC time, since sys_days counts days of the system clock without a time zone. The
// microseconds default to zero, which is why most expected lines end in .000000Z.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
           microseconds{us};
}

// Returns only lines that were ended: text after the last line end is dropped, so "a\nb" gives
// just "a" and a half-written line shows up as a missing one.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::string text = brantel_test::slurp(p), line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

class Logging : public ::testing::Test {
  protected:
    // A second installation keeps the first, so without this the next test would go on writing to
    // this test's folder with this test's clock. The variables are cleared because they belong to
    // the process and not to the fixture.
    void TearDown() override {
        lg::uninstall_for_test();
        ::unsetenv(lg::kFilterVariable);
        ::unsetenv(lg::kConventionalVariable);
    }
    // The returned clock holds a pointer to the fixture and reads now_us at each call, so set_now
    // also takes effect for a subscriber already installed. TearDown uninstalls before the members
    // are destroyed.
    lg::Clock clock() {
        return [this] { return system_clock::time_point(microseconds(now_us.load())); };
    }
    void set_now(system_clock::time_point t) {
        now_us = duration_cast<microseconds>(t.time_since_epoch()).count();
    }
    TempDir dir;
    // Atomic because the writer reads the clock on its own thread while the test moves it.
    std::atomic<long long> now_us{0};
};

TEST_F(Logging, LineFormatMatchesTheFullSingleLineForm) {
    log::Field fields[] = {{"peer", "127.0.0.1:50000"}, {"name", "a\nb"}};
    log::Event e{log::Level::info, "brantel_engine::server", "accepted", fields};
    // Levels are padded on the left to five characters, so INFO and WARN follow two spaces and
    // ERROR one. The line end inside the name is written as a backslash and an n.
    EXPECT_EQ(lg::format_line(e, at(2026, 1, 2, 3, 4, 5, 678901)),
              "2026-01-02T03:04:05.678901Z  INFO brantel_engine::server: accepted "
              "peer=127.0.0.1:50000 name=a\\nb\n");
    // The message carries a line end followed by text shaped like a log line of its own; escaping
    // the line end keeps it part of this event.
    log::Event w{log::Level::warn, "t", "forged\n2026-01-01T00:00:00.000000Z ERROR x: y", {}};
    auto line = lg::format_line(w, at(2026, 1, 2, 0, 0, 0));
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << "one event, one line";
    EXPECT_TRUE(line.starts_with("2026-01-02T00:00:00.000000Z  WARN t: forged\\n"));
    log::Event err{log::Level::error, "t", "m", {}};
    EXPECT_NE(lg::format_line(err, at(2026, 1, 2, 0, 0, 0)).find("Z ERROR t: m"),
              std::string::npos);
    // The last second of the day still belongs to that day's file; the name takes the date alone.
    EXPECT_EQ(lg::file_name_for(at(2026, 12, 31, 23, 59, 59)), "brantel.log.2026-12-31");
}

// A value with a space, an equals sign, a double quote or a backslash is put in quotes, so that it
// cannot pass for further fields. Characters that are escaped do not by themselves cause quoting.
TEST_F(Logging, FieldValuesReadBackAsGivenAndCannotPassForOtherFields) {
    struct Row {
        const char* what;
        std::string value;
        std::string written;  // after "account="
    };
    // A real line end becomes an unquoted \n, while a typed backslash and n become a quoted \\n,
    // so the two stay distinct. Control, format and unusual space characters are written by code
    // point, and bytes that do not form valid UTF-8 one by one: a stray byte, a cut sequence, an
    // overlong form and an encoded surrogate. The explicit length 7 is needed because that string
    // contains a NUL, where a plain literal would end.
    const Row rows[] = {
        {"plain", "timemachine", "timemachine"},
        {"spaces and forged fields", "tm peer=10.9.8.7:445 reason=wrong password",
         "\"tm peer=10.9.8.7:445 reason=wrong password\""},
        {"an equals sign", "a=b", "\"a=b\""},
        {"a double quote", "x\"y", "\"x\\\"y\""},
        {"a backslash", "a\\nb", "\"a\\\\nb\""},
        {"a line end", "a\nb", "a\\nb"},
        {"C0 controls and DEL", std::string("\x1b[31m\x00\x7f", 7), "\\x1b[31m\\x00\\x7f"},
        {"C1 controls", "\u0085\u009b", "\\u{85}\\u{9b}"},
        {"bidirectional controls", "\u202e\u2066\u200f\u061c",
         "\\u{202e}\\u{2066}\\u{200f}\\u{61c}"},
        {"other format characters", "\u200b\ufeff\U000e0041\u00ad",
         "\\u{200b}\\u{feff}\\u{e0041}\\u{ad}"},
        {"line and paragraph separators", "\u2028\u2029", "\\u{2028}\\u{2029}"},
        {"spaces other than U+0020", "a\u00a0peer\u3000b", "a\\u{a0}peer\\u{3000}b"},
        {"bytes that are not UTF-8", "\xff\xe2\x80|\xc0\xaf|\xed\xa0\x80",
         "\\xff\\xe2\\x80|\\xc0\\xaf|\\xed\\xa0\\x80"},
        {"printable characters beyond ASCII", "Zo\u00eb\u00b7\u65e5\u672c\U0001f600",
         "Zo\u00eb\u00b7\u65e5\u672c\U0001f600"},
    };
    for (const auto& row : rows) {
        // The second field shows that the line continues correctly after whatever the first value
        // contained.
        log::Field fields[] = {{"account", row.value}, {"reason", "unknown account"}};
        log::Event e{log::Level::warn, "t", "m", fields};
        EXPECT_EQ(lg::format_line(e, at(2026, 1, 2, 0, 0, 0)),
                  "2026-01-02T00:00:00.000000Z  WARN t: m account=" + row.written +
                      " reason=\"unknown account\"\n")
            << row.what;
    }
    // The message is not quoted, but escaped alike.
    log::Event m{log::Level::info, "t", "a \\ b\u202e c=\"d\"\xff", {}};
    // Doubling the backslash matters here too: a typed \xff would otherwise look the same as the
    // escape for a raw byte. Quotes and the equals sign stay as they are in a message.
    EXPECT_EQ(lg::format_line(m, at(2026, 1, 2, 0, 0, 0)),
              "2026-01-02T00:00:00.000000Z  INFO t: a \\\\ b\\u{202e} c=\"d\"\\xff\n");
}

TEST_F(Logging, WritesFilteredEventsToTodaysFileOnly) {
    set_now(at(2026, 3, 4, 10, 0, 0));
    ::testing::internal::CaptureStderr();
    // The general level is info and the server target is opened to debug, so of the five events
    // below the first, third and fifth pass.
    ASSERT_TRUE(lg::install_with_filter(
        dir.path(), *lg::Filter::parse("info,brantel_engine::server=debug"), clock()));
    log::emit(log::Level::info, "brantel_daemon::serve", "brantel: phase: serving");
    log::emit(log::Level::debug, "brantel_daemon::serve", "hidden debug");
    log::emit(log::Level::debug, "brantel_engine::server", "shown debug", {{"conn", "7"}});
    log::emit(log::Level::trace, "brantel_engine::server", "hidden trace");
    log::emit(log::Level::warn, "brantel_engine::r2", "shown warning");
    // Waits until the queued lines are in the file; reading earlier could find fewer.
    lg::flush_for_test();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing goes to standard error";

    auto file = dir / "logs" / "brantel.log.2026-03-04";
    auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "2026-03-04T10:00:00.000000Z  INFO brantel_daemon::serve: brantel: phase: serving");
    EXPECT_EQ(lines[1],
              "2026-03-04T10:00:00.000000Z DEBUG brantel_engine::server: shown debug conn=7");
    EXPECT_EQ(lines[2], "2026-03-04T10:00:00.000000Z  WARN brantel_engine::r2: shown warning");
    // Counting the folder's entries catches a line that went to a file of another day or name.
    int files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "logs")) ++files;
    EXPECT_EQ(files, 1);

    // A second installation keeps the first and says so through it.
    ASSERT_TRUE(lg::install_with_filter(dir / "elsewhere", *lg::Filter::parse("trace"), clock()));
    lg::flush_for_test();
    EXPECT_EQ(lines_of(file).back(), "2026-03-04T10:00:00.000000Z  WARN brantel_daemon::logging: " +
                                         std::string(lg::kAlreadyInstalled));
    // The second folder is not even created, although that installation call returned true.
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "logs"));
}

TEST_F(Logging, MidnightUtcSwitchesToTheNextDaysFile) {
    set_now(at(2026, 6, 30, 23, 59, 59, 999000));
    ASSERT_TRUE(lg::install_with_filter(dir.path(), *lg::Filter::parse("info"), clock()));
    log::emit(log::Level::info, "t", "before midnight");
    // Needed before the clock moves: DailyFile picks the day when it writes, so a line still
    // queued could otherwise land in the July file.
    lg::flush_for_test();
    set_now(at(2026, 7, 1, 0, 0, 0, 1000));
    log::emit(log::Level::info, "t", "after midnight");
    lg::flush_for_test();
    auto before = lines_of(dir / "logs" / "brantel.log.2026-06-30");
    auto after = lines_of(dir / "logs" / "brantel.log.2026-07-01");
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(before[0].find("before midnight"), std::string::npos);
    EXPECT_NE(after[0].find("after midnight"), std::string::npos);
}

TEST_F(Logging, AppendsToAnExistingFileOfTheDay) {
    set_now(at(2026, 2, 1, 8, 0, 0));
    std::filesystem::create_directories(dir / "logs");
    // Opening must append; truncating the file would lose this line and leave one instead of two.
    brantel_test::spit(dir / "logs" / "brantel.log.2026-02-01", "earlier line\n");
    ASSERT_TRUE(lg::install_with_filter(dir.path(), *lg::Filter::parse("info"), clock()));
    log::emit(log::Level::error, "t", "later");
    lg::flush_for_test();
    auto lines = lines_of(dir / "logs" / "brantel.log.2026-02-01");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
}

TEST_F(Logging, FilterComesFromBrantelLogThenTheConventionalVariableThenInfo) {
    struct Case {
        const char* brantel_log;
        const char* conventional;
        std::string want;
    };
    // A value that does not parse, the empty string included, falls through to the next source
    // just as an unset variable does; nullptr stands for unset.
    const Case cases[] = {
        {"brantel_daemon=debug", "warn", "brantel_daemon=debug"},
        {"not a filter!", "warn", "warn"},
        {"not a filter!", nullptr, "info"},
        {"", nullptr, "info"},
        {nullptr, "debug", "debug"},
        {nullptr, nullptr, "info"},
    };
    for (const auto& c : cases) {
        // Each variable is either set or removed, so that no value from the previous case carries
        // over.
        if (c.brantel_log)
            ::setenv(lg::kFilterVariable, c.brantel_log, 1);
        else
            ::unsetenv(lg::kFilterVariable);
        if (c.conventional)
            ::setenv(lg::kConventionalVariable, c.conventional, 1);
        else
            ::unsetenv(lg::kConventionalVariable);
        EXPECT_EQ(lg::choose_filter().text(), c.want);
    }
}

TEST_F(Logging, UncreatableLogFolderGivesOneStderrLineAndNoFile) {
    // A regular file in place of the root makes creating the logs folder below it fail, whatever
    // the user's permissions.
    brantel_test::spit(dir / "root", "a file where the data root should be");
    ::testing::internal::CaptureStderr();
    auto sub = lg::build_subscriber(dir / "root", *lg::Filter::parse("info"));
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sub.ok()) << sub.error();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("brantel: cannot create log directory " +
                                (dir / "root" / "logs").string() + ": "))
        << err;
    EXPECT_TRUE(err.ends_with("; file logging may not work\n")) << err;
    // The subscriber is still built, but without a writer, so code using it must allow for a null
    // one.
    EXPECT_EQ(sub->writer, nullptr);
}

TEST_F(Logging, FullQueueDropsLinesInsteadOfWaiting) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Counted from two threads: the test's own when it opens the file, and the writer's when it
    // writes.
    std::atomic<int> calls{0};
    lg::Clock blocking = [&]() {
        // The first call opens the file; the second is the writer's first write, held here.
        if (++calls == 2) {
            // The test for exactly the second call also keeps this to one run, as setting a
            // promise twice throws.
            entered.set_value();
            released.wait();
        }
        return at(2026, 5, 5, 5, 5, 5);
    };
    auto file = std::make_unique<lg::DailyFile>(dir.path(), blocking);
    ASSERT_TRUE(file->open());
    {
        // The capacity of 2 counts waiting lines only. Once "one" has been taken out, "two" and
        // "three" fill the queue, and "four" is refused at once and counted as dropped.
        lg::Writer writer(std::move(file), 2);
        EXPECT_TRUE(writer.push("one\n"));
        entered.get_future().wait();  // the writer holds "one" and is stuck in its write
        EXPECT_TRUE(writer.push("two\n"));
        EXPECT_TRUE(writer.push("three\n"));
        EXPECT_FALSE(writer.push("four\n"));
        EXPECT_EQ(writer.dropped(), 1u);
        // Must come before the flush, which would otherwise wait for a writer that is itself
        // waiting here.
        release.set_value();
        writer.flush();
    }
    EXPECT_EQ(brantel_test::slurp(dir / "brantel.log.2026-05-05"), "one\ntwo\nthree\n");
}

TEST(LogLimits, RepeatedLinesOfOneKindPassAFewASecondAndTheRestAreCounted) {
    // Five lines of a kind per window of 1000 ms, with room for 1024 kinds.
    lg::RateLimiter limiter(5, milliseconds(1000), 1024);
    const auto t0 = at(2026, 4, 1, 12, 0, 0);
    int passed = 0;
    // One kind: the peer's port differs from line to line.
    for (int i = 0; i < 100; ++i) {
        // The hundred calls span 99 ms and so fall in one window. Digits do not count when kinds
        // are compared, so the changing port keeps them together.
        auto v = limiter.admit(log::Level::warn, "brantel_daemon::control",
                               "refusing a call from 127.0.0.1:" + std::to_string(40000 + i),
                               t0 + milliseconds(i));
        EXPECT_FALSE(v.before);
        passed += v.pass;
    }
    EXPECT_EQ(passed, 5);
    // Other kinds (another message, level or target) pass on their own.
    EXPECT_TRUE(limiter.admit(log::Level::warn, "brantel_daemon::control", "another", t0).pass);
    EXPECT_TRUE(limiter
                    .admit(log::Level::error, "brantel_daemon::control",
                           "refusing a call from 127.0.0.1:1", t0)
                    .pass);
    EXPECT_TRUE(limiter
                    .admit(log::Level::warn, "brantel_engine::server",
                           "refusing a call from 127.0.0.1:1", t0)
                    .pass);

    EXPECT_TRUE(limiter.due(t0 + milliseconds(900)).empty()) << "the window is not over yet";
    auto due = limiter.due(t0 + milliseconds(1200));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].count, 95u);
    EXPECT_EQ(due[0].level, log::Level::warn);
    EXPECT_EQ(due[0].target, "brantel_daemon::control");
    EXPECT_EQ(due[0].like, "refusing a call from 127.0.0.1:40005");
    EXPECT_EQ(due[0].message(), "95 similar lines suppressed in the last 1 s");
    EXPECT_TRUE(limiter.due(t0 + milliseconds(2500)).empty()) << "each count is reported once";

    // A line of a new window reports what the last one held back first.
    const auto t1 = t0 + seconds(10);
    for (int i = 0; i < 7; ++i)
        limiter.admit(log::Level::info, "t", "tick " + std::to_string(i), t1);
    // Of the seven ticks, 0 to 4 passed and 5 and 6 were held back. This call opens a new window,
    // so it passes and also carries that count of 2, which is to be written ahead of it.
    auto v = limiter.admit(log::Level::info, "t", "tick 99", t1 + milliseconds(1500));
    EXPECT_TRUE(v.pass);
    ASSERT_TRUE(v.before);
    EXPECT_EQ(v.before->count, 2u);
    EXPECT_EQ(v.before->like, "tick 5");
}

TEST(LogLimits, KindsBeyondTheTableShareOneKind) {
    lg::RateLimiter limiter(2, milliseconds(1000), 3);
    const auto t0 = at(2026, 4, 1, 12, 0, 0);
    int passed = 0;
    // Messages that differ in more than digits: each its own kind, until the table is full.
    for (char c = 'a'; c <= 'z'; ++c)
        passed += limiter.admit(log::Level::warn, "t", std::string("name ") + c, t0).pass;
    // The names a, b and c take the three places and pass once each. From d on the names share one
    // further kind with its own limit of 2, so d and e pass, f is the first held back, and 21 are
    // counted.
    EXPECT_EQ(passed, 3 + 2);
    auto due = limiter.due(t0 + seconds(2));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].count, 26u - 5u);
    EXPECT_EQ(due[0].like, "name f");
}

TEST(LogLimits, PeersLinesShareOneBudgetAndTheirCountsWaitForIt) {
    // A small budget: 2000 bytes at once and 100 a second, 300 of them kept for the counts;
    // lines of 150 bytes, counts of 60.
    constexpr std::uint64_t kBurst = 2000, kRate = 100, kLine = 150, kCount = 60;
    // The callback gives the size of a count line, because the counts are paid for from the same
    // budget as the lines they stand for.
    lg::RateLimiter limiter(5, milliseconds(1000), 1024, {kBurst, kRate, 300},
                            [](const lg::Suppressed&) { return kCount; });
    const auto t0 = at(2026, 4, 1, 12, 0, 0);
    const std::string kinds[] = {"framing error", "logon failed", "closed before its logon"};
    std::map<std::string, std::uint64_t> sent, written, counted;
    std::uint64_t bytes = 0, own = 0;
    // Adds up only what is charged to the peers. The daemon's own kind also exceeds its limit and
    // is reported by due, but its counts must not enter the byte total.
    auto note = [&](const lg::Suppressed& s) {
        if (s.source != log::Source::peer) return;
        counted[s.like] += s.count;
        bytes += kCount;
    };
    // A minute of each kind fifty times a second, and one of the daemon's own kinds as often.
    int ms = 0;
    for (; ms < 60000; ms += 20) {
        const auto now = t0 + milliseconds(ms);
        for (const auto& k : kinds) {
            auto v = limiter.admit(log::Level::warn, "t", k, now, log::Source::peer,
                                   [] { return kLine; });
            ++sent[k];
            // Looked at whether or not the line passes, since a verdict can bring an earlier count
            // either way; skipping it would break the sum at the end.
            if (v.before) note(*v.before);
            if (v.pass) {
                ++written[k];
                bytes += kLine;
            }
        }
        own += limiter.admit(log::Level::warn, "t", "own", now).pass;
        if (ms % 1000 == 0)
            for (const auto& s : limiter.due(now)) note(s);
    }
    // The bound is 2000 + 100 * 60 = 8000 bytes. The limit per kind alone would let through 3
    // kinds * 5 lines * 60 s * 150 bytes = 135000.
    EXPECT_LE(bytes, kBurst + kRate * 60) << "the peers' lines together keep to their budget";
    EXPECT_GT(bytes, kBurst) << "and have what it gives";
    EXPECT_EQ(own, 5u * 60u) << "the daemon's own lines do not pay for them";
    // Once the flood is over, every count comes out as the budget refills.
    for (; ms < 300000; ms += 1000)
        for (const auto& s : limiter.due(t0 + milliseconds(ms))) note(s);
    EXPECT_LE(bytes, kBurst + kRate * 300);
    for (const auto& k : kinds) {
        // No kind may be starved by the other two, although they compete for the same budget.
        EXPECT_GT(written[k], 0u) << k;
        // Each kind was sent 3000 times, and each of those is either written or part of exactly
        // one reported count.
        EXPECT_EQ(written[k] + counted[k], sent[k]) << k << ": nothing is lost from the counts";
    }
}

TEST_F(Logging, PeersLinesInTheFileKeepToTheirBudget) {
    set_now(at(2026, 3, 4, 10, 0, 0));
    ASSERT_TRUE(lg::install_with_filter(dir.path(), *lg::Filter::parse("info"), clock()));
    // Twenty kinds, each at the five lines a second one kind may write, for a minute: some
    // 600 KB without the budget.
    std::uint64_t sent = 0;
    for (int second = 0; second < 60; ++second) {
        // The clock moves first and the report follows, so that counts from the second just ended
        // get their chance at the budget before new lines use it up.
        set_now(at(2026, 3, 4, 10, 0, second));
        lg::report_suppressed_for_test();
        for (char kind = 'a'; kind < 'a' + 20; ++kind)
            for (int i = 0; i < 5; ++i, ++sent)
                log::emit(log::Level::warn, "brantel_engine::connection",
                          std::string("SMB logon failed, kind ") + kind,
                          {{"peer", "127.0.0.1:40566"}, {"reason", "wrong password"}},
                          log::Source::peer);
    }
    // Half a minute more, then the daemon exits: the counts still waiting for the budget then
    // are written too, one line for each kind.
    for (int second = 60; second < 90; ++second) {
        // Carries the seconds over into minutes: 75 becomes 10:01:15.
        set_now(at(2026, 3, 4, 10, second / 60, second % 60));
        lg::report_suppressed_for_test();
    }
    lg::finish();
    const auto file = dir / "logs" / "brantel.log.2026-03-04";
    // The burst, the refill over 90 seconds, and an allowance of 200 bytes for each of the twenty
    // counts that finish writes without waiting for the budget.
    EXPECT_LE(std::filesystem::file_size(file),
              lg::kPeerBurstBytes + lg::kPeerBytesPerSecond * 90 + 20 * 200);
    // Tells count lines from ordinary ones and captures the number, so that the two can be added
    // up separately.
    const std::regex count(R"(: (\d+) similar lines suppressed in the last \d+ s like=)");
    std::uint64_t written = 0, counted = 0;
    for (const auto& line : lines_of(file)) {
        std::smatch m;
        if (std::regex_search(line, m, count))
            counted += std::stoull(m[1]);
        else
            ++written;
    }
    // 60 seconds * 20 kinds * 5 lines make 6000 events, and none may be missing from the sum.
    EXPECT_EQ(written + counted, sent);
    // Shows that the budget really held lines back; no kind exceeds five a second here, so the
    // limit per kind would not.
    EXPECT_LT(written, sent);
}

TEST_F(Logging, FloodsOfOneKindLeaveFiveLinesAndTheirCount) {
    set_now(at(2026, 3, 4, 10, 0, 0));
    ASSERT_TRUE(lg::install_with_filter(dir.path(), *lg::Filter::parse("info"), clock()));
    for (int i = 0; i < 1000; ++i)
        log::emit(log::Level::warn, "brantel_engine::server",
                  "closing connection after a framing error",
                  {{"error", "unsupported frame type 0x81"}});
    // Past the window of one second, so the report has a finished count to give. It must run
    // before the flush for its line to be in the file.
    set_now(at(2026, 3, 4, 10, 0, 1, 500000));
    lg::report_suppressed_for_test();
    lg::flush_for_test();
    auto lines = lines_of(dir / "logs" / "brantel.log.2026-03-04");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4],
              "2026-03-04T10:00:00.000000Z  WARN brantel_engine::server: closing connection after "
              "a framing error error=\"unsupported frame type 0x81\"");
    // The count takes the level and target of the lines it stands for and quotes their message
    // without the fields. The 1.5 s that have passed are printed as 2 s.
    EXPECT_EQ(lines[5],
              "2026-03-04T10:00:01.500000Z  WARN brantel_engine::server: 995 similar lines "
              "suppressed in the last 2 s like=\"closing connection after a framing error\"");
}

TEST_F(Logging, PastItsCapTheDaysFileTakesOnlyErrorsUntilTheNextDay) {
    set_now(at(2026, 8, 1, 9, 0, 0));
    const std::uint64_t cap = 300;
    // With its line end each line is 100 bytes, so three of them fill the cap of 300 exactly.
    const std::string info(99, 'i'), error(99, 'e');
    {
        lg::DailyFile file(dir.path(), clock(), cap);
        ASSERT_TRUE(file.open());
        for (int i = 0; i < 5; ++i) file.write(info + "\n", log::Level::info);
        file.write(error + "\n", log::Level::error);
        file.write(info + "\n", log::Level::warn);
    }
    auto lines = lines_of(dir / "brantel.log.2026-08-01");
    // Three info lines fit; the fourth is replaced by the notice and the fifth dropped silently.
    // The error is written in spite of the cap, while the final warning is not.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], info);
    EXPECT_EQ(lines[2], info);
    EXPECT_EQ(lines[3],
              "2026-08-01T09:00:00.000000Z  WARN brantel_daemon::logging: " + lg::cap_message(cap));
    EXPECT_EQ(lines[4], error);

    // A later start on the same day finds the file past its cap: errors only, no second notice.
    {
        lg::DailyFile file(dir.path(), clock(), cap);
        // Opening has to take the size of the existing file into account; counting from zero would
        // let the info line in again.
        ASSERT_TRUE(file.open());
        file.write(info + "\n", log::Level::info);
        file.write(error + "\n", log::Level::error);
        // The next day's file starts afresh.
        set_now(at(2026, 8, 2, 0, 0, 1));
        file.write(info + "\n", log::Level::info);
    }
    lines = lines_of(dir / "brantel.log.2026-08-01");
    // Only the error was added to the five lines from before. The info line written after the
    // clock moved opened the file of the next day, whose cap counts from empty.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5], error);
    EXPECT_EQ(lines_of(dir / "brantel.log.2026-08-02"), std::vector<std::string>{info});
}

}  // namespace
