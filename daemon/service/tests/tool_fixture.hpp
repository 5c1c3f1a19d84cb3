// Keychain tool fixtures: the real tool on a temporary store, and small scripts standing in for
// it that record every argument list they are started with.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "platform/keychain_tool.hpp"
#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace brantel_test {

class ToolFixture {
  public:
    ToolFixture() {
        ::setenv(brantel_platform::keychain_tool::kStoreDirVariable, (dir / "kc").c_str(), 1);
    }
    ~ToolFixture() { ::unsetenv(brantel_platform::keychain_tool::kStoreDirVariable); }

    std::string real() const { return BRANTEL_SECURITY_TOOL_FOR_TEST; }

    // A script at `name` with `body` after a line that records its arguments in argv.log.
    std::string script(const std::string& name, const std::string& body) {
        auto p = dir / name;
        spit(p, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + argv_log().string() + "'\n" + body);
        ::chmod(p.c_str(), 0755);
        return p.string();
    }
    // The real tool behind a recording script.
    std::string recorded_real() { return script("recorded", "exec '" + real() + "' \"$@\"\n"); }

    std::filesystem::path argv_log() const { return dir / "argv.log"; }
    std::string argv_text() const { return slurp(argv_log()); }

    // Runs the real tool directly (test set-up only; the daemon never passes secrets this way).
    int direct(const std::vector<std::string>& args, std::string* out = nullptr) {
        auto r = brantel_platform::process::run(real(), args);
        if (!r.ok()) return -1;
        if (out) *out = r->out;
        return r->exit_status;
    }

    TempDir dir;
};

}  // namespace brantel_test
