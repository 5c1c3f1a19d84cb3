#include "daemon/service/serve.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "daemon/service/cli.hpp"
#include "daemon/service/keychain.hpp"
#include "daemon/service/logging.hpp"
#include "daemon/adoption/adoption.hpp"
#include "daemon/adoption/adoption_confirm.hpp"
#include "daemon/adoption/adoption_hooks.hpp"
#include "daemon/adoption/adoption_routes.hpp"
#include "daemon/service/machine.hpp"
#include "daemon/service/mount.hpp"
#include "daemon/service/phase.hpp"
#include "daemon/control/server.hpp"
#include "daemon/control/state.hpp"
#include "daemon/index/scheduler.hpp"
#include "daemon/index/store.hpp"
#include "daemon/service/storage_settings.hpp"
#include "daemon/control/tool_surface.hpp"
#include "daemon/control/tools_routes.hpp"
#include "engine/durability/durability_retry.hpp"
#include "engine/smb/config.hpp"
#include "engine/auth/crypto.hpp"
#include "engine/log.hpp"
#include "engine/memory.hpp"
#include "engine/smb/server.hpp"

namespace brantel_daemon {
namespace {

namespace fs = std::filesystem;
using brantel_engine::log::Level;
constexpr std::string_view kTarget = "brantel_daemon";

void log_info(std::string message) { brantel_engine::log::emit(Level::info, kTarget, message); }
void log_error(std::string message) { brantel_engine::log::emit(Level::error, kTarget, message); }

// One folder of the share chain: created alone (not recursively) or reset to 0750.
std::optional<std::string> ensure_folder(const fs::path& p) {
    if (::mkdir(p.c_str(), 0750) == 0) {
        if (::chmod(p.c_str(), 0750) != 0) return std::string(std::strerror(errno));  // umask
        return std::nullopt;
    }
    if (errno != EEXIST) return std::string(std::strerror(errno));
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
    if (::chmod(p.c_str(), 0750) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

brantel_engine::config::Config base_config(const std::string& user, const std::string& password) {
    brantel_engine::config::Config c;
    c.upper_name = "BRANTEL";
    c.lower_name = "brantel";
    c.server_guid = {'b', 'r', 'a', 'n', 't', 'e', 'l'};
    c.users.push_back({user, brantel_engine::crypto::NtHash::from_password(password)});
    c.max_sessions = 64;
    // DFS, leasing and large MTU; multichannel is not offered since only one address is served.
    c.capabilities = 7;
    c.max_transact_size = c.max_read_size = c.max_write_size = 8u << 20;
    c.max_credits = 8192;
    c.signing_required = true;
    return c;
}

// A whole number from the environment within [low, high]; the fallback when unset, and with a
// warning when set but not such a number.
std::uint64_t env_count(const char* name, std::uint64_t fallback, std::uint64_t low, std::uint64_t high) {
    auto text = env_text(name);
    if (!text) return fallback;
    auto parsed = parse_quota(*text);
    if (parsed.value && *parsed.value >= low && *parsed.value <= high) return *parsed.value;
    brantel_engine::log::emit(Level::warn, kTarget,
                              std::string("brantel: ") + name + "=" + brantel_daemon::quoted(*text) + " is not a whole number from " +
                                  std::to_string(low) + " to " + std::to_string(high) + "; using " +
                                  std::to_string(fallback));
    return fallback;
}

// The connection bounds: how long a connection may take to log on, how many are served at once,
// and how long a logged-on one may stall a frame or its answers.
void apply_connection_bounds(brantel_engine::config::Config& c) {
    c.logon_deadline = std::chrono::milliseconds(
        env_count("BRANTEL_LOGON_DEADLINE_MS", std::uint64_t(c.logon_deadline.count()), 100, 3'600'000));
    c.max_connections = env_count("BRANTEL_MAX_CONNECTIONS", c.max_connections, 16, 1'000'000);
    c.stall_deadline = std::chrono::milliseconds(
        env_count("BRANTEL_STALL_DEADLINE_MS", std::uint64_t(c.stall_deadline.count()), 100, 3'600'000));
}

// Each connection holds a descriptor: the soft limit is raised to the hard one (commonly 1024
// against 512K), with a warning when that still leaves no room for the connection limit.
void raise_descriptor_limit(std::size_t connections) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    if (r.rlim_cur < r.rlim_max) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    constexpr rlim_t kSpare = 256;  // files, the bucket's sockets, the control interface
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < rlim_t(connections) + kSpare)
        brantel_engine::log::emit(Level::warn, kTarget,
                                  "brantel: the descriptor limit (" + std::to_string(r.rlim_cur) +
                                      ") is below the connection limit (" + std::to_string(connections) +
                                      ") and its spare; connections beyond it wait in the listen queue");
}

// What the index refresh thread sees of the share's storage.
class ActivityOfBands final : public index::scheduler::StorageActivity {
public:
    explicit ActivityOfBands(std::shared_ptr<brantel_engine::durability::Bands> bands) : bands_(std::move(bands)) {}
    std::vector<index::scheduler::AckSeen> acknowledgements() const override {
        std::vector<index::scheduler::AckSeen> out;
        for (auto& r : bands_->store().ack()->snapshot()) out.push_back({std::move(r.key), r.at});
        return out;
    }
    // The log names files by object key; the open-file map by share-relative name.
    std::uint64_t pending(std::string_view key) const override {
        const std::string lead = bands_->store().prefix() + "/";
        if (key.substr(0, lead.size()) != lead) return 0;
        return bands_->pending(key.substr(lead.size()));
    }

private:
    std::shared_ptr<brantel_engine::durability::Bands> bands_;
};

asio::awaitable<void> status_refresh(std::shared_ptr<brantel_engine::durability::Bands> bands,
                                     control::StatePtr state, brantel_engine::BlockingPool& blocking) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The bucket's state as the status reports it; each change is logged once.
    bool answering = bands->store().bucket_answered();
    for (;;) {
        if (const bool now = bands->store().bucket_answered(); now != answering) {
            answering = now;
            if (now)
                log_info("brantel: the bucket answers again");
            else
                brantel_engine::log::emit(Level::warn, kTarget,
                                          "brantel: the bucket stopped answering");
        }
        std::vector<control::AckRecord> copy;
        for (auto& r : bands->store().ack()->snapshot())
            copy.push_back({std::move(r.key), r.offset, r.length, r.durable, r.written, r.at, r.kind});
        state->with([&](control::ControlState& st) { st.refresh(copy); });
        // The last backup outlives the in-memory log: kept in the data root when it moves.
        auto keep = [state] { control::keep_last_backup(state); };
        asio::post(blocking.get_executor(), std::move(keep));
        timer.expires_after(std::chrono::seconds(1));
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace

void tighten_tree(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const auto& entry : it) {
        std::error_code sec;
        const auto status = entry.symlink_status(sec);
        if (sec) continue;
        if (fs::is_directory(status)) {
            ::chmod(entry.path().c_str(), 0750);
            tighten_tree(entry.path());
        } else {
            ::chmod(entry.path().c_str(), 0640);
        }
    }
}

std::optional<std::string> make_share_folders(const fs::path& data_root, const std::string& machine,
                                              const std::string& user, fs::path& share_folder) {
    share_folder = data_root / "volumes" / machine / user;
    for (const auto& p : {data_root, data_root / "volumes", data_root / "volumes" / machine, share_folder})
        if (auto err = ensure_folder(p)) return err;
    return std::nullopt;
}

std::uint8_t serve(bool require_r2) {
    // One allocator arena for the whole process: the frame buffers of every blocking thread
    // share it, which bounds the peak of a large transfer (an arena per thread held some 250 MB
    // after a 1 GiB put and get), and releasing free memory after a transfer reaches all of it
    // (the tops of secondary arenas are never trimmed on request).
    brantel_engine::memory::tune_for_large_buffers();
    // Whatever the daemon makes is writable by its own account alone, as the next start expects.
    ::umask(022);
    const fs::path root = data_root();
    Phase phase;
    // Nothing is written into a data root that another account could have prepared or can
    // change, not even the log: the refusal goes to standard error.
    if (refuse_unsafe_data_root(root))
        return advance(phase, PhaseEvent::DataRootUnsafe).value_or(exit_code::unsafe_data_root);
    // Without its log the daemon cannot say what it does: the line goes to standard error.
    if (auto logged = logging::install(root); !logged) {
        std::fprintf(stderr, "brantel: %s\n", logged.error().c_str());
        return advance(phase, PhaseEvent::ThreadFailed).value_or(1);
    }
    // Whichever way the daemon leaves from here, the counts of lines the log still holds back are
    // written out last, after everything below has said what it had to say.
    struct FinishLog {
        ~FinishLog() { logging::finish(); }
    } finish_log;

    const std::string listen = env_text("BRANTEL_LISTEN").value_or("127.0.0.1:445");
    const std::string machine = machine::machine_id();
    adoption::clear_restart_marker(root);
    advance(phase, PhaseEvent::Started);

    const auto user = env_text("BRANTEL_USER");
    if (!user) {
        log_error("set BRANTEL_USER");
        return *advance(phase, PhaseEvent::AccountMissing);
    }
    auto password = env_text("BRANTEL_PASSWORD");
    if (!password) password = keychain::lookup(keychain::tool_path(), *user);
    if (!password) {
        log_error(keychain::missing_password_advice(*user));
        return *advance(phase, PhaseEvent::AccountMissing);
    }

    auto config = base_config(*user, *password);
    password->assign(password->size(), '\0');
    apply_connection_bounds(config);
    config.open_files->set_wait_bound(std::chrono::milliseconds(env_count(
        "BRANTEL_NAME_WAIT_MS", std::uint64_t(brantel_engine::handles::kWaitBound.count()), 100,
        3'600'000)));
    raise_descriptor_limit(config.max_connections);
    // Answers that slow peers leave waiting go to unnamed files beside the daemon's own, on disk.
    config.spill_folder = root;

    // A confirmed adoption's folder move happens here, before anything is served (its failure is
    // logged and undoes the link).
    (void)adoption::apply_pending_relink(root, machine, *user);

    fs::path share_folder;
    if (auto err = make_share_folders(root, machine, *user, share_folder)) {
        log_error("cannot create " + share_folder.string() + ": " + *err);
        return *advance(phase, PhaseEvent::ShareFolderFailed);
    }
    tighten_tree(share_folder);

    brantel_engine::config::Share disk;
    disk.name = "BrantelTM";
    disk.path = share_folder;
    disk.maximal_access = 0x1F01FF;
    brantel_engine::config::Share ipc;
    ipc.name = "IPC$";
    ipc.maximal_access = 0x1F00A9;
    ipc.is_pipe = true;
    config.shares = {disk, ipc};

    auto mount = mount_bands(root, machine, share_folder, require_r2, config.open_files->names());
    if (mount.refuse) return advance(phase, PhaseEvent::StorageRequired).value_or(1);
    config.bands = mount.bands;

    // The control state, with the clients its routes use.
    auto state = control::share(control::ControlState::make(listen, {"BrantelTM"}, mount.summary, root,
                                                            *user));
    state->with([&](control::ControlState& st) {
        // Their calls end too once a stop's drain has had its budget: a control job waiting for
        // the bucket holds the exit no longer than the drain does.
        st.adoption_client = storage::adoption_client(mount.halted);
        st.verify_client = storage::adoption_client(mount.halted);
        if (mount.bands) st.bands = std::make_shared<BudgetOfBands>(mount.bands);
    });

    // The read-only index behind POST "/tools", and the thread that keeps it current.
    const auto remote_client = storage::adoption_client(mount.halted);
    std::shared_ptr<const index::store::RemoteBands> remote;
    if (remote_client)
        remote = index::store::RemoteBands::over(adoption::bound_prefix_or(root, machine), remote_client);
    auto surface = std::make_shared<control::ToolSurface>();
    const fs::path database = root / "index.sqlite3";
    std::error_code exists_ec;
    if (fs::exists(database, exists_ec)) {
        auto opened = index::store::IndexStore::open_read_only(database, root / "volumes");
        if (opened.ok()) {
            opened->set_remote(remote);
            surface->attach(std::move(*opened));
        }
    }
    state->with([&](control::ControlState& st) {
        adoption::install_route_hooks(st.hooks);
        st.hooks.tools = [surface](const control::StatePtr&, std::string_view body) {
            auto a = control::tools_route(*surface, body);
            return control::Answer{a.status, a.body};
        };
        st.hooks.index_refresh = [surface, root, remote](const control::StatePtr&) {
            auto a = control::index_refresh_route({root, remote}, *surface);
            return control::Answer{a.status, a.body};
        };
    });
    auto refresh_flag = std::make_shared<index::scheduler::ShutdownFlag>();
    auto refresh = index::scheduler::start_refresh_thread(
        index::scheduler::make_driver(root, remote, surface, refresh_flag,
                                      mount.bands ? std::make_shared<ActivityOfBands>(mount.bands) : nullptr));
    // Without the refresh thread the share still serves; the index only stays as it is. The
    // thread's own line says why.
    if (refresh) refresh->detach();
    (void)control::control_token(state);

    const unsigned workers = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    // SMB commands take turns on 8 threads of their own; the control interface's routes run on
    // threads kept apart, with as many standing in for routes that wait for the bucket as it
    // serves requests at once.
    auto started = brantel_engine::server::Runtime::start(workers, 8, brantel_engine::server::spawn_thread,
                                                          brantel_engine::server::Runtime::kApartThreads,
                                                          control::kMaxConnections);
    if (!started) {
        log_error("cannot start runtime: " + started.error().text);
        refresh_flag->set();
        return advance(phase, PhaseEvent::RuntimeFailed).value_or(1);
    }
    brantel_engine::server::Runtime& runtime = **started;

    // With a bucket, the acknowledgement log is copied into the control state once a second.
    if (mount.bands)
        asio::co_spawn(runtime.io(), status_refresh(mount.bands, state, runtime.apart()), asio::detached);

    auto control_up = control::start(runtime, state);
    if (control_up.ok()) advance(phase, PhaseEvent::ControlStarted);
    else advance(phase, PhaseEvent::ControlFailed);

    auto bound = brantel_engine::server::Server::bind(runtime.io(), listen, std::move(config));
    if (!bound.ok()) {
        log_error("cannot listen on " + listen + ": " + bound.error().text());
        return advance(phase, PhaseEvent::ListenFailed).value_or(1);
    }
    log_info("brantel: listening on " + listen + ", machine " + machine + ", share BrantelTM for " + *user);
    // The bucket's part of the start, behind the listener; it starts the background retries of
    // failed commits too.
    asio::co_spawn(runtime.io(), mount_in_bucket(mount, runtime.blocking()), asio::detached);

    // SIGINT, SIGTERM and the control state's notification end serving; the signal handlers are
    // installed as serving starts.
    auto shutdown = state->with([](control::ControlState& st) { return st.shutdown; });
    shutdown->on_trigger([refresh_flag] { refresh_flag->set(); });
    end_start_calls_at(*shutdown, mount);
    asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
    signals.async_wait([shutdown](const std::error_code& ec, int) {
        if (!ec) shutdown->trigger();
    });

    std::promise<brantel_engine::Result<void, brantel_engine::server::IoError>> done;
    auto finished = done.get_future();
    asio::co_spawn(runtime.io(),
                   brantel_engine::server::Server::serve(std::move(*bound), shutdown, runtime.blocking()),
                   [&done](std::exception_ptr e, brantel_engine::Result<void, brantel_engine::server::IoError> r) {
                       if (e) {
                           done.set_value(brantel_engine::Err{brantel_engine::server::IoError{
                               std::make_error_code(std::errc::io_error), "server task failed"}});
                           return;
                       }
                       done.set_value(std::move(r));
                   });
    auto result = finished.get();
    std::error_code ignored;
    signals.cancel(ignored);

    const bool rebind = adoption::restart_requested(root);
    advance(phase, rebind ? PhaseEvent::ShutdownForRestart : PhaseEvent::Shutdown);
    {
        // Every open file is committed, so no acknowledged byte is left only in an open upload.
        // The drain waits for the bucket no longer than its budget: then the bucket calls still
        // under way end (the drain's, a CLOSE's, a retry pass's), and what they did not commit
        // waits on local disk, marked open, for the next start.
        DrainBudget budget(mount.halted, kDrainBudget);
        if (mount.bands) mount.bands->abandon_all();
        stopped_cleanly(root, mount);
    }
    advance(phase, PhaseEvent::Drained);
    if (rebind) log_info("brantel: exiting for adoption re-bind; relaunch re-binds the store");
    if (!result.ok())
        brantel_engine::log::emit(Level::warn, kTarget, "server stopped: " + result.error().text());
    const auto code = advance(phase, PhaseEvent::Finished, result.ok()).value_or(1);
    runtime.stop();
    return code;
}

}  // namespace brantel_daemon
