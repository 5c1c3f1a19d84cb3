/*
 * Pins down how a machine gets its sixteen-digit identity: a serial number, or failing that a UUID
 * kept in a `machine-id` file, is hashed and shortened. The hashing, the reading of registry text
 * and the UUID layout are tested directly. The other tests call `machine_id_in` on a temporary
 * folder, mostly with their own serial and entropy sources, so the result depends on neither the
 * hardware nor real randomness.
 */
#include "daemon/service/machine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "engine/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace m = brantel_daemon::machine;
using brantel_test::TempDir;

// Predictable bytes A0, A1, A2 and so on; sixteen of them form the UUID
// a0a1a2a3-a4a5-46a7-a8a9-aaabacadaeaf.
bool fake_entropy(std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
    return true;
}

// With no serial to be had, `machine_id_in` has to use the file or create it.
m::Sources no_serial() {
    m::Sources s;
    s.serial = [] { return std::optional<std::string>(); };
    s.entropy = fake_entropy;
    return s;
}

TEST(MachineIdentity, HashIsTheFirstEightDigestBytes) {
    // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223...
    EXPECT_EQ(m::hash("abc"), "ba7816bf8f01cfea");
    EXPECT_EQ(m::hash("").size(), 16u);
}

TEST(MachineIdentity, SerialFromRegistryOutput) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    // An empty serial is passed over and the next row is taken. A value with bytes outside ASCII
    // gives nothing, even when it is valid UTF-8 as in the third case.
    const Case cases[] = {
        {"    |   \"IOPlatformSerialNumber\" = \"C02XK1JHJG5H\"\n", "C02XK1JHJG5H"},
        {"\"IOPlatformSerialNumber\" = \"\"\n\"IOPlatformSerialNumber\" = \"SECOND\"", "SECOND"},
        {"\"IOPlatformSerialNumber\" = \"caf\xc3\xa9\"\n", std::nullopt},
        {"\"IOPlatformSerialNumber\" = \"bad\xff\"\n", std::nullopt},
        {"IOPlatformSerialNumber", "IOPlatformSerialNumber"},  // no "=": the whole line
        {"\"IOPlatformUUID\" = \"X\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(m::serial_from_ioreg(c.text), c.want) << c.text;
}

TEST(MachineIdentity, UuidTextIsVersionFour) {
    std::array<std::uint8_t, 16> bytes{};
    // All ones and all zeros show which bits are forced: byte 6 becomes 4f or 40 (the version),
    // byte 8 becomes bf or 80 (the variant), and the other bytes pass through.
    bytes.fill(0xFF);
    auto u = m::uuid_text(bytes);
    EXPECT_EQ(u, "ffffffff-ffff-4fff-bfff-ffffffffffff");
    bytes.fill(0x00);
    EXPECT_EQ(m::uuid_text(bytes), "00000000-0000-4000-8000-000000000000");
}

TEST(MachineIdentity, SerialWinsOverTheFallbackFile) {
    TempDir dir;
    brantel_test::spit(dir / "machine-id", "11111111-1111-4111-8111-111111111111");
    // The file already holds a well-formed UUID, so an identity hashed from it would show the
    // wrong order of preference.
    m::Sources s = no_serial();
    s.serial = [] { return std::optional<std::string>("SERIAL123"); };
    EXPECT_EQ(m::machine_id_in(dir.path(), s), m::hash("SERIAL123"));
}

TEST(MachineIdentity, FallbackFileIsTrimmedAndStable) {
    TempDir dir;
    const std::string uuid = "0f1e2d3c-4b5a-4968-8776-655443322110";
    brantel_test::spit(dir / "machine-id", uuid + "\n");
    EXPECT_EQ(m::machine_id_in(dir.path(), no_serial()), m::hash(uuid));
    brantel_test::spit(dir / "machine-id", uuid);
    EXPECT_EQ(m::machine_id_in(dir.path(), no_serial()), m::hash(uuid));
}

TEST(MachineIdentity, BlankOrMissingFileGetsANewUuidStoredOnce) {
    TempDir dir;
    auto root = dir / "fresh" / "root";  // missing folders are created
    auto first = m::machine_id_in(root, no_serial());
    auto stored = brantel_test::slurp(root / "machine-id");
    EXPECT_TRUE(std::regex_match(
        stored, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << stored;
    // The first call must hash exactly the text it stored, or the identity would change at the
    // next start.
    EXPECT_EQ(first, m::hash(stored));
    // Later derivations read the file, whatever entropy would give.
    m::Sources other = no_serial();
    other.entropy = [](std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), 0x11);
        return true;
    };
    EXPECT_EQ(m::machine_id_in(root, other), first);

    // Whitespace trims to nothing and counts as no identity, so a new UUID replaces it. Filled
    // with 0x11, byte 6 becomes 41 and byte 8 becomes 91.
    brantel_test::spit(root / "machine-id", "   \n");
    auto replaced = m::machine_id_in(root, other);
    EXPECT_EQ(brantel_test::slurp(root / "machine-id"), "11111111-1111-4111-9111-111111111111");
    EXPECT_EQ(replaced, m::hash("11111111-1111-4111-9111-111111111111"));
}

TEST(MachineIdentity, WithoutEntropyTheProcessIdStandsInAndNothingIsWritten) {
    TempDir dir;
    brantel_engine::log::CaptureForTest capture;
    m::Sources s = no_serial();
    s.entropy = [](std::span<std::uint8_t>) { return false; };
    EXPECT_EQ(m::machine_id_in(dir.path(), s), m::hash(std::to_string(::getpid())));
    // With no file left behind, a later call that has entropy can still create a lasting UUID.
    EXPECT_FALSE(std::filesystem::exists(dir / "machine-id"));
    EXPECT_TRUE(capture.contains(m::kNoEntropyWarning));
}

TEST(MachineIdentity, IdentityHasSixteenLowerHexDigits) {
    TempDir dir;
    auto id = m::machine_id_in(dir.path());
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    // Holds whether the default sources find a serial or the first call stored a UUID in the
    // folder.
    EXPECT_EQ(m::machine_id_in(dir.path()), id);
}

}  // namespace
