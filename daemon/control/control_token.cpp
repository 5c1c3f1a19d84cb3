/*
 * Finds or makes the control token and hands its file to the desktop user. load_or_create_token
 * first asks foreign_token whether the file may be used; its text is reused if it passes and is
 * not blank, otherwise a new random token is written. Both ways end in share_control_token, which
 * sets mode and owner again and returns no result, so trouble there does not hold the token back.
 * TokenCache keeps the first result it stores, so later calls do not go back to the file.
 */
#include "daemon/control/control_token.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "daemon/service/cli.hpp"
#include "daemon/service/env.hpp"
#include "engine/log.hpp"
#include "base/wire.hpp"
#include "base/durable_file.hpp"
#include "platform/user_access.hpp"

namespace brantel_daemon::control {
namespace {

namespace log = brantel_engine::log;
namespace ua = brantel_platform::user_access;
constexpr std::string_view kTarget = "brantel_daemon::control";

std::string_view trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r\n\v\f";
    auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    // For " ab\n" first is 1 and the last kept index is 2, so the length is 2 - 1 + 1 = 2.
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

std::optional<std::string> new_token() {
    std::uint8_t bytes[16];
    std::size_t done = 0;
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from done
    // until all 16 are filled. They become 32 hex digits.
    while (done < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    return brantel_engine::wire::to_hex(brantel_engine::wire::ByteView(bytes, sizeof bytes));
}

}  // namespace

std::optional<std::string> desktop_user() {
    return env_text(kDesktopUserVariable);
}

void share_control_token(const std::filesystem::path& path,
                         const std::optional<std::string>& user) {
    // O_NOFOLLOW refuses a link at the path, and O_NONBLOCK keeps the open from hanging on a FIFO.
    // The later calls use the descriptor, so they act on the very file that was checked.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    (void)::fchmod(fd, 0600);
    std::optional<ua::Account> account;
    if (user) account = ua::lookup(*user);
    if (!account) {
        // Whoever held the file before loses it: the token is root's alone until a user resolves.
        (void)::fchown(fd, 0, static_cast<gid_t>(-1));
        ::close(fd);
        if (user)
            log::emit(log::Level::warn, kTarget,
                      "brantel: cannot resolve uid for " + *user + "; " + path.string() +
                          " stays root-only");
        else
            log::emit(log::Level::warn, kTarget,
                      std::string("brantel: ") + kDesktopUserVariable + " is not set; " +
                          path.string() + " stays root-only");
        return;
    }
    (void)::fchown(fd, account->uid, static_cast<gid_t>(-1));
    ::close(fd);
    // Root can pass through the folder without an entry in its access list.
    if (account->uid == 0) return;
    auto folder = path.parent_path();
    // A bare file name has an empty parent path; "." then stands for the current directory.
    auto granted = ua::grant_search(folder.empty() ? "." : folder, account->uid);
    if (!granted)
        log::emit(log::Level::warn, kTarget,
                  "brantel: cannot let " + *user + " reach " + path.string() + ": " +
                      granted.error().text());
}

std::optional<std::string> foreign_token(const std::filesystem::path& path,
                                         const std::optional<std::string>& user) {
    struct stat st {};
    // lstat looks at the path itself, so a link is seen as a link and not as its target.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return "it is a link";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    // A second hard link would be another path to the same content.
    if (st.st_nlink != 1) return "it has other names";
    // The mask includes the setuid, setgid and sticky bits, so 04600 is refused as well as 0640,
    // which reads "its mode is 0640".
    if ((st.st_mode & 07777) != 0600) return fmt::format("its mode is {:04o}", st.st_mode & 07777);
    if (st.st_uid == ::geteuid()) return std::nullopt;
    // After an earlier share_control_token the file belongs to the desktop user, so that owner
    // counts as the daemon's own work too.
    if (user)
        if (auto account = ua::lookup(*user); account && account->uid == st.st_uid)
            return std::nullopt;
    return fmt::format("it belongs to uid {}", st.st_uid);
}

std::optional<std::string> load_or_create_token(const std::filesystem::path& data_root,
                                                const std::optional<std::string>& user) {
    auto path = data_root / kTokenFile;
    if (auto foreign = foreign_token(path, user)) {
        // Whoever put it there may know its value: it is replaced, never read.
        log::emit(log::Level::warn, kTarget,
                  "brantel: replacing " + path.string() + ", which this daemon did not write (" +
                      *foreign + ")");
        std::error_code ignored;
        // A directory at the path has to go before a file can take its name. symlink_status does
        // not follow links, so a link to a directory is not treated as one.
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored)))
            std::filesystem::remove_all(path, ignored);
    } else if (auto text = brantel_platform::durable_file::read_no_follow(path)) {
        auto t = trim(*text);
        // A blank file passes foreign_token but holds no token; it falls through and is
        // overwritten with a new one.
        if (!t.empty()) {
            std::string token(t);
            share_control_token(path, user);
            return token;
        }
    }
    auto token = new_token();
    if (!token) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(data_root, ec);
    // Root's until share_control_token hands it over: the token is never readable by anyone
    // else, even for a moment.
    auto written =
        brantel_platform::durable_file::write(path, *token, {.mode = 0600, .owner = std::nullopt});
    // A token that was not stored is not returned, as nobody could read it from the file.
    if (!written) return std::nullopt;
    share_control_token(path, user);
    return token;
}

std::optional<std::string> TokenCache::get(const std::filesystem::path& data_root,
                                           const std::optional<std::string>& user) {
    {
        std::lock_guard lock(mu_);
        // set_ is tested and not token_, because an empty token_ may be the settled result; a
        // failed load is not tried again.
        if (set_) return token_;
    }
    auto token = load_or_create_token(data_root, user);
    std::lock_guard lock(mu_);
    if (!set_) {
        set_ = true;
        token_ = std::move(token);
    }
    return token_;
}

}  // namespace brantel_daemon::control
