// Sign-in records and random names.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>

#include <unistd.h>

#include "app/connect/entropy.hpp"
#include "app/connect/records.hpp"
#include "app/connect/tests/shell_command.hpp"

namespace ConnectKit {
namespace {

using namespace std::chrono_literals;

// Any command that yields no value becomes an empty string, so a comparison with real output fails
// as an ordinary mismatch.
std::string commandOutput(const std::string& command) {
    return test::shellCommand(command).value_or("");
}

// The padding sign is outside this alphabet, so padded Base64 is rejected here as well. An empty
// string passes, which is why callers check the length separately.
bool base64URLAlphabet(const std::string& s) {
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

TEST(OAuthGrant, NeedsRenewal) {
    const Date now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h;
    struct Case {
        const char* name;
        std::optional<Date> expiresAt;
        bool expected;
    };
    // The window is strict: with exactly 86400 s left the grant is not yet due, with 86399 s it
    // is. A grant without an expiry is never due by this test, since there is nothing to compare
    // with the clock.
    const std::vector<Case> cases = {
        {"exactly a day ahead", now + 86400s, false},
        {"a second short of a day", now + 86399s, true},
        {"an hour past", now - 1h, true},
        {"no expiry", std::nullopt, false},
    };
    for (const auto& c : cases) {
        OAuthGrant g{"a", "r", c.expiresAt, "", ""};
        EXPECT_EQ(g.needsRenewal(now), c.expected) << c.name;
    }
}

TEST(OAuthGrant, RotationAndKeyedForm) {
    const OAuthGrant a{"at", "rt-1", std::nullopt, "read write", "u-1"};
    OAuthGrant b = a;
    EXPECT_FALSE(b.rotatedRefreshToken(a));
    b.refreshToken = "rt-2";
    EXPECT_TRUE(b.rotatedRefreshToken(a));

    const auto plain = a.toJson();
    EXPECT_FALSE(plain.contains("expiresAt"));
    // Comparing the whole dump pins the key order as well as the values. The order is not
    // alphabetical (refreshToken comes before grantedScopes), so keys must keep the order in which
    // they are written.
    EXPECT_EQ(
        plain.dump(),
        R"({"accessToken":"at","refreshToken":"rt-1","grantedScopes":"read write","providerUserID":"u-1"})");
    EXPECT_EQ(OAuthGrant::fromJson(BrantelKit::Json::parse(plain.dump())).value(), a);

    OAuthGrant dated = a;
    // A quarter of a second has an exact binary form, so the value can be compared for equality
    // after a trip through text.
    dated.expiresAt = Date(std::chrono::duration<double>(1751362200.25));
    EXPECT_EQ(dated.toJson()["expiresAt"], 1751362200.25);
    EXPECT_EQ(OAuthGrant::fromJson(BrantelKit::Json::parse(dated.toJson().dump())).value(), dated);

    // An expiry that is present but null reads the same as an absent one. A missing
    // providerUserID, by contrast, makes the whole parse fail.
    auto nullExpiry = BrantelKit::Json::parse(plain.dump());
    nullExpiry["expiresAt"] = nullptr;
    EXPECT_EQ(OAuthGrant::fromJson(nullExpiry).value(), a);
    auto missing = BrantelKit::Json::parse(plain.dump());
    missing.erase("providerUserID");
    EXPECT_FALSE(OAuthGrant::fromJson(missing).ok());
}

TEST(OAuthGrant, DebugFormHidesTokens) {
    const OAuthGrant g{"access-secret", "refresh-secret", std::nullopt, "s", "u"};
    // Both tokens contain the word "secret", so one search covers the access token and the refresh
    // token.
    const std::string shown = testing::PrintToString(g);
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    EXPECT_EQ(testing::PrintToString(S3Credentials{"AK", "very-secret"}).find("very-secret"),
              std::string::npos);
}

TEST(PKCE, FreshTriple) {
    const PKCE p = PKCE::make().value();
    // Unpadded Base64 carries 6 bits per character: 86 characters hold 64 bytes, 43 hold the 32
    // bytes of a SHA-256 digest, and 32 hold 24 bytes.
    EXPECT_EQ(p.verifier.size(), 86u);
    EXPECT_EQ(p.challenge.size(), 43u);
    EXPECT_EQ(p.state.size(), 32u);
    for (const std::string* s : {&p.verifier, &p.challenge, &p.state}) {
        EXPECT_TRUE(base64URLAlphabet(*s)) << *s;
        EXPECT_EQ(s->find('='), std::string::npos);
    }
    EXPECT_NE(PKCE::make().value(), p);

    // The S256 transform computed by an independent implementation; the verifier travels in a
    // private file, not on a command line.
    char path[] = "/tmp/connect-pkce-XXXXXX";
    // mkstemp overwrites the six X characters in place, so path must be a writable array, and it
    // then holds the real file name for the command and for unlink.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The verifier is written without a newline, because the digest covers every byte of the file.
    ASSERT_EQ(write(fd, p.verifier.data(), p.verifier.size()), ssize_t(p.verifier.size()));
    close(fd);
    const std::string oracle = commandOutput(
        "/usr/bin/python3 -c 'import base64,hashlib,sys; "
        "print(base64.urlsafe_b64encode(hashlib.sha256(open(sys.argv[1],\"rb\").read()).digest())"
        ".decode().rstrip(\"=\"))' " +
        std::string(path));
    // The file can go only now, after the command has read it.
    unlink(path);
    EXPECT_EQ(p.challenge, oracle);
}

TEST(PKCE, Base64URL) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* expected;
    };
    // Worked case: 0xFB is 11111011, split into 111110 (62, '-') and 11 padded with zeros to
    // 110000 (48, 'w'), giving "-w". With 0xFF added the groups are 62, 63 and 60, giving "-_8".
    // These bytes reach both characters in which this alphabet differs from plain Base64.
    const std::vector<Case> cases = {
        {{}, ""},
        {{0xFB}, "-w"},
        {{0xFB, 0xFF}, "-_8"},
        {{0xFB, 0xFF, 0xBF}, "-_-_"},
        {{'h', 'e', 'l', 'l', 'o'}, "aGVsbG8"},
    };
    for (const auto& c : cases) EXPECT_EQ(PKCE::base64URL(c.bytes), c.expected);
}

TEST(RandomName, Names) {
    // A length of zero is valid and gives an empty name, not an error.
    EXPECT_EQ(RandomName::suffix(0).value(), "");
    const std::string six = RandomName::suffix(6).value();
    EXPECT_EQ(six.size(), 6u);
    EXPECT_EQ(six.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    for (const auto& name : {RandomName::token().value(), RandomName::bucket().value()}) {
        // 14 is the 8 characters of "brantel-" plus a suffix of 6. The alphabet check below starts
        // at index 8, because the prefix ends in a dash that the suffix may not contain.
        EXPECT_EQ(name.size(), 14u);
        EXPECT_EQ(name.rfind("brantel-", 0), 0u);
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", 8),
                  std::string::npos);
    }
}

TEST(RandomName, SpacesKey) {
    // Letters are lowered, a trailing ".local" is dropped, other characters become dashes, and
    // dashes at the ends are trimmed. In "Mac mini (2).local" the space and the opening bracket
    // give two dashes, while the one from the closing bracket is trimmed. When nothing is left,
    // "mac" stands in.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"MacBook-Pro.local", "brantel-macbook-pro"},
        {"Work MacBook Pro.local", "brantel-work-macbook-pro"},
        {"Mac mini (2).local", "brantel-mac-mini--2"},
        {".local", "brantel-local"},
        {"", "brantel-mac"},
        {"...", "brantel-mac"},
        {"--Mac--", "brantel-mac"},
        {"Zo\xC3\xAB's Mac", "brantel-zo--s-mac"},  // one dash per character, not per byte
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(RandomName::spacesKey(host), expected);
}

TEST(S3Credentials, R2MatchesSha256sum) {
    // The secret is the SHA-256 of the token value in hex, and the token id passes through
    // unchanged. printf adds no newline that would alter the digest, and cut keeps the 64 hex
    // digits without the file marker that sha256sum prints after them.
    const auto pair = S3Credentials::r2("tok-id", "tok value 1");
    EXPECT_EQ(pair.accessKeyID, "tok-id");
    EXPECT_EQ(pair.secretAccessKey,
              commandOutput("printf %s 'tok value 1' | sha256sum | cut -c1-64"));
    EXPECT_EQ(S3Credentials::r2("tok-id", "tok value 1"), pair);
}

TEST(RandomDraws, FailureStopsInsteadOfGoingOn) {
    // The switch outlives this test, so all draws are made and it is turned off again before the
    // first ASSERT, which could otherwise return early and leave later tests with a failing
    // generator.
    entropy::failRandomForTest(true);
    const auto pkce = PKCE::make();
    const auto suffix = RandomName::suffix(6);
    const auto token = RandomName::token();
    entropy::failRandomForTest(false);
    ASSERT_FALSE(pkce.ok());
    EXPECT_FALSE(suffix.ok());
    EXPECT_FALSE(token.ok());
    EXPECT_NE(pkce.error().text().find("random generator"), std::string::npos);
    // Shows that the switch is really off again and that one failure leaves nothing behind.
    EXPECT_TRUE(PKCE::make().ok());
}

}  // namespace
}  // namespace ConnectKit
