/*
 * Checks how a filter string is parsed and how the parsed filter then decides, from level and
 * target, whether an event passes. A table pairs filters with events and the expected answer, and
 * a second test lists strings that must yield no filter at all.
 */
#include "daemon/service/log_filter.hpp"

#include <gtest/gtest.h>

namespace {

using brantel_daemon::logging::Filter;
using brantel_daemon::logging::Level;

TEST(LogFilter, DirectivesChooseTheMostSpecificTarget) {
    struct Case {
        std::string filter;
        Level level;
        std::string target;
        bool want;
    };
    // A directive covers its target and whatever follows after "::", so brantel_daemon does not
    // match brantel_daemonic. The longest matching target decides alone, even when it is stricter
    // than the general level. A target without a level admits trace, and with no general level an
    // unmatched target is refused even at error.
    const Case cases[] = {
        {"info", Level::info, "brantel_engine::server", true},
        {"info", Level::debug, "brantel_engine::server", false},
        {"warn", Level::error, "x", true},
        {"brantel_daemon=debug", Level::debug, "brantel_daemon::machine", true},
        {"brantel_daemon=debug", Level::error, "brantel_engine::server", false},
        {"brantel_daemon=debug", Level::debug, "brantel_daemonic", false},
        {"info,brantel_engine::server=debug", Level::debug, "brantel_engine::server", true},
        {"info,brantel_engine::server=debug", Level::debug, "brantel_engine::nbss", false},
        {"info,brantel_engine::server=debug", Level::info, "brantel_engine::nbss", true},
        {"debug,brantel_engine=off", Level::error, "brantel_engine::r2", false},
        {"brantel_engine=warn,brantel_engine::r2=trace", Level::trace, "brantel_engine::r2", true},
        {"brantel_engine=warn,brantel_engine::r2=trace", Level::info, "brantel_engine::vfs", false},
        {"brantel_daemon", Level::trace, "brantel_daemon::logging", true},
        {"WARNING", Level::warn, "x", true},
        {" info , brantel_daemon = trace ", Level::trace, "brantel_daemon", true},
        {"off", Level::error, "x", false},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.filter);
        ASSERT_TRUE(f.has_value()) << c.filter;
        EXPECT_EQ(f->enabled(c.level, c.target), c.want) << c.filter << " / " << c.target;
    }
}

// One bad directive rejects the whole string: the valid info at the start does not rescue
// "info,,x=7".
TEST(LogFilter, RejectsWhatIsNotAFilter) {
    for (const char* bad :
         {"", " , ", "x=loud", "=info", "a[span]=debug", "brantel engine=info", "info,,x=7"})
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
}

}  // namespace
