/*
 * Photographs a window into a PNG file, either by drawing it in process or by running an external
 * tool. capture picks the way through usesTool. Both ways delete the old file first, so a file
 * found afterwards is taken as this capture's work. The tool way tries again after a failure, sets
 * up its process options afresh each time and leaves the last attempt's reason in the outcome.
 */
#include "platform/desktop/window_capture.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace brantel_platform {

namespace {

// The capture tool's environment: the fixed path and locale, and the display it photographs.
std::vector<std::string> toolEnvironment() {
    // A display variable that is not set here is left out, not passed on as an empty string.
    std::vector<std::string> env{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"};
    for (const char* name : {"DISPLAY", "XAUTHORITY"})
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    return env;
}

bool fileExists(const std::filesystem::path& p) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception.
    return std::filesystem::is_regular_file(p, ec);
}

std::string wholeSeconds(double s) {
    // 15 gives "15" and 2.5 gives "2.5"; a fraction is rounded to one decimal.
    if (std::floor(s) == s) return std::to_string(static_cast<long long>(s));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", s);
    return buf;
}

}  // namespace

WindowCapture::WindowCapture() : WindowCapture(Options{}) {}

WindowCapture::WindowCapture(Options options) : options_(std::move(options)) {
    // captureWithTool calls pause without testing it, and an empty std::function would throw.
    if (!options_.pause)
        options_.pause = [](double s) {
            std::this_thread::sleep_for(std::chrono::duration<double>(s));
        };
}

WindowCapture::~WindowCapture() = default;

bool WindowCapture::usesTool() const {
    return options_.forceTool || QGuiApplication::platformName() == QLatin1String("xcb");
}

WindowCapture::Outcome WindowCapture::capture(QWidget* window, const std::filesystem::path& png) {
    if (usesTool()) {
        // The id is that of the top-level window; a null widget is passed on as number 0.
        const unsigned long long number =
            window != nullptr ? static_cast<unsigned long long>(window->window()->winId()) : 0;
        return captureWithTool(number, png);
    }
    Outcome out;
    out.attempts = 1;
    if (window == nullptr) {
        out.lastReason = "no window";
        return out;
    }
    std::error_code ec;
    std::filesystem::remove(png, ec);
    const QPixmap image = window->window()->grab();
    if (!image.isNull() && image.save(QString::fromStdString(png.string()), "PNG")) {
        out.written = fileExists(png);
    }
    if (!out.written) out.lastReason = "the window could not be drawn, no file written";
    return out;
}

WindowCapture::Outcome WindowCapture::captureWithTool(unsigned long long number,
                                                      const std::filesystem::path& png) {
    Outcome out;
    std::error_code ec;
    std::filesystem::remove(png, ec);
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        out.attempts = attempt;
        process::Options run;
        run.environment = toolEnvironment();
        run.merge_output = true;
        run.output_cap = 16384;
        run.own_process_group = true;
        // Rounded up, so 0.0004 s becomes 1 ms rather than 0. The clamp turns a negative time-out
        // into 0 and keeps the product within long long.
        run.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(
            std::clamp(options_.timeout, 0.0, 1e7) * 1000)));
        const auto result = process::run(
            options_.tool, {"-silent", "-window", std::to_string(number), "png:" + png.string()},
            run);
        if (!result.ok()) {
            out.lastReason =
                "screencapture failed to launch: " + options_.tool + ": " + result.error().text();
            continue;  // the next attempt at once
        }
        if (result->timed_out) {
            // An overrun counts as failed, whatever it left behind.
            std::filesystem::remove(png, ec);
            out.lastReason = "timed out after " + wholeSeconds(options_.timeout) +
                             " s, no file written";
        } else if (fileExists(png)) {
            out.written = true;
            // An earlier attempt may have left its reason here.
            out.lastReason.clear();
            return out;
        } else {
            // A tool ended by signal 9 reports 137 (128 + 9) and one still running reports -1.
            // Exit status 0 is a failure too when no file appeared.
            const int status = result->still_running ? -1
                               : result->signal != 0 ? 128 + result->signal
                                                     : result->exit_status;
            out.lastReason = "exit " + std::to_string(status) + ", no file written";
        }
        // No pause follows the last attempt, so three failures wait at most twice.
        if (attempt < kAttempts) options_.pause(kRetryPause);
    }
    return out;
}

}  // namespace brantel_platform
