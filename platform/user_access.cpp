/*
 * Resolves account names to ids and edits a folder's POSIX access list through its raw extended
 * attribute. A grant opens the folder once, reads and decodes the list, changes the entries in
 * memory, then encodes and writes the whole list back through the same descriptor, so a rename of
 * the path midway cannot redirect the write. The permission query shares the reading half of that
 * path. No state is kept between calls.
 */
#include "platform/user_access.hpp"

#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/wire.hpp"

namespace brantel_platform::user_access {
namespace {

using brantel_engine::Err;

constexpr const char* kAclXattr = "system.posix_acl_access";
// Fills the id field of entries that name nobody (owner, group, mask, other); lookup refuses it as
// a uid for the same reason.
constexpr std::uint32_t kUndefinedId = 0xFFFFFFFFu;

struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

// The kernel's access-list format: a version word, then (tag, permissions, id) entries, all
// little-endian, sorted by tag and then id.
std::vector<Entry> decode(const std::vector<std::uint8_t>& raw) {
    std::vector<Entry> entries;
    using brantel_engine::wire::load_u16;
    using brantel_engine::wire::load_u32;
    // A short buffer or another version gives an empty list, which grant_search handles like a
    // missing one.
    if (raw.size() < 4 || load_u32(raw.data()) != POSIX_ACL_XATTR_VERSION) return {};
    // Trailing bytes that do not fill an entry are ignored: 28 bytes hold the version and exactly
    // three entries.
    for (std::size_t at = 4; at + 8 <= raw.size(); at += 8) {
        const std::uint8_t* p = raw.data() + at;
        entries.push_back(Entry{load_u16(p), load_u16(p + 2), load_u32(p + 4)});
    }
    return entries;
}

std::vector<std::uint8_t> encode(std::vector<Entry> entries) {
    // grant_search appends its new entries at the end, and the kernel refuses a list that is out
    // of order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
    });
    brantel_engine::wire::Writer w;
    w.u32(POSIX_ACL_XATTR_VERSION);
    for (const auto& e : entries) {
        w.u16(e.tag);
        w.u16(e.perm);
        w.u32(e.id);
    }
    return w.take();
}

std::optional<std::vector<std::uint8_t>> read_acl(int fd) {
    std::vector<std::uint8_t> buf(1024);
    ssize_t n = ::fgetxattr(fd, kAclXattr, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

}  // namespace

std::optional<Account> lookup(std::string_view name) {
    if (name.empty()) return std::nullopt;
    std::string n(name);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // The name is tried first, so an account whose name is all digits wins over the uid of that
    // number.
    if (::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found)
        return Account{found->pw_uid, found->pw_gid};
    // A decimal uid stands for itself, as `id -u 501` accepts it.
    std::string_view digits = name;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t uid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    // Rejects a lone "+", trailing text such as "501x", and numbers that overflow 32 bits.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        uid == kUndefinedId)
        return std::nullopt;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
        return Account{found->pw_uid, found->pw_gid};
    // A uid without a passwd entry is still accepted, with its own number as the group: 501 gives
    // {501, 501}.
    return Account{uid, static_cast<gid_t>(uid)};
}

std::string AccessError::text() const {
    return std::strerror(os_error);
}

brantel_engine::Result<void, AccessError> grant_search(const std::filesystem::path& folder,
                                                       uid_t uid) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Err{AccessError{errno}};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return Err{AccessError{e}};
    }
    std::vector<Entry> entries;
    if (auto raw = read_acl(fd)) entries = decode(*raw);
    if (entries.empty()) {
        // No list yet: start from the mode bits, which the list then mirrors.
        entries = {{ACL_USER_OBJ, static_cast<std::uint16_t>((st.st_mode >> 6) & 7), kUndefinedId},
                   {ACL_GROUP_OBJ, static_cast<std::uint16_t>((st.st_mode >> 3) & 7), kUndefinedId},
                   {ACL_OTHER, static_cast<std::uint16_t>(st.st_mode & 7), kUndefinedId}};
    }
    bool have_user = false;
    bool have_mask = false;
    std::uint16_t group_perm = 0;
    for (auto& e : entries) {
        if (e.tag == ACL_USER && e.id == uid) {
            // Adding the bit keeps whatever the user already had: 4 becomes 5.
            e.perm |= ACL_EXECUTE;
            have_user = true;
        }
        if (e.tag == ACL_GROUP_OBJ) group_perm = e.perm;
    }
    if (!have_user) entries.push_back({ACL_USER, ACL_EXECUTE, static_cast<std::uint32_t>(uid)});
    for (auto& e : entries) {
        if (e.tag == ACL_MASK) {
            // The mask caps named entries, so with a mask of 4 the user's execute bit would have
            // no effect.
            e.perm |= ACL_EXECUTE;
            have_mask = true;
        }
    }
    // A list with named entries needs a mask; the group's own bits set it, so the group gains
    // nothing from the grant.
    if (!have_mask)
        entries.push_back(
            {ACL_MASK, static_cast<std::uint16_t>(group_perm | ACL_EXECUTE), kUndefinedId});
    // For example, mode 0740 without a list becomes owner 7, named user 1, group 4, mask 5, other
    // 0; the group's effective rights stay 4 & 5 = 4.
    auto raw = encode(std::move(entries));
    int rc = ::fsetxattr(fd, kAclXattr, raw.data(), raw.size(), 0);
    int e = errno;
    ::close(fd);
    if (rc != 0) return Err{AccessError{e}};
    return {};
}

std::optional<unsigned> named_user_permissions(const std::filesystem::path& folder, uid_t uid) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto raw = read_acl(fd);
    ::close(fd);
    if (!raw) return std::nullopt;
    // The entry's own bits are returned without applying the mask, so effective rights can be
    // narrower.
    for (const auto& e : decode(*raw))
        if (e.tag == ACL_USER && e.id == uid) return e.perm;
    return std::nullopt;
}

}  // namespace brantel_platform::user_access
