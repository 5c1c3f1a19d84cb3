// The main of every Qt test binary: folders of its own for XDG config, data and runtime and for
// HOME (so no person's settings are read or written), the offscreen platform unless a display is
// asked for, one QApplication, then GoogleTest.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <filesystem>
#include <string>

namespace {

std::string makeFolder(const std::string& base, const char* name) {
    std::string path = base + "/" + name;
    ::mkdir(path.c_str(), 0700);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/brantel-qt-test.XXXXXX";
    const char* base = ::mkdtemp(pattern);
    if (base != nullptr) {
        ::setenv("XDG_CONFIG_HOME", makeFolder(base, "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", makeFolder(base, "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", makeFolder(base, "cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", makeFolder(base, "runtime").c_str(), 1);
        ::setenv("HOME", makeFolder(base, "home").c_str(), 1);
        ::setenv("BRANTEL_QT_TEST_ROOT", base, 1);
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::unsetenv("APP_STORE");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    if (base != nullptr) std::filesystem::remove_all(base, ignored);
    return status;
}
