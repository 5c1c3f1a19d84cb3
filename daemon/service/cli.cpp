/*
 * Turns the command line into a Command and runs it. main converts the arguments, parse_arguments
 * picks one alternative and run carries it out, returning the exit code. The index and tellmark
 * commands go through refuse_unsafe_data_root before any work. env_text and data_root are the
 * common way to read settings, used by serving as well, so both see the same defaults.
 */
#include "daemon/service/cli.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "daemon/adoption/adoption.hpp"
#include "daemon/service/data_root_check.hpp"
#include "daemon/index/index_command.hpp"
#include "daemon/index/store.hpp"
#include "daemon/service/machine.hpp"
#include "daemon/service/rotate_password.hpp"
#include "daemon/service/storage_settings.hpp"
#include "daemon/service/serve.hpp"
#include "daemon/analytics/tellmark.hpp"
#include "engine/share/vfs.hpp"
#include "base/wire.hpp"

namespace brantel_daemon {

// The first argument alone can select a subcommand; only when it does not are all the arguments
// read as options. No arguments at all means serving without the storage requirement.
Command parse_arguments(const std::vector<std::string>& args) {
    if (args.empty()) return cmd::Serve{false};
    const auto& first = args[0];
    if (first == "-h" || first == "--help") return cmd::Help{};
    // What follows the word is handed on unread: `index search notes` gives {"search", "notes"},
    // and `index --help` reaches the index command rather than the usage text here.
    if (first == "index") return cmd::Index{{args.begin() + 1, args.end()}};
    if (first == "tellmark") return cmd::Tellmark{{args.begin() + 1, args.end()}};
    if (first == "rotate-password") return cmd::RotatePassword{};
    // The first argument that is not --require-r2 decides: `--require-r2 --help` is Help, while
    // `--require-r2 foo --help` is Unknown with "foo". Getting past the loop means every argument
    // was --require-r2, so repeating it does no harm.
    for (const auto& a : args) {
        if (a == "--require-r2") continue;
        if (a == "-h" || a == "--help") return cmd::Help{};
        return cmd::Unknown{a};
    }
    return cmd::Serve{true};
}

std::string usage_text() {
    // Adjacent literals join into one line, and only a comma ends an entry. Dropping a comma
    // compiles but merges two lines of the usage text.
    static constexpr const char* lines[] = {
        "Brantel daemon: serves SMB3 Time Machine destinations backed by Cloudflare R2.",
        "",
        "USAGE:",
        "    brantel-daemon [OPTIONS]                serve SMB3 (the default with no arguments)",
        "    brantel-daemon rotate-password           rotate the SMB password keychain row (F-070)",
        "    brantel-daemon index [search TERMS | status]",
        "                                            build/refresh the backup metadata index under "
        "the",
        "                                            data root; `index search TERMS` queries it; "
        "`index",
        "                                            status` prints snapshot counts. Metadata "
        "only:",
        "                                            file contents are never read or stored",
        "    brantel-daemon tellmark test-event       send one test event to the Tellmark ingest "
        "API",
        "                                            (write key from TELLMARK_WRITE_KEY; never on "
        "argv)",
        "",
        "OPTIONS:",
        "    -h, --help                              print this usage and exit 0",
        "        --require-r2                        refuse to serve unless R2 credentials are",
        "                                            present (the installer sets this)",
        "",
        "SERVER ENVIRONMENT (set by the launchd plist):",
        "    BRANTEL_LISTEN                          SMB listen address (default 127.0.0.1:445)",
        "    BRANTEL_CONTROL_ADDR                    control API address (default 127.0.0.1:4280;",
        "                                            port 0 binds an ephemeral free port for rig "
        "runs)",
        "    BRANTEL_USER, BRANTEL_PASSWORD, BRANTEL_DATA_ROOT",
        "    BRANTEL_R2_ENDPOINT, BRANTEL_R2_BUCKET, BRANTEL_R2_ACCESS_KEY,",
        "    BRANTEL_R2_SECRET_KEY, BRANTEL_QUOTA_BYTES",
        "    BRANTEL_LOGON_DEADLINE_MS               close connections not logged on by then",
        "                                            (default 30000)",
        "    BRANTEL_MAX_CONNECTIONS                 SMB connections at once (default 4096); past",
        "                                            it the oldest not logged on is closed",
        "    BRANTEL_STALL_DEADLINE_MS               close logged-on connections whose frame stops",
        "                                            arriving or whose answers go unread that long",
        "                                            (default 30000)",
        "    BRANTEL_NAME_WAIT_MS                    how long a command waits for a file or folder",
        "                                            that a rename, removal or commit keeps while",
        "                                            the bucket answers, before it answers a device",
        "                                            error (default 30000)",
        "    TELLMARK_WRITE_KEY                       Tellmark analytics write key; when set, the "
        "daemon",
        "                                            sends snapshot/restore events to Tellmark",
        "                                            (best-effort; never committed to the repo)",
    };
    std::string out;
    for (const char* l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::string s(v);
    if (!brantel_engine::wire::valid_utf8(s)) return std::nullopt;
    return s;
}

// Reads the environment anew on each call, so the variable must not change while the process runs,
// or two calls could name different folders.
std::filesystem::path data_root() {
    if (auto v = env_text("BRANTEL_DATA_ROOT")) return *v;
    return "/var/db/brantel";
}

std::string quoted(std::string_view text) { return brantel_engine::vfs::quoted_name(text); }

std::optional<std::uint8_t> refuse_unsafe_data_root(const std::filesystem::path& root) {
    // The effective user id is passed because the system decides file access by it, not by the
    // real user id.
    auto unsafe = data_root_check::check(root, ::geteuid());
    // No value tells the caller to go on; a value is the exit code it must return at once, with
    // the reason already printed.
    if (!unsafe) return std::nullopt;
    std::cerr << unsafe->line(root) << '\n' << std::flush;
    return exit_code::unsafe_data_root;
}

std::uint8_t run(const Command& command) {
    // The commands that read or write the data root (the index, the analytics event with the
    // machine identity kept there) check it before anything else, as serving does.
    if (std::holds_alternative<cmd::Index>(command) ||
        std::holds_alternative<cmd::Tellmark>(command)) {
        if (auto refused = refuse_unsafe_data_root(data_root())) return *refused;
    }
    if (std::holds_alternative<cmd::Help>(command)) {
        std::cout << usage_text() << std::flush;
        return exit_code::success;
    }
    // Shows the same usage text as Help, but on standard error and with a different exit code, so
    // a script can tell a mistyped option from a request for help.
    if (const auto* u = std::get_if<cmd::Unknown>(&command)) {
        std::cerr << "unknown argument " << quoted(u->argument) << "; the daemon takes only --require-r2\n\n"
                  << usage_text() << "\n" << std::flush;
        return exit_code::usage;
    }
    if (const auto* s = std::get_if<cmd::Serve>(&command)) return serve(s->require_r2);
    if (std::holds_alternative<cmd::RotatePassword>(command))
        return static_cast<std::uint8_t>(control::run_rotate_password(std::cout, std::cerr));
    if (const auto* t = std::get_if<cmd::Tellmark>(&command))
        return static_cast<std::uint8_t>(tellmark::run_tellmark(t->args));
    if (const auto* i = std::get_if<cmd::Index>(&command)) {
        index::IndexCommandContext context;
        // Must be set before the remote bands below, which read the root from the context.
        context.data_root = data_root();
        // Without a storage client, context.remote keeps its default and no remote band source is
        // set up.
        if (auto client = storage::adoption_client())
            context.remote = index::store::RemoteBands::over(
                adoption::bound_prefix_or(context.data_root, machine::machine_id()), client);
        // Captures nothing, so the callback does not depend on the life of this block's variables.
        context.report = [](std::uint32_t snapshots,
                            std::uint32_t entries) -> std::optional<std::string> {
            auto sent = tellmark::report_snapshot_index(machine::machine_id(), snapshots, entries);
            // sent is an optional around a result. No value and a successful send both return
            // nothing; only a failed send returns its error text.
            if (sent && !*sent) return sent->error().text();
            return std::nullopt;
        };
        return index::run_index(i->args, context, std::cout, std::cerr);
    }
    // Reached only by a Command alternative that no branch above takes. A newly added one ends
    // here with a message and a failure code until it gets its own branch.
    std::cerr << "this command is not available in this build\n";
    return exit_code::failure;
}

// Being inside the namespace, this is not the program's entry point by itself; a main at global
// scope has to call it.
int main(int argc, char** argv) {
    // A write to a closed socket or pipe fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    // Starts at 1 because argv[0] is the program's name. The conversion happens once here, so
    // parsing and error messages both work on the converted text.
    for (int i = 1; i < argc; ++i) args.push_back(brantel_engine::wire::utf8_lossy(argv[i]));
    return run(parse_arguments(args));
}

}  // namespace brantel_daemon
