// brantel-service-standin: a systemctl-compatible stand-in for tests, the one service stand-in
// of the project. It answers the calls the setup engine makes (stop, disable, daemon-reload,
// enable, restart, start, show; "stop --no-block" stops in the background) and records every
// call. Its settings come from its environment:
//   BRANTEL_SERVICE_STANDIN_STATE     folder for its record ("calls") and its pid files (required)
//   BRANTEL_SERVICE_STANDIN_UNIT_DIR  where it reads units (and their environment files)
//   BRANTEL_SERVICE_STANDIN_MODE      "service" (default): restart starts the unit's ExecStart as
//                                     a process of its own, answers "running" while it lives and
//                                     starts it again whenever it ends while the unit says
//                                     Restart=always, until stop;
//                                     "socket": as service, and a restart of NAME.socket starts
//                                     NAME.service, as socket activation would;
//                                     "record": records and starts nothing.
// The service's process gets the unit's environment file, plus the stand-in's own environment
// (the test's variables, without the stand-in's settings), and appends its output to the unit's
// StandardOutput file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/durable_file.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kStateVariable = "BRANTEL_SERVICE_STANDIN_STATE";
constexpr const char* kUnitDirVariable = "BRANTEL_SERVICE_STANDIN_UNIT_DIR";
constexpr const char* kModeVariable = "BRANTEL_SERVICE_STANDIN_MODE";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::optional<std::string> slurp(const fs::path& p) {
    return brantel_platform::durable_file::read_no_follow(p);
}

struct Unit {
    std::vector<std::string> exec;
    std::string environment_file;
    std::string output;
    bool restart_always = false;
};

std::optional<Unit> read_unit(const std::string& name) {
    auto text = slurp(fs::path(env(kUnitDirVariable)) / name);
    if (!text) return std::nullopt;
    Unit unit;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        auto value = [&](std::string_view key) -> std::optional<std::string> {
            if (line.rfind(key, 0) != 0) return std::nullopt;
            return line.substr(key.size());
        };
        if (auto v = value("ExecStart=")) {
            std::istringstream words(*v);
            for (std::string w; words >> w;) unit.exec.push_back(w);
        } else if (auto v = value("EnvironmentFile=")) {
            unit.environment_file = *v;
        } else if (auto v = value("StandardOutput=append:")) {
            unit.output = *v;
        } else if (line == "Restart=always") {
            unit.restart_always = true;
        }
    }
    if (unit.exec.empty()) return std::nullopt;
    return unit;
}

// NAME="value" lines with \\, \", \$ and \` escapes, as the unit generator writes them.
std::vector<std::string> environment_file(const std::string& path) {
    std::vector<std::string> out;
    auto text = slurp(path);
    if (!text) return out;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find("=\"");
        if (line.empty() || line[0] == '#' || eq == std::string::npos || line.back() != '"')
            continue;
        std::string value;
        for (size_t i = eq + 2; i + 1 < line.size(); ++i) {
            if (line[i] == '\\' && i + 2 < line.size()) ++i;
            value += line[i];
        }
        out.push_back(line.substr(0, eq) + "=" + value);
    }
    return out;
}

bool alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    auto close = stat->rfind(')');
    return close == std::string::npos || stat->size() < close + 3 || (*stat)[close + 2] != 'Z';
}

fs::path state(const std::string& name) {
    return fs::path(env(kStateVariable)) / name;
}

pid_t read_pid(const fs::path& p) {
    auto text = slurp(p);
    return text ? static_cast<pid_t>(std::atol(text->c_str())) : 0;
}

void write_pid(const fs::path& p, pid_t pid) {
    std::ofstream(p, std::ios::trunc) << pid << "\n";
}

void stop(const std::string& name) {
    pid_t supervisor = read_pid(state(name + ".supervisor"));
    if (alive(supervisor)) {
        ::kill(supervisor, SIGTERM);
        for (int i = 0; i < 300 && alive(supervisor); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (alive(supervisor)) ::kill(supervisor, SIGKILL);
    }
    pid_t main = read_pid(state(name + ".mainpid"));
    if (alive(main)) ::kill(main, SIGKILL);
    fs::remove(state(name + ".supervisor"));
    fs::remove(state(name + ".mainpid"));
}

volatile sig_atomic_t g_stopping = 0;
pid_t g_child = 0;

void on_term(int) {
    g_stopping = 1;
    if (g_child > 0) ::kill(g_child, SIGTERM);
}

pid_t spawn(const Unit& unit) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (entry.rfind("BRANTEL_SERVICE_STANDIN_", 0) == 0) continue;
        envs.push_back(entry);
    }
    for (auto& e : environment_file(unit.environment_file)) envs.push_back(e);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::signal(SIGTERM, SIG_DFL);
    if (!unit.output.empty()) {
        int fd = ::open(unit.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
    }
    std::vector<char*> argv, envp;
    std::vector<std::string> exec = unit.exec;
    for (auto& a : exec) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// Starts the supervisor of `name` (running `unit`), detached from the caller's session and
// output, and waits until the service's first process exists.
int start(const std::string& name, const Unit& unit) {
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        struct sigaction sa {};
        sa.sa_handler = on_term;
        ::sigaction(SIGTERM, &sa, nullptr);
        write_pid(state(name + ".supervisor"), ::getpid());
        while (!g_stopping) {
            g_child = spawn(unit);
            write_pid(state(name + ".mainpid"), g_child);
            int status = 0;
            while (::waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
            }
            if (g_stopping || !unit.restart_always) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        fs::remove(state(name + ".mainpid"));
        ::_exit(0);
    }
    for (int i = 0; i < 250; ++i) {
        if (read_pid(state(name + ".mainpid")) > 0) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 1;
}

int show(const std::string& name) {
    pid_t supervisor = read_pid(state(name + ".supervisor"));
    pid_t main = read_pid(state(name + ".mainpid"));
    if (alive(supervisor) && alive(main))
        std::cout << "ActiveState=active\nSubState=running\nMainPID=" << main << "\n";
    else
        std::cout << "ActiveState=inactive\nSubState=dead\nMainPID=0\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string state_dir = env(kStateVariable);
    if (state_dir.empty() || state_dir.front() != '/') {
        std::cerr << "brantel-service-standin: " << kStateVariable << " is not set\n";
        return 1;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    {
        std::ofstream calls(fs::path(state_dir) / "calls", std::ios::app);
        for (size_t i = 0; i < args.size(); ++i) calls << (i ? " " : "") << args[i];
        calls << "\n";
    }
    if (args.empty()) return 1;
    const std::string mode = env(kModeVariable).empty() ? "service" : env(kModeVariable);
    const std::string& verb = args[0];
    std::string name = args.size() > 1 ? args[1] : "";
    if (mode == "record") {
        if (verb == "show") std::cout << "ActiveState=inactive\nSubState=dead\nMainPID=0\n";
        return 0;
    }
    if (verb == "show") return show(name);
    if (verb == "stop" && name == "--no-block") {
        // Asked and left to run: the caller may be the very process the stop ends.
        name = args.size() > 2 ? args[2] : "";
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            stop(name);
            ::_exit(0);
        }
        return pid < 0 ? 1 : 0;
    }
    if (verb == "stop") {
        stop(name);
        return 0;
    }
    if (verb == "restart" || verb == "start") {
        if (mode == "socket" && name.size() > 7 && name.ends_with(".socket"))
            name = name.substr(0, name.size() - 7) + ".service";
        stop(name);
        auto unit = read_unit(name);
        if (!unit) {
            std::cerr << "Failed to " << verb << " " << name << ": Unit " << name
                      << " not found.\n";
            return 5;
        }
        return start(name, *unit);
    }
    return 0;  // daemon-reload, enable, disable
}
