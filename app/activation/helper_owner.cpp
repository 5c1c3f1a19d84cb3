/*
 * Decides whose calls the helper serves, keeps the owner's user id in a small file, and turns a
 * pkcheck run into an answer. The pure rules in HelperOwnership take an owner that was read
 * beforehand, so they touch no file themselves. Both ways of writing the record, claim and record,
 * give it the mode and ownership that read later insists on, and claim ends by reading back what
 * is in place. The pkcheck side keeps building arguments and judging the outcome apart from the
 * run.
 */
#include "app/activation/helper_owner.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "base/durable_file.hpp"

namespace BrantelActivation {

using brantel_engine::Err;
namespace fs = std::filesystem;

namespace HelperOwnership {

// Root is settled before the owner is looked at, so it is served even with no record. With owner
// 1000, caller 1000 is served and 1001 must ask; with no owner, both must ask.
Standing judge(uint32_t caller, std::optional<uint32_t> owner) {
    if (caller == 0) return Standing::served;
    return owner && *owner == caller ? Standing::served : Standing::asksAuthority;
}

// `known` keeps a record that could not be read from passing for one that names nobody.
bool claimsOnSuccess(uint32_t caller, bool known, std::optional<uint32_t> owner, HelperCall call) {
    return caller != 0 && known && !owner && call == HelperCall::activate;
}

// Excludes release alone, so a value added to HelperCall may prompt unless it is excluded here
// too.
bool mayPrompt(HelperCall call) {
    return call != HelperCall::release;
}

}  // namespace HelperOwnership

std::string OwnerRecord::text(uint32_t uid) {
    return std::to_string(uid) + "\n";
}

// Drops a single line feed, then demands that digits fill the rest: "1000\n" gives 1000, while
// "1000\n\n", "-1" and an empty text give none. Ten characters fit the largest uint32_t,
// 4294967295; 4294967296 passes the length test but from_chars reports it out of range.
std::optional<uint32_t> OwnerRecord::parse(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return uid;
}

brantel_engine::Result<std::optional<uint32_t>, std::string> OwnerRecord::read() const {
    auto fail = [&](const std::string& why) { return Err{path_ + ": " + why}; };
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a FIFO
    // of this name from hanging the open before the file type is checked.
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only a missing file means no owner; every other failure, an empty file included, is an
        // error.
        if (errno == ENOENT) return std::optional<uint32_t>{};
        return fail(std::strerror(errno));
    }
    struct stat st {};
    char buf[32];
    ssize_t n = -1;
    std::string why;
    // Checks the opened descriptor rather than the path, so the file judged is the one read.
    if (::fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
        why = "not a file of root's alone";
    else if ((n = ::read(fd, buf, sizeof buf)) < 0)
        why = std::strerror(errno);
    ::close(fd);
    if (!why.empty()) return fail(why);
    // A longer file is cut at 32 bytes, which still exceeds parse's limit of ten and is refused.
    auto uid = parse(std::string_view(buf, static_cast<size_t>(n)));
    if (!uid) return fail("does not name a user");
    return std::optional<uint32_t>{*uid};
}

brantel_engine::Result<uint32_t, std::string> OwnerRecord::claim(uint32_t uid) const {
    const fs::path target(path_);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // Written whole under a name of its own, then linked into place: link() does not replace,
    // so of two claims at once exactly one lands.
    // The staged name is this claim's alone, also beside another claim of the same account.
    static std::atomic<uint64_t> claims{0};
    // Process id and counter make the name: the first two claims of process 812 end in
    // ".claim-812-0" and ".claim-812-1". It sits in the target's folder because a hard link cannot
    // cross file systems.
    const fs::path staged =
        target.parent_path() / (target.filename().string() + ".claim-" + std::to_string(::getpid()) +
                                "-" + std::to_string(claims.fetch_add(1)));
    namespace df = brantel_platform::durable_file;
    df::WriteOptions options;
    options.mode = 0644;
    options.owner = df::Owner{0, 0};
    if (auto written = df::write(staged, text(uid), options); !written.ok())
        return Err{staged.string() + ": " + written.error().text()};
    const int linked = ::link(staged.c_str(), target.c_str());
    // Saved at once, since the removal below may change errno.
    const int linkErrno = errno;
    fs::remove(staged, ec);
    // EEXIST means another record was there first, which is no failure: the read below returns
    // that owner, so a caller must compare the result with its own uid.
    if (linked != 0 && linkErrno != EEXIST) return Err{path_ + ": " + std::strerror(linkErrno)};
    auto owner = read();
    if (!owner.ok()) return Err{owner.error()};
    if (!*owner) return Err{path_ + ": the claim did not land"};
    return **owner;
}

brantel_engine::Result<void, std::string> OwnerRecord::record(uint32_t uid) const {
    namespace df = brantel_platform::durable_file;
    std::error_code ec;
    fs::create_directories(fs::path(path_).parent_path(), ec);
    df::WriteOptions options;
    options.mode = 0644;
    options.owner = df::Owner{0, 0};
    if (auto written = df::write(path_, text(uid), options); !written.ok())
        return Err{path_ + ": " + written.error().text()};
    return {};
}

bool OwnerRecord::clear() const {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so clearing twice still gives true.
    fs::remove(path_, ec);
    return !ec;
}

std::string accountNameOrNumber(uint32_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // A failed lookup, an unknown uid and an empty name all fall through to the number.
    if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found && *found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

namespace Authority {

// The process argument joins the three values with commas, as in "4321,98765,1000" for pid, start
// time and uid.
std::vector<std::string> pkcheckArguments(const Subject& subject, bool prompt) {
    std::vector<std::string> args{"--action-id", std::string(kAction), "--process",
                                  std::to_string(subject.pid) + "," +
                                      std::to_string(subject.startTime) + "," +
                                      std::to_string(subject.uid)};
    if (prompt) args.emplace_back("--allow-user-interaction");
    return args;
}

Answer answerOf(const RunOutcome& ran) {
    // A timed-out run is sorted out first, so its status is not taken for pkcheck's verdict.
    if (!ran.ok() || ran->timedOut) return Answer::unavailable;
    switch (ran->status) {
        case 0:
            return Answer::authorized;
        case 1:
        case 2:
        case 3:
            return Answer::refused;
        default:
            return Answer::unavailable;
    }
}

// `prompt` picks both the argument and the time limit, so the two stay in step.
Answer ask(CommandRunner& runner, const std::string& pkcheck, const Subject& subject, bool prompt) {
    return answerOf(runner.run(
        CommandSpec{pkcheck, pkcheckArguments(subject, prompt)},
        prompt ? HostToolTimeouts::authorizationPrompt : HostToolTimeouts::authorization));
}

// Splices in kAction, the same id pkcheck is asked about, so the installed policy and the question
// cannot drift apart.
std::string policy() {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <vendor>Brantel</vendor>
  <action id=")" +
           std::string(kAction) + R"(">
    <description>Manage Brantel's setup of another account</description>
    <message>Authentication is required to manage the Brantel setup that belongs to another account</message>
    <defaults>
      <allow_any>auth_admin</allow_any>
      <allow_inactive>auth_admin</allow_inactive>
      <allow_active>auth_admin_keep</allow_active>
    </defaults>
  </action>
</policyconfig>
)";
}

}  // namespace Authority

}  // namespace BrantelActivation
