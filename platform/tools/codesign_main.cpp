// brantel-codesign: the code-signing tool the setup helper runs, with the platform tool's
// arguments, exit statuses and description lines for the calls this system makes, and a signing
// mode for the build:
//   brantel-codesign --verify --strict [-R=REQUIREMENT] FILE
//       0 when FILE is validly signed by a trusted team (and satisfies REQUIREMENT); 1 when it is
//       unsigned, modified or untrusted; 3 when it does not satisfy REQUIREMENT.
//   brantel-codesign -dv [--verbose=4] FILE
//       Executable=, Identifier=, Format=, TeamIdentifier= lines; 1 for an unsigned file.
//   brantel-codesign --sign KEYFILE --identifier ID --team TEAM FILE
//   brantel-codesign --generate-team-key TEAM FOLDER
// The trust folder is BRANTEL_CODESIGN_TRUST_DIR when set (tests), else the installed one.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/durable_file.hpp"
#include "platform/code_signature.hpp"

namespace {

namespace cs = brantel_platform::code_signature;

int usage() {
    std::cerr << "usage: brantel-codesign --verify --strict [-R=REQUIREMENT] FILE\n"
                 "       brantel-codesign -dv [--verbose=4] FILE\n"
                 "       brantel-codesign --sign KEYFILE --identifier ID --team TEAM FILE\n"
                 "       brantel-codesign --generate-team-key TEAM FOLDER\n";
    return 2;
}

std::optional<std::string> slurp(const std::string& path) {
    return brantel_platform::durable_file::read_no_follow(path);
}

std::string trust_dir() {
    if (const char* d = std::getenv(cs::kTrustDirVariable); d && *d == '/') return d;
    return std::string(cs::kDefaultTrustDir);
}

int verify(const std::optional<std::string>& requirement_text, const std::string& file) {
    std::optional<cs::Signature> requirement;
    if (requirement_text) {
        requirement = cs::parse_requirement(*requirement_text);
        if (!requirement) {
            std::cerr << "brantel-codesign: " << *requirement_text << ": invalid requirement\n";
            return 1;
        }
    }
    auto bytes = slurp(file);
    if (!bytes) {
        std::cerr << file << ": No such file or directory\n";
        return 1;
    }
    cs::Signature found;
    switch (cs::verify(*bytes, trust_dir(), &found)) {
        case cs::Verdict::unsigned_:
            std::cerr << file << ": code object is not signed at all\n";
            return 1;
        case cs::Verdict::modified:
            std::cerr << file << ": invalid signature (code or signature have been modified)\n";
            return 1;
        case cs::Verdict::untrusted:
            std::cerr << file << ": CSSMERR_TP_NOT_TRUSTED (no trusted key for team " << found.team
                      << ")\n";
            return 1;
        case cs::Verdict::valid:
            break;
    }
    if (requirement && found != *requirement) {
        std::cerr << file << ": valid on disk\n"
                  << file << ": does not satisfy its designated Requirement\n"
                  << "test-requirement: code failed to satisfy specified code requirement(s)\n";
        return 3;
    }
    std::cerr << file << ": valid on disk\n" << file << ": satisfies its Designated Requirement\n";
    return 0;
}

int describe(const std::string& file) {
    auto bytes = slurp(file);
    if (!bytes) {
        std::cerr << file << ": No such file or directory\n";
        return 1;
    }
    auto s = cs::describe(*bytes);
    if (!s) {
        std::cerr << file << ": code object is not signed at all\n";
        return 1;
    }
    std::cerr << "Executable=" << file << "\nIdentifier=" << s->identifier
              << "\nFormat=generic\nSignature=Ed25519\nTeamIdentifier=" << s->team << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    if (args[0] == "--verify") {
        std::optional<std::string> requirement;
        std::optional<std::string> file;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--strict") continue;
            if (args[i].rfind("-R=", 0) == 0)
                requirement = args[i].substr(3);
            else if (!file)
                file = args[i];
            else
                return usage();
        }
        if (!file) return usage();
        return verify(requirement, *file);
    }
    if (args[0] == "-dv") {
        std::optional<std::string> file;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i].rfind("--verbose", 0) == 0) continue;
            if (file) return usage();
            file = args[i];
        }
        if (!file) return usage();
        return describe(*file);
    }
    if (args[0] == "--sign" && args.size() == 7 && args[2] == "--identifier" &&
        args[4] == "--team") {
        auto r = cs::sign(args[6], args[1], {args[3], args[5]});
        if (!r.ok()) {
            std::cerr << "brantel-codesign: " << r.error().text << "\n";
            return 1;
        }
        return 0;
    }
    if (args[0] == "--generate-team-key" && args.size() == 3) {
        auto r = cs::generate_team_key(args[2], args[1]);
        if (!r.ok()) {
            std::cerr << "brantel-codesign: " << r.error().text << "\n";
            return 1;
        }
        return 0;
    }
    return usage();
}
