// Code signatures of our executables, standing in for the platform's code signing: a signature
// is an Ed25519 signature, by a team's key, over the file's SHA-256, its identifier and its team.
// It travels with the file as a trailer appended to it, so a copied executable keeps its
// signature (the program loader ignores bytes after the image). A file is trusted when its
// team's public key is found in a trust folder that belongs to root and that nobody else can
// write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace brantel_platform::code_signature {

// The trust folder holds one public key per team, named TEAM.pub (PEM).
inline constexpr std::string_view kDefaultTrustDir = "/etc/brantel/codesign-trust";
inline constexpr const char* kTrustDirVariable = "BRANTEL_CODESIGN_TRUST_DIR";

struct Error {
    std::string text;
};

struct Signature {
    std::string identifier;  // letters, digits, ".", "_" and "-"
    std::string team;        // 10 characters of "0" to "9" and "A" to "Z"
    bool operator==(const Signature&) const = default;
};

bool is_team(std::string_view team);
bool is_identifier(std::string_view identifier);

// Writes a new key pair for `team` into `folder`: TEAM.key (0600) and TEAM.pub (0644). An
// existing key is never replaced.
brantel_engine::Result<void, Error> generate_team_key(const std::filesystem::path& folder,
                                                      std::string_view team);

// Signs `file` in place with the private key in `key_file`, replacing an earlier signature.
brantel_engine::Result<void, Error> sign(const std::filesystem::path& file,
                                         const std::filesystem::path& key_file,
                                         const Signature& signature);

// The signature a file's bytes carry, unverified; none for an unsigned file.
std::optional<Signature> describe(std::string_view bytes);

enum class Verdict {
    valid,      // signed by the trusted key of its team, and unchanged since
    unsigned_,  // no signature
    modified,   // the signature does not match the bytes (or its team's key)
    untrusted,  // no trusted key for its team
};

// Verifies `bytes` against the keys in `trust_dir`; `found` receives the signature when there
// is one.
Verdict verify(std::string_view bytes, const std::filesystem::path& trust_dir,
               Signature* found = nullptr);

// The one requirement form this system builds:
//   anchor apple generic and identifier "ID" and certificate leaf[subject.OU] = "TEAM"
// "anchor apple generic" means: signed by a team whose key is in the trust folder.
std::optional<Signature> parse_requirement(std::string_view text);
// The requirement text of that form for `signature`.
std::string requirement(const Signature& signature);

}  // namespace brantel_platform::code_signature
