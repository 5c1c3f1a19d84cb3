/*
 * Finds which account owns the listening TCP socket for an address and port, and compares it with
 * the account expected for the daemon. The host text becomes raw address bytes, scan compares them
 * with each row of the kernel's socket tables and collects matching uids, and listenerOwner
 * reduces those to one answer. Doubt at each stage ends in nullopt, which listenerIsDaemon turns
 * into false.
 */
#include "app/kit/listener_owner.hpp"

#include <arpa/inet.h>
#include <pwd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace BrantelKit {

namespace {

constexpr std::string_view kListen = "0A";

std::optional<uint64_t> hexNumber(std::string_view text) {
    // Sixteen hex digits fill 64 bits exactly, so the loop cannot overflow; an empty field is
    // refused rather than read as 0.
    if (text.empty() || text.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (const char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        v = v * 16 + uint64_t(d);
    }
    return v;
}

// The kernel prints an address as its 32-bit words in host order, each as 8 hex digits.
std::optional<std::vector<uint8_t>> addressBytes(std::string_view hex) {
    // Eight digits are an IPv4 address, 32 an IPv6 one.
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t w = 0; w < hex.size(); w += 8) {
        const auto word = hexNumber(hex.substr(w, 8));
        if (!word) return std::nullopt;
        const uint32_t host = uint32_t(*word);
        uint8_t bytes[4];
        std::memcpy(bytes, &host, 4);
        out.insert(out.end(), bytes, bytes + 4);
    }
    return out;
}

bool allZero(const std::vector<uint8_t>& b) {
    for (const auto x : b)
        if (x != 0) return false;
    return true;
}

// Scans one table for listeners on `port` whose address is `want` or the wildcard; appends their
// uids. False when the table cannot be read.
bool scan(const char* table, const std::vector<uint8_t>& want, int64_t port,
          std::vector<uid_t>& owners) {
    std::ifstream in(table);
    if (!in) return false;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // Columns are split on white space and the uid is the eighth. The two queue sizes share
        // one column, as do the timer's two parts, so each pair is read as one string.
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        if (state != kListen) continue;
        const size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        // The port is in hex too, but as a plain number with no byte swapping: 1F90 is 8080.
        const auto localPort = hexNumber(std::string_view(local).substr(colon + 1));
        const auto address = addressBytes(std::string_view(local).substr(0, colon));
        if (!localPort || !address || int64_t(*localPort) != port) continue;
        // An IPv6 listener on "::" takes IPv4 connections too; one on "::ffff:a.b.c.d" takes
        // a.b.c.d.
        bool matches = allZero(*address) || *address == want;
        // Only an IPv4 request compares against mapped addresses: the first 12 bytes must be the
        // fixed prefix and the last 4 the wanted address.
        if (!matches && address->size() == 16 && want.size() == 4) {
            static constexpr std::array<uint8_t, 12> mapped{0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xff, 0xff};
            matches = std::equal(mapped.begin(), mapped.end(), address->begin()) &&
                      std::equal(want.begin(), want.end(), address->begin() + 12);
        }
        if (!matches) continue;
        char* end = nullptr;
        const unsigned long owner = std::strtoul(uid.c_str(), &end, 10);
        // The whole field must be a number; otherwise the row is skipped, since a partial parse
        // could name the wrong account.
        if (end == uid.c_str() || *end != '\0') continue;
        owners.push_back(uid_t(owner));
    }
    return true;
}

}  // namespace

std::optional<uid_t> listenerOwner(const std::string& host, int64_t port) {
    if (port < 1 || port > 65535) return std::nullopt;
    std::vector<uint8_t> want;
    in_addr v4{};
    in6_addr v6{};
    // inet_pton accepts numeric addresses only, so a name such as "localhost" ends in nullopt
    // without a lookup. The length of want, 4 or 16 bytes, tells scan which family was asked for.
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        want.assign(reinterpret_cast<uint8_t*>(&v4), reinterpret_cast<uint8_t*>(&v4) + 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        want.assign(v6.s6_addr, v6.s6_addr + 16);
    } else {
        return std::nullopt;
    }
    std::vector<uid_t> owners;
    // Both tables are scanned whatever the family of the host, because an IPv4 address can be
    // served by a socket listed in the IPv6 table. One unreadable table is tolerated as long as
    // the other was read.
    const bool four = scan("/proc/net/tcp", want, port, owners);
    const bool six = scan("/proc/net/tcp6", want, port, owners);
    if ((!four && !six) || owners.empty()) return std::nullopt;
    for (const uid_t o : owners)
        if (o != owners.front()) return std::nullopt;
    return owners.front();
}

std::optional<uid_t> daemonAccount() {
    const char* setting = std::getenv("BRANTEL_DAEMON_ACCOUNT");
    if (!setting || !*setting) return uid_t(0);
    const std::string text(setting);
    // At most nine digits keeps stoul from throwing and fits a 32-bit uid. A longer run of digits
    // is looked up as a user name instead.
    if (text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 9)
        return uid_t(std::stoul(text));
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    // getpwnam_r returns 0 even when no such user exists and signals that through a null result,
    // so both are tested.
    if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

bool listenerIsDaemon(const std::string& host, int64_t port) {
    const auto want = daemonAccount();
    const auto owner = listenerOwner(host, port);
    // Both values must be present: two empty optionals would compare equal, so comparing them
    // directly would accept an unknown account with an unknown owner.
    return want && owner && *want == *owner;
}

}  // namespace BrantelKit
