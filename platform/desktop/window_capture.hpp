// WindowCapture: one window of the application photographed into one PNG file, the job of the
// system's screen-capture tool. Under X11 it runs ImageMagick's `import` on the window's X11 id,
// by absolute path, through the platform's process runner, each attempt bounded by a time-out
// after which the tool is ended; up to three attempts 0.2 s apart. Without an X server (the
// offscreen platform) the window is drawn into an image in process. The file counts as written
// when it exists once the attempt has ended; the tool's exit status does not matter.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace brantel_platform {

class WindowCapture {
  public:
    static constexpr const char* kDefaultTool = "/usr/bin/import";
    static constexpr int kAttempts = 3;
    static constexpr double kRetryPause = 0.2;
    static constexpr double kDefaultTimeout = 15;

    struct Options {
        // The capture tool (absolute); used under X11, or always when `forceTool` is set.
        std::string tool = kDefaultTool;
        bool forceTool = false;
        double timeout = kDefaultTimeout;
        // Waits between attempts while the application keeps running (default: sleeps).
        std::function<void(double seconds)> pause;
    };

    struct Outcome {
        bool written = false;
        int attempts = 0;
        // Why the last attempt wrote nothing: "screencapture failed to launch: <error>",
        // "exit <status>, no file written", or "timed out after <n> s, no file written".
        std::string lastReason;
    };

    WindowCapture();
    explicit WindowCapture(Options options);
    ~WindowCapture();

    // True when the tool is used (X11 or forced); false: in-process drawing.
    bool usesTool() const;
    // Photographs the top-level window of `window` into `png` (replacing it).
    Outcome capture(QWidget* window, const std::filesystem::path& png);

  private:
    Outcome captureWithTool(unsigned long long windowNumber, const std::filesystem::path& png);
    Options options_;
};

}  // namespace brantel_platform
