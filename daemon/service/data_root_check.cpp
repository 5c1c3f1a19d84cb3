#include "daemon/service/data_root_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <deque>

#include "daemon/control/control_token.hpp"

namespace brantel_daemon::data_root_check {
namespace {

namespace fs = std::filesystem;

constexpr int kMostLinks = 40;

std::string mode_text(mode_t mode) {
    return fmt::format("{:04o}", mode & 07777);
}

bool others_write(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string writable(const struct stat& st) {
    return "is writable by other accounts (mode " + mode_text(st.st_mode) + ")";
}

std::optional<std::string> owner_flaw(const struct stat& st, uid_t self, bool root_allowed) {
    if (st.st_uid == self || (root_allowed && st.st_uid == 0)) return std::nullopt;
    return fmt::format("belongs to another account (uid {})", st.st_uid);
}

// Why a folder on the road (above the data root) is unsafe, or nothing.
std::optional<std::string> road_flaw(const struct stat& st, uid_t self) {
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    if (auto owner = owner_flaw(st, self, true)) return owner;
    if (!others_write(st)) return std::nullopt;
    if (!(st.st_mode & S_ISVTX)) return writable(st);
    // Sticky: others may add entries but replace only their own.
    if (self != 0) return std::nullopt;
    return writable(st) +
           "; a daemon running as root keeps its data root below folders only root can write";
}

// Why the data root or an entry in it is unsafe, or nothing. Links are not followed; a link's
// own mode says nothing.
std::optional<std::string> entry_flaw(const struct stat& st, uid_t self) {
    if (auto owner = owner_flaw(st, self, false)) return owner;
    if (!S_ISLNK(st.st_mode) && others_write(st)) return writable(st);
    return std::nullopt;
}

std::string unreadable(int e) {
    return std::string("cannot be read: ") + std::strerror(e);
}

void push_front_parts(std::deque<std::string>& todo, const fs::path& p) {
    std::deque<std::string> parts;
    for (const auto& part : p.relative_path()) {
        auto name = part.string();
        if (!name.empty() && name != ".") parts.push_back(std::move(name));
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

// Walks from "/" to the data root, following links, and checks every folder above it. Gives the
// data root's real path (nothing when it or a folder above it does not exist yet).
std::optional<Unsafe> check_road(const fs::path& root, uid_t self, std::optional<fs::path>& real) {
    std::error_code ec;
    const fs::path given = root.is_absolute() ? root : fs::absolute(root, ec);
    if (ec) return Unsafe{root, unreadable(ec.value())};
    std::deque<std::string> todo;
    push_front_parts(todo, given);

    struct stat st {};
    fs::path at = "/";
    if (::lstat("/", &st) != 0) return Unsafe{at, unreadable(errno)};
    if (todo.empty()) {
        real = at;
        return std::nullopt;
    }
    if (auto why = road_flaw(st, self)) return Unsafe{at, *why};
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        if (name == "..") {
            at = at.parent_path();  // a folder already checked on the way down
            continue;
        }
        const fs::path next = at / name;
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno == ENOENT) return std::nullopt;
            return Unsafe{next, unreadable(errno)};
        }
        if (S_ISLNK(st.st_mode)) {
            // The folder holding the link passed, so nobody else can change where it leads.
            if (++links > kMostLinks) return Unsafe{next, "leads through too many links"};
            auto target = fs::read_symlink(next, ec);
            if (ec) return Unsafe{next, unreadable(ec.value())};
            if (target.is_absolute()) at = "/";
            push_front_parts(todo, target);
            continue;
        }
        if (todo.empty()) {
            real = next;
            return std::nullopt;
        }
        if (auto why = road_flaw(st, self)) return Unsafe{next, *why};
        at = next;
    }
    real = at;
    return std::nullopt;
}

std::optional<Unsafe> check_tree(const fs::path& root, uid_t self) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return Unsafe{root, unreadable(errno)};
    }
    if (!S_ISDIR(st.st_mode)) return Unsafe{root, "is not a folder"};
    if (auto why = entry_flaw(st, self)) return Unsafe{root, *why};

    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) return Unsafe{root, unreadable(ec.value())};
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (::lstat(p.c_str(), &st) != 0) return Unsafe{p, unreadable(errno)};
        // The control token's loader judges it, and replaces one it did not write.
        if (it.depth() == 0 && p.filename() == control::kTokenFile && !S_ISDIR(st.st_mode))
            continue;
        if (auto why = entry_flaw(st, self)) return Unsafe{p, *why};
    }
    if (ec) return Unsafe{root, "cannot be read whole: " + ec.message()};
    return std::nullopt;
}

}  // namespace

std::string Unsafe::line(const fs::path& root) const {
    return "brantel: refusing to serve from " + root.string() + ": " + path.string() + " " + reason;
}

std::optional<Unsafe> check(const fs::path& root, uid_t self) {
    std::optional<fs::path> real;
    if (auto unsafe = check_road(root, self, real)) return unsafe;
    if (!real) return std::nullopt;
    return check_tree(*real, self);
}

}  // namespace brantel_daemon::data_root_check
