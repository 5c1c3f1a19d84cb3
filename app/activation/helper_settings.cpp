/*
 * Builds HelperSettings from the defaults and an optional JSON file. load() and loadForReading()
 * take the file's name from the environment; load() goes through loadFile(), which also demands
 * root. Both end in readRootOwned(), which resolves the path, checks who can change it, reads a
 * bounded amount and hands the text to parse(). parse() judges only the content and stops at the
 * first problem, and each failure comes back as text in a SettingsError.
 */
#include "app/activation/helper_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

namespace BrantelActivation {
namespace {

using brantel_engine::Err;
using Json = nlohmann::json;

// 1,048,576 bytes. Both size tests use "greater than", so a file of exactly this size is accepted.
constexpr size_t kMaxFileSize = 1 << 20;

// Compares with ASCII ranges, so the locale has no say. "TM_1" passes; "1TM", "A-B" and empty text
// do not.
bool isVariableName(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Why `st` (of `what`) may not steer root, or nothing when it belongs to root and nobody else
// can write it.
std::optional<std::string> rootOnly(const struct stat& st, const std::string& what) {
    // Looks at the owner and the group and other write bits only: root's 0755 passes, while 0775
    // fails on the group bit.
    if (st.st_uid != 0) return what + " does not belong to root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return what + " is writable by others than root";
    return std::nullopt;
}

// Gives the reason for a refusal, or nothing when the path is good. `out` is written before the
// later tests, so callers pass a scratch string and move it into the settings only on success. A
// NUL is refused because system calls would stop there and use a shorter path than the one
// written.
std::optional<std::string> readAbsolutePath(const Json& j, std::string_view key, std::string& out) {
    if (!j.is_string()) return std::string(key) + " is not text";
    out = j.get<std::string>();
    if (out.empty() || out.front() != '/') return std::string(key) + " is not an absolute path";
    if (out.find('\0') != std::string::npos) return std::string(key) + " holds a NUL";
    return std::nullopt;
}

// Returns a pointer into `s`, valid only while `s` lives, or null for a name not in the table. The
// table is rebuilt on each call because it holds addresses inside that one object.
std::string* installerField(DaemonInstallerSettings& s, std::string_view name) {
    const std::pair<std::string_view, std::string*> fields[] = {
        {"prefix", &s.prefix},
        {"unitDir", &s.unitDir},
        {"environmentFile", &s.environmentFile},
        {"label", &s.label},
        {"dataRoot", &s.dataRoot},
        {"logPath", &s.logPath},
        {"rotationPath", &s.rotationPath},
        {"systemKeychain", &s.systemKeychain},
        {"expectedTeam", &s.expectedTeam},
        {"host", &s.host},
        {"listenAddress", &s.listenAddress},
        {"controlAddress", &s.controlAddress},
        {"helperLabel", &s.helperLabel},
        {"helperUnitPath", &s.helperUnitPath},
        {"helperBinaryPath", &s.helperBinaryPath},
        {"polkitActionPath", &s.polkitActionPath},
    };
    for (const auto& [n, field] : fields)
        if (n == name) return field;
    return nullptr;
}

// Names the installer fields that must hold an absolute path. A path field added to
// installerField() belongs here too, or parse() would accept a relative value for it.
bool isPathField(std::string_view name) {
    return name == "prefix" || name == "unitDir" || name == "environmentFile" ||
           name == "dataRoot" || name == "logPath" || name == "rotationPath" ||
           name == "systemKeychain" || name == "helperUnitPath" || name == "helperBinaryPath" ||
           name == "polkitActionPath";
}

}  // namespace

// Fills a local object that starts with the defaults. On failure only the error is returned, so a
// caller never sees settings that are partly replaced.
brantel_engine::Result<HelperSettings, SettingsError> HelperSettings::parse(std::string_view text) {
    auto fail = [](std::string why) { return Err{SettingsError{std::move(why)}}; };
    // With exceptions off, a syntax error yields a discarded value, which the next line tests.
    Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return fail("not JSON");
    if (!doc.is_object()) return fail("not a JSON object");

    HelperSettings settings;
    for (const auto& [key, value] : doc.items()) {
        if (key == "tools") {
            if (!value.is_object()) return fail("tools is not an object");
            for (const auto& [name, path] : value.items()) {
                auto tool = HostTools::named(name);
                if (!tool) return fail("tools names an unknown tool \"" + name + "\"");
                std::string p;
                if (auto e = readAbsolutePath(path, "tools." + name, p)) return fail(*e);
                settings.tools.setPath(*tool, std::move(p));
            }
        } else if (key == "toolEnvironment") {
            if (!value.is_object()) return fail("toolEnvironment is not an object");
            for (const auto& [name, v] : value.items()) {
                // PATH and LC_ALL are well-formed names but are kept out here, since tools receive
                // those two separately.
                if (!isVariableName(name) || name == "PATH" || name == "LC_ALL")
                    return fail("toolEnvironment may not name \"" + name + "\"");
                if (!v.is_string()) return fail("toolEnvironment." + name + " is not text");
                auto s = v.get<std::string>();
                // Environment entries are C strings, so a NUL would cut the value short.
                if (s.find('\0') != std::string::npos)
                    return fail("toolEnvironment." + name + " holds a NUL");
                settings.toolEnvironment[name] = std::move(s);
            }
        } else if (key == "serverMarkersPath") {
            std::string p;
            if (auto e = readAbsolutePath(value, key, p)) return fail(*e);
            settings.serverMarkersPath = p;
        } else if (key == "timeMachinePreferencesPath" || key == "rootSeedMountPoint" ||
                   key == "sessionMountPoint") {
            // Three keys share one check, and the conditional below yields the field to assign. A
            // further key must be added to both conditions, or its value would land in
            // sessionMountPoint.
            std::string p;
            if (auto e = readAbsolutePath(value, key, p)) return fail(*e);
            (key == "timeMachinePreferencesPath" ? settings.timeMachinePreferencesPath
             : key == "rootSeedMountPoint"       ? settings.rootSeedMountPoint
                                                 : settings.sessionMountPoint) = p;
        } else if (key == "mountBound") {
            // The type is tested first because get<double>() throws on text. Zero is refused; 0.5
            // and 3600 pass, 3600.5 does not.
            if (!value.is_number() || !(value.get<double>() > 0) || value.get<double>() > 3600)
                return fail("mountBound is not a number of seconds from 0 to 3600");
            settings.mountBound = value.get<double>();
        } else if (key == "installer") {
            if (!value.is_object()) return fail("installer is not an object");
            for (const auto& [name, v] : value.items()) {
                auto* field = installerField(settings.installer, name);
                if (!field) return fail("installer names an unknown setting \"" + name + "\"");
                // get_ref() throws on anything but text, so is_string() has to come first.
                // Refusing empty text here also makes the front() call below valid.
                if (!v.is_string() || v.get_ref<const std::string&>().empty())
                    return fail("installer." + name + " is not text");
                auto text = v.get<std::string>();
                if (text.find('\0') != std::string::npos || text.find('\n') != std::string::npos)
                    return fail("installer." + name + " holds a control character");
                if (isPathField(name) && text.front() != '/')
                    return fail("installer." + name + " is not an absolute path");
                *field = std::move(text);
            }
        } else if (key == "helper") {
            if (!value.is_object()) return fail("helper is not an object");
            for (const auto& [name, v] : value.items()) {
                // The only helper setting that is a number. It is handled before the lookup below,
                // which covers the paths alone.
                if (name == "idleWindow") {
                    if (!v.is_number() || !(v.get<double>() > 0) || v.get<double>() > 3600)
                        return fail("helper.idleWindow is not a number of seconds from 0 to 3600");
                    settings.helper.idleWindow = v.get<double>();
                    continue;
                }
                std::string* field = name == "socketPath"      ? &settings.helper.socketPath
                                     : name == "trustDir"      ? &settings.helper.trustDir
                                     : name == "traceFallback" ? &settings.helper.traceFallback
                                     : name == "ownerFile"     ? &settings.helper.ownerFile
                                                               : nullptr;
                if (!field) return fail("helper names an unknown setting \"" + name + "\"");
                std::string p;
                if (auto e = readAbsolutePath(v, "helper." + name, p)) return fail(*e);
                *field = std::move(p);
            }
        } else {
            // A misspelt key ends the parse instead of quietly leaving a default in place.
            return fail("unknown setting \"" + key + "\"");
        }
    }
    return settings;
}

// Walks the path one item at a time and stops at the first that fails. For /etc/brantel/x it
// inspects /, /etc, /etc/brantel and then x itself.
std::optional<std::string> notRootsAlone(const std::filesystem::path& path) {
    if (!path.is_absolute()) return path.string() + " is not an absolute path";
    std::filesystem::path at = "/";
    for (auto it = path.begin(); it != path.end(); ++it) {
        // The first item of an absolute path is the root folder, which `at` already holds.
        if (it != path.begin()) at /= *it;
        struct stat st {};
        // lstat() judges a link itself, not its target. Links on Linux carry mode 0777, so even
        // root's own link is refused.
        if (::lstat(at.c_str(), &st) != 0) {
            // Everything above the missing item has already passed, and nothing can exist below
            // it.
            if (errno == ENOENT) return std::nullopt;
            return "cannot inspect " + at.string() + ": " + std::strerror(errno);
        }
        if (auto why = rootOnly(st, at.string())) return why;
    }
    return std::nullopt;
}

brantel_engine::Result<HelperSettings, SettingsError> HelperSettings::loadFile(
    const std::filesystem::path& path) {
    auto fail = [&](const std::string& why) {
        return Err{SettingsError{"helper settings " + path.string() + ": " + why}};
    };
    // Tests the effective user, the one whose rights the process acts with.
    if (::geteuid() != 0) return fail("honoured only when the helper runs as root");
    return readRootOwned(path);
}

brantel_engine::Result<HelperSettings, SettingsError> HelperSettings::readRootOwned(
    const std::filesystem::path& path) {
    auto fail = [&](const std::string& why) {
        return Err{SettingsError{"helper settings " + path.string() + ": " + why}};
    };
    if (!path.is_absolute()) return fail("not an absolute path");

    // Links are resolved first because notRootsAlone() refuses any link on the way. realpath()
    // allocates the result, and the unique_ptr frees it on every return.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return fail(std::string("cannot be found: ") + std::strerror(errno));
    const std::filesystem::path resolved(real.get());

    // Every folder from the root down, then the file: with all of them root's alone, nobody
    // else can change what the resolved path names between this check and the read.
    if (auto why = notRootsAlone(resolved)) return fail(*why);

    // O_NOFOLLOW refuses a link as the last item. O_NONBLOCK keeps the open from waiting for a
    // writer on a FIFO, so the file type test below can turn it down. O_CLOEXEC keeps the
    // descriptor from programs the process starts.
    int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(std::string("cannot be opened: ") + std::strerror(errno));
    struct stat st {};
    std::string text;
    std::optional<std::string> why;
    // Inspects the open file, not its path, so the tests concern the very file that is read. From
    // here on a failure is stored in `why` instead of returned, so the descriptor is closed on
    // each path.
    if (::fstat(fd, &st) != 0) {
        why = std::string("cannot be inspected: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "is not a regular file";
    } else if (auto owner = rootOnly(st, resolved.string())) {
        why = owner;
    } else if (static_cast<size_t>(st.st_size) > kMaxFileSize) {
        why = "is too large";
    } else {
        char buf[4096];
        for (;;) {
            ssize_t r = ::read(fd, buf, sizeof buf);
            // A read interrupted by a signal is simply repeated.
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                why = std::string("cannot be read: ") + std::strerror(errno);
                break;
            }
            if (r == 0) break;
            text.append(buf, static_cast<size_t>(r));
            // Tested again because the file can grow after fstat(). At most one 4096-byte buffer
            // beyond the limit is held before the loop stops.
            if (text.size() > kMaxFileSize) {
                why = "is too large";
                break;
            }
        }
    }
    ::close(fd);
    if (why) return fail(*why);

    auto parsed = parse(text);
    // Puts the file's name before parse()'s reason, which does not know it.
    if (!parsed.ok()) return fail(parsed.error().text);
    return std::move(parsed).value();
}

// An unset or empty variable gives the defaults to any user without touching a file. Once a file
// is named, a problem with it is an error and never falls back to the defaults.
brantel_engine::Result<HelperSettings, SettingsError> HelperSettings::load() {
    const char* named = std::getenv(kVariable);
    if (!named || !*named) return HelperSettings{};
    return loadFile(named);
}

// Goes straight to readRootOwned(), past the root test in loadFile(); the checks on the file stay
// the same.
brantel_engine::Result<HelperSettings, SettingsError> HelperSettings::loadForReading() {
    const char* named = std::getenv(kVariable);
    if (!named || !*named) return HelperSettings{};
    return readRootOwned(named);
}

}  // namespace BrantelActivation
