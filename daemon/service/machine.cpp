/*
 * Derives a short, stable identity for this machine, as a hash in hex. machine_id_in tries its
 * sources in a fixed order: the platform's serial number, the identity file in the given folder,
 * then a new random UUID that it saves there for later runs. If there is no entropy either, it
 * falls back to the process id. Sources holds the serial and entropy functions, so a caller can
 * replace them.
 */
#include "daemon/service/machine.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/service/cli.hpp"
#include "base/digest.hpp"
#include "engine/log.hpp"
#include "base/durable_file.hpp"
#include "platform/serial_number.hpp"

namespace brantel_daemon::machine {
namespace {

constexpr std::string_view kTarget = "brantel_daemon::machine";
constexpr std::string_view kBlank = " \t\r\n\v\f";

// The result is a view into `s`, which must outlive it.
std::string_view trim(std::string_view s) {
    auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(kBlank);
    return s.substr(first, last - first + 1);
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from `done` until the span is full. On false the span may be partly filled and must not be used.
bool system_entropy(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string hash(std::string_view bytes) {
    auto digest = brantel_engine::crypto::sha256({brantel_engine::wire::ByteView(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())});
    // The first 8 of the digest's 32 bytes, so 16 hex digits. Changing the length or the input
    // changes the identity of every machine.
    return brantel_engine::wire::to_hex(brantel_engine::wire::ByteView(digest.data(), 8));
}

// Takes the text after the last equals sign of a line naming the key: `"IOPlatformSerialNumber" =
// "ABC123"` gives ABC123. A line whose value is empty or not ASCII is passed over and the search
// goes on.
std::optional<std::string> serial_from_ioreg(std::string_view text) {
    constexpr std::string_view kKey = "IOPlatformSerialNumber";
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.find(kKey) == std::string_view::npos) continue;
        auto eq = line.rfind('=');
        std::string_view value = trim(eq == std::string_view::npos ? line : line.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        bool ascii = true;
        for (unsigned char c : value) ascii = ascii && c < 0x80;
        // An invalid UTF-8 sequence decodes to U+FFFD, which is not ASCII either: the same skip.
        if (!value.empty() && ascii) return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> platform_serial() {
    return brantel_platform::serial_number::read();
}

std::string uuid_text(std::span<const std::uint8_t, 16> bytes) {
    std::uint8_t b[16];
    std::copy(bytes.begin(), bytes.end(), b);
    // Marks the UUID as version 4 and, in byte 8, as the standard variant: 0xAB becomes 0x4B and
    // 0xFF becomes 0xBF. Byte 6 is hex digits 12 and 13, so the third group starts with 4.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string hex = brantel_engine::wire::to_hex(brantel_engine::wire::ByteView(b, 16));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

Sources system_sources() {
    Sources s;
    s.serial = platform_serial;
    s.entropy = system_entropy;
    return s;
}

std::string machine_id_in(const std::filesystem::path& folder, const Sources& sources) {
    // A serial number wins over the file, which is then neither read nor written.
    if (sources.serial) {
        if (auto serial = sources.serial()) return hash(*serial);
    }
    auto file = folder / kMachineIdFile;
    if (auto text = brantel_platform::durable_file::read_no_follow(file)) {
        auto t = trim(*text);
        // A file holding only blanks counts as absent and is replaced below.
        if (!t.empty()) return hash(t);
    }
    std::uint8_t bytes[16];
    if (!sources.entropy || !sources.entropy(bytes)) {
        brantel_engine::log::emit(brantel_engine::log::Level::warn, kTarget, kNoEntropyWarning);
        // Nothing is saved here, so this identity lasts for the process and a later run can still
        // create a lasting one.
        return hash(std::to_string(::getpid()));
    }
    auto uuid = uuid_text(std::span<const std::uint8_t, 16>(bytes));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Written whole and synced: losing it in a crash would give this machine a new identity and
    // so a new, empty share folder. A failure leaves the identity good for this run only.
    (void)brantel_platform::durable_file::write(file, uuid, {.mode = 0644, .owner = std::nullopt});
    // Hashes the same text that was saved, so the next run, reading it back and trimming it,
    // arrives at the same identity.
    return hash(uuid);
}

std::string machine_id_in(const std::filesystem::path& folder) {
    return machine_id_in(folder, system_sources());
}

std::string machine_id() {
    return machine_id_in(data_root());
}

}  // namespace brantel_daemon::machine
