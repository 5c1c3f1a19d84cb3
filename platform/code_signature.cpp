/*
 * Signs files and checks those signatures, keeping the result in a trailer at the end of the file:
 * a text block with identifier, team and hex signature, then the block's length and a magic.
 * trailer builds that ending and split takes it apart, while message makes the text that is
 * actually signed, so signing and verifying must both go through it. Signing drops an old trailer,
 * signs the remaining content and writes the file back. Verifying looks up the team's public key
 * by name in the trust folder and checks the signature with it. The requirement functions turn an
 * identifier and team into a text condition and back.
 */
#include "platform/code_signature.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/digest.hpp"
#include "base/durable_file.hpp"
#include "base/wire.hpp"

namespace brantel_platform::code_signature {
namespace {

using brantel_engine::Err;
namespace fs = std::filesystem;

constexpr std::string_view kBlockHeader = "BRANTEL-SIGNATURE-1\n";
constexpr std::string_view kMagic = "BRNTSIG1";
constexpr size_t kFooterSize = 16;  // 8-byte big-endian block length, then the magic

// content is a view into the bytes given to split, so those bytes must outlive it. The other
// members are copies, not yet checked for form.
struct Parts {
    std::string_view content;
    Signature signature;
    std::string signature_hex;
};

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The leading line feed in the prefix makes a name match only at the start of a line, and the
// value must be closed by a line feed too. In "\nteam=ABCDE12345\n" the field "team" gives
// "ABCDE12345". If a name occurs twice, the first one counts.
std::optional<std::string> field(std::string_view block, std::string_view name) {
    const std::string prefix = "\n" + std::string(name) + "=";
    auto at = block.find(prefix);
    if (at == std::string_view::npos) return std::nullopt;
    at += prefix.size();
    auto end = block.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(block.substr(at, end - at));
}

// Works backwards from the end: magic, length, block, and whatever lies before the block is the
// content. Anything that does not fit this layout counts as having no trailer, which callers treat
// as an unsigned file.
std::optional<Parts> split(std::string_view bytes) {
    if (bytes.size() < kFooterSize || bytes.substr(bytes.size() - kMagic.size()) != kMagic)
        return std::nullopt;
    // The length is big-endian: six zero bytes, then 01 and 2C, give 1 * 256 + 44 = 300.
    uint64_t length = 0;
    for (size_t i = 0; i < 8; ++i)
        length = (length << 8) | static_cast<unsigned char>(bytes[bytes.size() - kFooterSize + i]);
    // Without this bound the subtraction for start would wrap on a length larger than the file.
    if (length > bytes.size() - kFooterSize) return std::nullopt;
    const size_t start = bytes.size() - kFooterSize - length;
    std::string_view block = bytes.substr(start, length);
    if (block.substr(0, kBlockHeader.size()) != kBlockHeader) return std::nullopt;
    auto body = block.substr(kBlockHeader.size() - 1);  // keep the line feed before the fields
    auto identifier = field(body, "identifier");
    auto team = field(body, "team");
    auto sig = field(body, "signature");
    if (!identifier || !team || !sig) return std::nullopt;
    return Parts{bytes.substr(0, start), {*identifier, *team}, *sig};
}

// The identifier and team are part of the signed text, so changing either in the trailer breaks
// the signature even when the content is the same. Any change to this format invalidates
// signatures already made.
std::string message(std::string_view content, const Signature& s) {
    auto digest = brantel_engine::crypto::sha256({brantel_engine::wire::ByteView(
        reinterpret_cast<const uint8_t*>(content.data()), content.size())});
    return "brantel-codesign-1\n" + brantel_engine::wire::to_hex(digest) + "\n" + s.identifier +
           "\n" + s.team + "\n";
}

// The length covers the block alone, without the 16 footer bytes, as split expects.
std::string trailer(const Signature& s, const std::string& signature_hex) {
    std::string block = std::string(kBlockHeader) + "identifier=" + s.identifier +
                        "\nteam=" + s.team + "\nsignature=" + signature_hex + "\n";
    std::string footer(8, '\0');
    uint64_t length = block.size();
    // Fills from the last byte down, low byte first: for 300, footer[7] becomes 2C and footer[6]
    // becomes 01.
    for (int i = 7; i >= 0; --i) {
        footer[static_cast<size_t>(i)] = static_cast<char>(length & 0xFF);
        length >>= 8;
    }
    return block + footer + std::string(kMagic);
}

// Gives null alike for a file that cannot be opened, PEM text that does not parse, and a key of
// another type than Ed25519. The caller owns the returned key.
Key read_key(const fs::path& path, bool is_private) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return nullptr;
    EVP_PKEY* key = is_private ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr)
                               : PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (key && EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return Key(key);
}

// Whether `path` may steer root: it belongs to root and nobody else can write it. Checked only
// when we run as root (a developer's own signing needs no trust folder).
bool root_only(const fs::path& path) {
    if (::geteuid() != 0) return true;
    struct stat st {};
    // lstat looks at a symbolic link itself, and on Linux a link's mode is 0777, so a linked key
    // file fails the write test when running as root.
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// Neither "/" nor "." passes, so a checked team can become part of a file name without leading out
// of its folder.
bool is_team(std::string_view team) {
    if (team.size() != 10) return false;
    for (char c : team)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// Line feeds and quotes are refused because they delimit the fields in the trailer, the signed
// message and the requirement text.
bool is_identifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 128) return false;
    for (char c : identifier)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

brantel_engine::Result<void, Error> generate_team_key(const fs::path& folder,
                                                      std::string_view team) {
    if (!is_team(team)) return Err{Error{"not a team identifier: " + std::string(team)}};
    const auto key_path = folder / (std::string(team) + ".key");
    const auto pub_path = folder / (std::string(team) + ".pub");
    std::error_code ec;
    // Either half of the pair is enough to refuse, so a new private key never ends up beside an
    // older public one.
    if (fs::exists(key_path, ec) || fs::exists(pub_path, ec))
        return Err{Error{"a key for " + std::string(team) + " exists already"}};
    fs::create_directories(folder, ec);
    if (ec) return Err{Error{folder.string() + ": " + ec.message()}};

    EVP_PKEY* raw = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    bool made = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &raw) == 1;
    EVP_PKEY_CTX_free(ctx);
    // The key takes ownership before the check on made, so both outcomes release it.
    Key key(raw);
    if (!made) return Err{Error{"cannot make a key"}};

    // Renders one half of the pair as PEM in memory. The data pointer belongs to the BIO, so the
    // text is copied before BIO_free.
    auto pem = [&](bool is_private) -> std::optional<std::string> {
        BIO* bio = BIO_new(BIO_s_mem());
        if (!bio) return std::nullopt;
        int ok = is_private ? PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr,
                                                       nullptr)
                            : PEM_write_bio_PUBKEY(bio, key.get());
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        std::optional<std::string> text;
        if (ok == 1 && n > 0) text = std::string(data, static_cast<size_t>(n));
        BIO_free(bio);
        return text;
    };
    auto private_pem = pem(true);
    auto public_pem = pem(false);
    if (!private_pem || !public_pem) return Err{Error{"cannot write the key"}};
    auto w = durable_file::write(key_path, *private_pem, {.mode = 0600, .owner = std::nullopt});
    if (!w.ok()) return Err{Error{key_path.string() + ": " + w.error().text()}};
    w = durable_file::write(pub_path, *public_pem, {.mode = 0644, .owner = std::nullopt});
    if (!w.ok()) return Err{Error{pub_path.string() + ": " + w.error().text()}};
    return {};
}

brantel_engine::Result<void, Error> sign(const fs::path& file, const fs::path& key_file,
                                         const Signature& signature) {
    if (!is_identifier(signature.identifier))
        return Err{Error{"not an identifier: " + signature.identifier}};
    if (!is_team(signature.team)) return Err{Error{"not a team identifier: " + signature.team}};
    Key key = read_key(key_file, true);
    if (!key) return Err{Error{key_file.string() + ": not an Ed25519 private key"}};
    auto bytes = durable_file::read_no_follow(file);
    if (!bytes) return Err{Error{file.string() + ": cannot be read as a regular file"}};
    std::string_view content = *bytes;
    // Signing a signed file again covers the bare content only, so trailers do not pile up and the
    // result still verifies.
    if (auto parts = split(content)) content = parts->content;

    const std::string text = message(content, signature);
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    // An Ed25519 signature is 64 bytes, or 128 hex digits in the trailer. No digest is named at
    // init because the algorithm does its own hashing.
    unsigned char sig[64];
    size_t sig_len = sizeof sig;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1)
        return Err{Error{"cannot sign " + file.string()}};
    const std::string signed_bytes =
        std::string(content) +
        trailer(signature,
                brantel_engine::wire::to_hex(brantel_engine::wire::ByteView(sig, sig_len)));

    // The current permission bits are passed on to the write, so that an executable stays
    // executable after signing. The mask removes the file type bits from st_mode.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return Err{Error{file.string() + ": " + std::strerror(errno)}};
    auto w = durable_file::write(
        file, signed_bytes,
        {.mode = static_cast<mode_t>(st.st_mode & 07777), .owner = std::nullopt});
    if (!w.ok()) return Err{Error{file.string() + ": " + w.error().text()}};
    return {};
}

// The fields come back as written in the trailer, without the form checks that verify applies.
std::optional<Signature> describe(std::string_view bytes) {
    auto parts = split(bytes);
    if (!parts) return std::nullopt;
    return parts->signature;
}

// found is filled as soon as a trailer is present, before any check, so it may hold a signature
// whose verdict is modified or untrusted. Callers must go by the verdict.
Verdict verify(std::string_view bytes, const fs::path& trust_dir, Signature* found) {
    auto parts = split(bytes);
    if (!parts) return Verdict::unsigned_;
    if (found) *found = parts->signature;
    const auto& s = parts->signature;
    // This has to come before the team is used to build the key's path.
    if (!is_team(s.team) || !is_identifier(s.identifier)) return Verdict::modified;
    const auto pub_path = trust_dir / (s.team + ".pub");
    // Both are checked, since whoever can write the folder could swap the key file in it.
    if (!root_only(trust_dir) || !root_only(pub_path)) return Verdict::untrusted;
    Key key = read_key(pub_path, false);
    if (!key) return Verdict::untrusted;
    auto sig = brantel_engine::wire::from_hex(parts->signature_hex);
    if (!sig || sig->size() != 64) return Verdict::modified;
    const std::string text = message(parts->content, s);
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return Verdict::modified;
    const int ok =
        EVP_DigestVerify(md.get(), sig->data(), sig->size(),
                         reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value on
    // error, so the result must be compared with 1 and not used as a truth value.
    return ok == 1 ? Verdict::valid : Verdict::modified;
}

std::optional<Signature> parse_requirement(std::string_view text) {
    constexpr std::string_view a = "anchor apple generic and identifier \"";
    constexpr std::string_view b = "\" and certificate leaf[subject.OU] = \"";
    if (text.substr(0, a.size()) != a || text.empty() || text.back() != '"') return std::nullopt;
    // Drops the opening part and the closing quote. If the text is the opening part alone, the
    // length wraps to the largest size_t, substr cuts it down to an empty rest, and the search
    // below finds nothing.
    auto rest = text.substr(a.size(), text.size() - a.size() - 1);
    auto mid = rest.find(b);
    if (mid == std::string_view::npos) return std::nullopt;
    Signature s{std::string(rest.substr(0, mid)), std::string(rest.substr(mid + b.size()))};
    if (!is_identifier(s.identifier) || !is_team(s.team)) return std::nullopt;
    return s;
}

// Must keep the same wording as the two constants in parse_requirement, which reads this text
// back. Nothing is checked here: a signature with a malformed identifier or team still gives a
// text, but parsing refuses it.
std::string requirement(const Signature& s) {
    return "anchor apple generic and identifier \"" + s.identifier +
           "\" and certificate leaf[subject.OU] = \"" + s.team + "\"";
}

}  // namespace brantel_platform::code_signature
