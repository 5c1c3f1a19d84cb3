/*
 * Runs the SMB server from startup to shutdown and returns the process exit code. serve reads the
 * account from the environment or keychain, prepares the share folder, builds the configuration,
 * binds the listener and then blocks until a signal or a failure ends the server. Each outcome is
 * passed to the phase machine through advance, which supplies the exit code. The account, folder
 * and storage checks come before the bind, so a start they refuse never opens the port.
 */
#include "daemon/serve.hpp"

#include <sys/stat.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "daemon/cli.hpp"
#include "daemon/keychain.hpp"
#include "daemon/logging.hpp"
#include "daemon/machine.hpp"
#include "daemon/phase.hpp"
#include "daemon/storage_settings.hpp"
#include "engine/config.hpp"
#include "engine/crypto.hpp"
#include "engine/log.hpp"
#include "engine/server.hpp"

namespace brantel_daemon {
namespace {

namespace fs = std::filesystem;
using brantel_engine::log::Level;
constexpr std::string_view kTarget = "brantel_daemon";

void log_info(std::string message) { brantel_engine::log::emit(Level::info, kTarget, message); }
void log_error(std::string message) { brantel_engine::log::emit(Level::error, kTarget, message); }
void log_warn(std::string message) { brantel_engine::log::emit(Level::warn, kTarget, message); }

// One folder of the share chain: created alone (not recursively) or reset to 0750.
std::optional<std::string> ensure_folder(const fs::path& p) {
    if (::mkdir(p.c_str(), 0750) == 0) {
        if (::chmod(p.c_str(), 0750) != 0) return std::string(std::strerror(errno));  // umask
        return std::nullopt;
    }
    // Only an existing path is worth a second look; any other mkdir failure, such as a missing
    // parent, is returned as its error text. An empty result means success.
    if (errno != EEXIST) return std::string(std::strerror(errno));
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string(std::strerror(errno));
    // lstat does not follow links, so a link at this path is reported as "not a folder" even when
    // it points at one.
    if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
    if (::chmod(p.c_str(), 0750) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

brantel_engine::config::Config base_config(const std::string& user, const std::string& password) {
    brantel_engine::config::Config c;
    c.upper_name = "BRANTEL";
    c.lower_name = "brantel";
    c.server_guid = {'b', 'r', 'a', 'n', 't', 'e', 'l'};
    // The configuration carries the NT hash rather than the password text, which is why serve can
    // wipe the text once this returns.
    c.users.push_back({user, brantel_engine::crypto::NtHash::from_password(password)});
    c.max_sessions = 64;
    // DFS, leasing and large MTU; multichannel is not offered since only one address is served.
    c.capabilities = 7;
    // 8u << 20 is 8388608 bytes, so transactions, reads and writes share one limit of 8 MiB.
    c.max_transact_size = c.max_read_size = c.max_write_size = 8u << 20;
    c.max_credits = 8192;
    c.signing_required = true;
    return c;
}

}  // namespace

// Sets folders to 0750 and other entries to 0640, all the way down. A folder gets its mode before
// the descent, so one its owner could not list becomes listable first. symlink_status reports a
// link as a link, so the recursion does not enter folders through links and cannot loop. Folders
// that cannot be opened and entries whose status cannot be read are skipped.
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
    // Set before anything is created, so the caller can name the folder when an error comes back.
    // Root /var/db/brantel, machine m and user u give /var/db/brantel/volumes/m/u.
    share_folder = data_root / "volumes" / machine / user;
    // Parents come first because ensure_folder makes a single level. The first failure stops the
    // chain, and the folder above data_root must already exist.
    for (const auto& p : {data_root, data_root / "volumes", data_root / "volumes" / machine, share_folder})
        if (auto err = ensure_folder(p)) return err;
    return std::nullopt;
}

std::uint8_t serve(bool require_r2) {
    const fs::path root = data_root();
    logging::install(root);
    Phase phase;

    const std::string listen = env_text("BRANTEL_LISTEN").value_or("127.0.0.1:445");
    const std::string machine = machine::machine_id();
    advance(phase, PhaseEvent::Started);

    const auto user = env_text("BRANTEL_USER");
    if (!user) {
        log_error("set BRANTEL_USER");
        // The dereference relies on advance yielding an exit code for this event in this phase.
        // Calls further down use value_or(1) and fall back to 1 instead.
        return *advance(phase, PhaseEvent::AccountMissing);
    }
    auto password = env_text("BRANTEL_PASSWORD");
    // The environment wins over the keychain. env_text treats an empty variable as unset, so an
    // empty BRANTEL_PASSWORD also leads here.
    if (!password) password = keychain::lookup(keychain::tool_path(), *user);
    if (!password) {
        log_error(keychain::missing_password_advice(*user));
        return *advance(phase, PhaseEvent::AccountMissing);
    }

    auto config = base_config(*user, *password);
    // Has to follow base_config, which hashes this text. Assigning the same length fits the
    // string's existing buffer, so the zeros overwrite the password in place.
    password->assign(password->size(), '\0');

    fs::path share_folder;
    if (auto err = make_share_folders(root, machine, *user, share_folder)) {
        log_error("cannot create " + share_folder.string() + ": " + *err);
        return *advance(phase, PhaseEvent::ShareFolderFailed);
    }
    // make_share_folders set the mode of the chain itself; this handles what earlier runs left
    // inside the share.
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

    const auto storage_settings = storage::complete_settings();
    // Missing storage settings end the start only under --require-r2; otherwise two warnings are
    // logged and serving goes on from local disk.
    if (!storage_settings) {
        if (require_r2) {
            log_error(
                "brantel: --require-r2 is set but the BRANTEL_R2_* environment is incomplete; refusing to serve a "
                "disk share that cannot guarantee durable storage");
            return advance(phase, PhaseEvent::StorageRequired).value_or(1);
        }
        log_warn(
            "brantel: WARNING: R2 backing disabled - writes are acknowledged from local disk only; your backups "
            "are NOT durable in cloud storage");
        log_warn(
            "brantel: R2 credentials not found (keychain rows brantel-r2-access/-secret, or "
            "BRANTEL_R2_ACCESS_KEY/SECRET_KEY for development)");
    }

    // Keeps the count between 2 and 4. hardware_concurrency may return 0 when the number is
    // unknown, which gives 2; 3 stays 3 and 16 becomes 4.
    const unsigned workers = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    brantel_engine::server::Runtime runtime(workers, 8);

    // The configuration is moved into the server here, so later code must not read config.
    auto bound = brantel_engine::server::Server::bind(runtime.io(), listen, std::move(config));
    if (!bound.ok()) {
        log_error("cannot listen on " + listen + ": " + bound.error().text());
        return advance(phase, PhaseEvent::ListenFailed).value_or(1);
    }
    log_info("brantel: listening on " + listen + ", machine " + machine + ", share BrantelTM for " + *user);

    // SIGINT and SIGTERM end serving; the handlers are installed as serving starts.
    auto shutdown = std::make_shared<brantel_engine::server::ShutdownSignal>();
    asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
    signals.async_wait([shutdown](const std::error_code& ec, int) {
        // Cancelling the wait after serving ends also runs this handler, with an error code; only
        // a real signal may trigger the shutdown.
        if (!ec) shutdown->trigger();
    });

    // Carries the coroutine's result to this blocked thread. The completion handler refers to the
    // promise on this stack, which stays valid because finished.get() waits for the value.
    std::promise<brantel_engine::Result<void, brantel_engine::server::IoError>> done;
    auto finished = done.get_future();
    asio::co_spawn(runtime.io(),
                   brantel_engine::server::Server::serve(std::move(*bound), shutdown, runtime.blocking()),
                   [&done](std::exception_ptr e, brantel_engine::Result<void, brantel_engine::server::IoError> r) {
                       // An exception is turned into an ordinary I/O error so that the promise is
                       // set on this path too; otherwise finished.get() would wait forever.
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

    // The phase steps run in order after the server has ended, whether by signal or by failure.
    // Only the last one's value is used, and result.ok() tells it which ending it was.
    advance(phase, PhaseEvent::Shutdown);
    advance(phase, PhaseEvent::Drained);
    if (!result.ok())
        brantel_engine::log::emit(Level::warn, kTarget, "server stopped: " + result.error().text());
    const auto code = advance(phase, PhaseEvent::Finished, result.ok()).value_or(1);
    runtime.stop();
    logging::flush();
    return code;
}

}  // namespace brantel_daemon
