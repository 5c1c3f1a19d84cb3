// The sentences the interface shows for each control error.
#include "app/kit/control_error.hpp"

#include <gtest/gtest.h>

namespace BrantelKit {
namespace {

// Each sentence is compared in full, so a change of wording in userAdvice() has to be made here
// too.
TEST(ControlError, UserAdvice) {
    struct Case {
        ControlError error;
        std::string advice;
    };
    // Details are used in different ways. http and badResponse put theirs after a colon and drop
    // the colon when there is none, so a 404 without text ends in "404." and not "404: .".
    // adoptionRefused and verificationFailed show the daemon's text alone, without adding a full
    // stop, and noBacking sets it inside a longer sentence.
    const std::vector<Case> cases = {
        {ControlError::http(500, "disk full"), "The engine answered 500: disk full."},
        {ControlError::http(404, ""), "The engine answered 404."},
        {ControlError::badResponse(""), "The engine answered something Brantel couldn't read."},
        {ControlError::badResponse("x"), "The engine answered something Brantel couldn't read: x."},
        {ControlError::wrongApiVersion(2),
         "This Brantel is older than its engine (control API 2). Update Brantel, then look here "
         "again."},
        {ControlError::adoptionRefused("that history is gone"), "that history is gone"},
        {ControlError::adoptionRefused(""),
         "Brantel couldn't link the previous backup history. Try again, or start fresh."},
        {ControlError::verificationFailed("the bucket round trip failed: 403"),
         "the bucket round trip failed: 403"},
        {ControlError::starting(),
         "Brantel's engine is still starting its listener. Look here again in a moment."},
        {ControlError::offline(),
         "Brantel's engine \u2014 the background part that does the backing up \u2014 isn't "
         "running. Open Brantel again, then look here."},
        {ControlError::noBacking("this daemon runs local-only; there is no bucket to verify"),
         "Brantel's engine has no storage or backup to work with for this yet: this daemon runs "
         "local-only; there is no bucket to verify. Connect storage, or wait for Time Machine's "
         "first backup, then try again."},
        {ControlError::indexUnavailable(),
         "The backup index isn't ready yet. Look here again once Brantel has indexed a backup."},
        {ControlError::refreshFailed(""),
         "Brantel couldn't refresh the backup index. Look here again in a while."},
        {ControlError::foreignListener(),
         "Another program is using the port of Brantel's engine, so Brantel sent it nothing. "
         "Quit that program or restart this computer, then look here again."},
    };
    // A failure prints text(), which identifies the case, since the table carries no names.
    for (const auto& c : cases) EXPECT_EQ(c.error.userAdvice(), c.advice) << c.error.text();
}

// Equality covers the kind, the HTTP status and the detail. The client tests depend on this when
// they compare whole errors: if the detail were left out, a lost daemon message would go unnoticed
// there.
TEST(ControlError, Equality) {
    EXPECT_EQ(ControlError::http(500, "a"), ControlError::http(500, "a"));
    EXPECT_NE(ControlError::http(500, "a"), ControlError::http(500, "b"));
    EXPECT_NE(ControlError::http(500, "a"), ControlError::http(502, "a"));
    EXPECT_EQ(ControlError::offline(), ControlError::offline());
    // Neither of these kinds is built with a status or a detail, so the kind alone has to tell
    // them apart.
    EXPECT_NE(ControlError::offline(), ControlError::starting());
}

}  // namespace
}  // namespace BrantelKit
