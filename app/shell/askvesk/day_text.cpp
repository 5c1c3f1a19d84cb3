#include "app/shell/askvesk/day_text.hpp"

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

namespace Brantel {

std::string dayText(int64_t seconds) {
    // ICU's medium date style is the abbreviated month with day and year; the default locale and
    // time zone are the user's (LANG, TZ).
    static std::mutex lock;
    static std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icu::Locale::getDefault()));
    std::lock_guard guard(lock);
    if (!formatter) return std::to_string(seconds);
    icu::UnicodeString out;
    formatter->format(static_cast<UDate>(seconds) * 1000.0, out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

}  // namespace Brantel
