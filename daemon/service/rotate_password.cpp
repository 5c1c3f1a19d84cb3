/*
 * Replaces the SMB password in up to two keychain rows and words the outcome for the control route
 * and the command line. rotate_smb_password does the work in a fixed order: find the rows, read
 * the old password if it may be needed again, draw random bytes, then write. Everything that can
 * fail without touching the keychain comes before the first write. The two entry points at the end
 * differ in how they choose the account and report the result.
 */
#include "daemon/service/rotate_password.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <ostream>

#include "daemon/service/cli.hpp"
#include "daemon/service/env.hpp"
#include "daemon/service/keychain.hpp"
#include "base/wire.hpp"

namespace brantel_daemon::control {
namespace {

using brantel_engine::Err;

// Returns 32 bytes or nothing: a short read never passes as a full one, so no password is built
// from the zeros the array starts with.
std::optional<std::array<std::uint8_t, 32>> read_random(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::array<std::uint8_t, 32> bytes{};
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        // A signal can interrupt the read before any byte arrives; that is no failure, so the read
        // is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != bytes.size()) return std::nullopt;
    return bytes;
}

// Where a row lives: the default search list (no keychain argument) or the System keychain.
template <class Probe>
std::optional<std::optional<std::string>> locate(Probe probe) {
    // The outer optional says whether the row was found, the inner one which keychain to name. A
    // hit here is therefore a present value with nothing inside, unlike the plain nullopt at the
    // end. If both places have the row, this one wins.
    if (probe(std::nullopt)) return std::optional<std::string>{};
    std::optional<std::string> system(std::string(keychain::kSystemKeychain));
    if (probe(system)) return system;
    return std::nullopt;
}

}  // namespace

// The return after the switch serves a kind outside the enumeration, which is answered like
// WriteFailed; the three functions below do the same.
int RotationError::http_status() const {
    switch (kind) {
        case Kind::NoRow:
            return 404;
        case Kind::Entropy:
            return 503;
        case Kind::WriteFailed:
            return 500;
    }
    return 500;
}

std::string_view RotationError::code() const {
    switch (kind) {
        case Kind::NoRow:
            return "no_row";
        case Kind::Entropy:
            return "entropy";
        case Kind::WriteFailed:
            return "rotate_failed";
    }
    return "rotate_failed";
}

std::string RotationError::route_detail() const {
    switch (kind) {
        case Kind::NoRow:
            return "no SMB password row to rotate; install first";
        case Kind::Entropy:
            return "cannot read /dev/urandom";
        case Kind::WriteFailed:
            return detail;
    }
    return detail;
}

std::string RotationError::cli_text() const {
    switch (kind) {
        case Kind::NoRow:
            return "no SMB password row to rotate; install first";
        case Kind::Entropy:
            return "rotation failed: cannot read 32 bytes from /dev/urandom";
        case Kind::WriteFailed:
            return "rotation failed: " + detail;
    }
    return "rotation failed: " + detail;
}

brantel_engine::Result<void, RotationError> rotate_smb_password(const RotationSettings& s) {
    auto generic_at = locate([&](const std::optional<std::string>& kc) {
        return keychain::has_row(s.tool, s.account, kc);
    });
    // The generic row is required, and rotation never creates a first one; the internet row is
    // optional.
    if (!generic_at) return Err{RotationError{RotationError::Kind::NoRow, {}}};
    auto internet_at = locate([&](const std::optional<std::string>& kc) {
        return keychain::has_internet_row(s.tool, s.account, kc);
    });

    // The current password, to undo the first write should the second one fail.
    std::optional<std::string> previous;
    // Without an internet row there is no second write that could fail, so the old password is not
    // read. With one, an unreadable old password stops the rotation here, while both rows are
    // still unchanged.
    if (internet_at) {
        previous = keychain::find_generic_password(s.tool, s.account, *generic_at);
        if (!previous)
            return Err{RotationError{RotationError::Kind::WriteFailed,
                                     "cannot read the current SMB password row"}};
    }

    auto bytes = read_random(s.urandom);
    if (!bytes) return Err{RotationError{RotationError::Kind::Entropy, {}}};
    // Hexadecimal turns the 32 bytes into 64 plain characters.
    std::string password =
        brantel_engine::wire::to_hex(brantel_engine::wire::ByteView(bytes->data(), bytes->size()));

    // The write names the keychain where the row was found, so that row is updated rather than
    // another one added elsewhere.
    auto written = keychain::add_or_update_generic_password(s.tool, s.account, keychain::kService,
                                                            password, *generic_at);
    if (!written) return Err{RotationError{RotationError::Kind::WriteFailed, written.error().text}};
    if (!internet_at) return {};

    auto client = keychain::add_or_update_internet_password(
        s.tool, s.account, keychain::kInternetServer, keychain::kInternetProtocol, password,
        *internet_at);
    if (client) return {};
    std::string detail = client.error().text;
    // Puts the old password back in the generic row. previous is set here, because this point is
    // reached only when internet_at is. The rotation is reported as failed even when the undo
    // succeeds, and a failed undo adds its own text to the first error.
    auto undone = keychain::add_or_update_generic_password(s.tool, s.account, keychain::kService,
                                                           *previous, *generic_at);
    if (!undone) detail += "; the SMB password row could not be restored: " + undone.error().text;
    return Err{RotationError{RotationError::Kind::WriteFailed, detail}};
}

std::string route_account() {
    return env_text_allow_empty("BRANTEL_USER").value_or(std::string(kDefaultAccount));
}

std::string cli_account() {
    return env_text("BRANTEL_USER").value_or(std::string(kDefaultAccount));
}

int run_rotate_password(std::ostream& out, std::ostream& err) {
    auto r = rotate_smb_password({keychain::tool_path(), cli_account(), std::string(kUrandom)});
    if (!r) {
        err << r.error().cli_text() << "\n";
        return 1;
    }
    out << kRotatedMessage << "\n";
    return 0;
}

brantel_engine::Result<std::string, RotationError> rotate_smb_password_blocking() {
    // A failure leaves through TRY as the RotationError itself, so the caller can still ask it for
    // the status and code.
    TRY(rotate_smb_password({keychain::tool_path(), route_account(), std::string(kUrandom)}));
    return std::string(kRotatedBody);
}

}  // namespace brantel_daemon::control
