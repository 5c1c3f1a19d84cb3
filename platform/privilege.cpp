/*
 * Tests whether a pkexec binary can raise rights, and runs a tool through it, returning its status
 * and merged output.
 */
#include "platform/privilege.hpp"

#include <sys/stat.h>

#include "platform/process.hpp"

namespace brantel_platform::privilege {

bool available(const std::string& pkexec) {
    struct stat st {};
    if (pkexec.empty() || pkexec.front() != '/') return false;
    if (::stat(pkexec.c_str(), &st) != 0) return false;
    // The last bit lets users outside the file's owner and group start it.
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISUID) &&
           (st.st_mode & S_IXOTH);
}

brantel_engine::Result<Outcome, Error> run_as_root(const std::string& pkexec,
                                                   const std::string& tool,
                                                   const std::vector<std::string>& args) {
    std::vector<std::string> all{tool};
    all.insert(all.end(), args.begin(), args.end());
    process::Options options;
    options.merge_output = true;
    options.output_cap = 16384;
    auto ran = process::run(pkexec, all, options);
    // A refused prompt is not an error here: it comes back as an Outcome with its status.
    if (!ran.ok()) return brantel_engine::Err{Error{ran.error().text()}};
    return Outcome{ran->exit_status, ran->out};
}

}  // namespace brantel_platform::privilege
