/*
 * Covers rendering the daemon's systemd unit and environment file, and writing both to disk.
 * environment() turns DaemonSettings into name and value pairs, render_environment() quotes such
 * pairs, and write() puts both files in place from one UnitSettings. Besides comparing text, the
 * tests let a shell and systemd's own checker read the output, so the quoting is also judged by a
 * real reader.
 */
#include "platform/service_unit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.hpp"

#include "tests/support/temp_dir.hpp"

namespace {

namespace su = brantel_platform::service_unit;

// The environment file goes under root, so a test that calls write() with a scratch folder stays
// inside it.
su::UnitSettings sample(const std::filesystem::path& root) {
    su::UnitSettings s;
    s.executable = "/usr/local/bin/brantel-daemon";
    s.environment_file = (root / "etc" / "brantel" / "daemon.env").string();
    s.daemon.smb_user = "timemachine";
    s.daemon.desktop_user = "alice";
    return s;
}

TEST(ServiceUnit, RestartsAlwaysAndMayBindPort445) {
    auto s = sample("/");
    s.environment_file = "/etc/brantel/daemon.env";
    auto unit = su::render_unit(s);
    ASSERT_TRUE(unit.ok());
    // The newlines around each entry make it match a whole line: an ExecStart with an extra
    // argument would not be found here.
    for (const char* line : {"\nRestart=always\n", "\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n",
                             "\nExecStart=/usr/local/bin/brantel-daemon\n",
                             "\nEnvironmentFile=/etc/brantel/daemon.env\n",
                             "\nStartLimitIntervalSec=0\n", "\nWantedBy=multi-user.target\n"})
        EXPECT_NE(unit->find(line), std::string::npos) << line;
    // Without a log path the unit leaves the output setting out altogether, rather than writing an
    // empty one.
    EXPECT_EQ(unit->find("StandardOutput="), std::string::npos);
    s.log_path = "/var/log/brantel.log";
    unit = su::render_unit(s);
    ASSERT_TRUE(unit.ok());
    EXPECT_NE(unit->find("\nStandardOutput=append:/var/log/brantel.log\n"
                         "StandardError=append:/var/log/brantel.log\n"),
              std::string::npos);
    s.require_r2 = true;
    EXPECT_NE(su::render_unit(s)->find("ExecStart=/usr/local/bin/brantel-daemon --require-r2\n"),
              std::string::npos);
    // Refused are a relative path, a space, a parent step, a semicolon, and a newline that would
    // add an ExecStartPre line of its own to the unit.
    for (const char* bad : {"relative/brantel-daemon", "/usr/bin/brantel daemon", "/x/../y",
                            "/usr/bin/a;b", "/usr/bin/\nExecStartPre=/bin/sh"}) {
        // The copy keeps settings that have just rendered well, so the executable is the one cause
        // of the refusal.
        auto t = s;
        t.executable = bad;
        EXPECT_FALSE(su::render_unit(t).ok()) << bad;
    }
}

TEST(ServiceUnit, EnvironmentFileQuotesEveryValue) {
    su::Environment env = {{"BRANTEL_USER", "time machine"},
                           {"BRANTEL_LOG", "a\"b\\c$d`e"},
                           {"BRANTEL_R2_BUCKET", ""}};
    auto text = su::render_environment(env);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("\nBRANTEL_USER=\"time machine\"\n"), std::string::npos);
    // Inside the double quotes four characters gain a backslash: the quote, the backslash, the
    // dollar sign and the backtick.
    EXPECT_NE(text->find("\nBRANTEL_LOG=\"a\\\"b\\\\c\\$d\\`e\"\n"), std::string::npos);
    EXPECT_NE(text->find("\nBRANTEL_R2_BUCKET=\"\"\n"), std::string::npos);
    // A newline in a value is refused, not escaped; written as it is, this one would look like a
    // second setting, BRANTEL_LISTEN.
    EXPECT_FALSE(su::render_environment({{"BRANTEL_USER", "a\nBRANTEL_LISTEN=0.0.0.0:445"}}).ok());
    EXPECT_FALSE(su::render_environment({{"lower", "x"}}).ok());
    EXPECT_FALSE(su::render_environment({{"A=B", "x"}}).ok());
}

TEST(ServiceUnit, EnvironmentNamesEverySettingTheDaemonReads) {
    su::DaemonSettings d;
    d.smb_user = "timemachine";
    d.desktop_user = "alice";
    auto env = su::environment(d);
    // Keeps a missing name apart from an empty value: BRANTEL_R2_ENDPOINT is present but empty,
    // while BRANTEL_PASSWORD must not be there at all.
    auto value = [&](const std::string& name) -> std::optional<std::string> {
        for (const auto& [n, v] : env)
            if (n == name) return v;
        return std::nullopt;
    };
    EXPECT_EQ(value("BRANTEL_LISTEN"), std::optional<std::string>("127.0.0.1:445"));
    EXPECT_EQ(value("BRANTEL_DATA_ROOT"), std::optional<std::string>("/var/db/brantel"));
    EXPECT_EQ(value("BRANTEL_USER"), std::optional<std::string>("timemachine"));
    EXPECT_EQ(value("BRANTEL_DESKTOP_USER"), std::optional<std::string>("alice"));
    EXPECT_EQ(value("BRANTEL_R2_ENDPOINT"), std::optional<std::string>(""));
    EXPECT_FALSE(value("BRANTEL_PASSWORD").has_value());
}

TEST(ServiceUnit, WritesUnitAndRootOnlyEnvironmentFile) {
    brantel_test::TempDir dir;
    auto s = sample(dir.path());
    // Neither the units folder nor etc/brantel is made by the test, so write() has to create both.
    ASSERT_TRUE(su::write(s, dir / "units").ok());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "units" / su::kUnitName).c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(s.environment_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "etc" / "brantel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(brantel_test::slurp(s.environment_file).find("BRANTEL_DESKTOP_USER=\"alice\""),
              std::string::npos);
    auto cmds = su::enable_commands();
    // The full path keeps PATH from deciding which systemctl runs.
    for (const auto& c : cmds) EXPECT_EQ(c.front(), "/usr/bin/systemctl");
}

// The file's quoting is the shell's, which systemd's environment-file reader follows.
TEST(ServiceUnit, EnvironmentFileReadsBackThroughAShell) {
    brantel_test::TempDir dir;
    // The last backslash is the hard case: left single, it would escape the closing quote and the
    // value would run on.
    const std::string tricky = "a\"b\\c$HOME`id` 'q' \u00e9 end\\";
    auto text = su::render_environment({{"BRANTEL_LOG", tricky}});
    ASSERT_TRUE(text.ok());
    brantel_test::spit(dir / "env", *text);
    // The shell sources the file and printf adds no newline, so the output can be compared byte
    // for byte.
    auto r = brantel_platform::process::run(
        "/bin/sh", {"-c", ". '" + (dir / "env").string() + "'; printf '%s' \"$BRANTEL_LOG\""});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, tricky);
}

// systemd's own checker reads the unit and the environment file as the service manager would.
TEST(ServiceUnit, SystemdAcceptsTheUnit) {
    const char* analyze = "/usr/bin/systemd-analyze";
    if (::access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    brantel_test::TempDir dir;
    auto s = sample(dir.path());
    // The checker complains about a program that does not exist, and the daemon need not be
    // installed where the tests run.
    s.executable = "/bin/true";
    s.daemon.log_filter = "info,brantel_daemon=debug";
    ASSERT_TRUE(su::write(s, dir / "units").ok());
    auto r = brantel_platform::process::run(
        analyze, {"verify", "--man=no", (dir / "units" / su::kUnitName).string()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_status, 0) << r->out << r->err;
}

}  // namespace
