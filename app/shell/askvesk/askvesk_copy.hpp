// The assistant's texts: its table ("askvesk." keys with English defaults) in the one catalogue.
#pragma once

#include <string>
#include <string_view>

#include "app/kit/strings.hpp"

namespace Brantel {

// Gives each assistant text a named accessor, so callers need not spell its key. Every accessor
// forwards a fixed key to text(), which looks it up in the same table that table() hands out.
// Nothing is cached here: each call makes a new lookup and returns its own string. All members are
// static, so no instance is needed.
struct AskVeskCopy {
    static BrantelKit::Strings::Table table();
    // The text of `key` ("askvesk." and the text's name).
    static std::string text(std::string_view key);

    // The key literal here and below must match the table in the .cpp file exactly; the compiler
    // does not compare them, so renaming a key means changing both places.
    static std::string askPlaceholder() { return text("askvesk.askPlaceholder"); }
    static std::string askButton() { return text("askvesk.askButton"); }
    static std::string useStrongerModel() { return text("askvesk.useStrongerModel"); }
    static std::string findPlaceholder() { return text("askvesk.findPlaceholder"); }
    static std::string findButton() { return text("askvesk.findButton"); }
    static std::string openButton() { return text("askvesk.openButton"); }
    static std::string notFound() { return text("askvesk.notFound"); }
    static std::string foundPrefix() { return text("askvesk.foundPrefix"); }
    static std::string refusedAsAsked() { return text("askvesk.refusedAsAsked"); }
    static std::string moreMatches() { return text("askvesk.moreMatches"); }
    static std::string openInTimeMachine() { return text("askvesk.openInTimeMachine"); }
    static std::string consentLine() { return text("askvesk.consentLine"); }
    static std::string fallbackCopy() { return text("askvesk.fallbackCopy"); }
    static std::string cloudLaneNotSet() { return text("askvesk.cloudLaneNotSet"); }
    static std::string answerFailed() { return text("askvesk.answerFailed"); }
    static std::string unexpectedAnswer() { return text("askvesk.unexpectedAnswer"); }
    static std::string engineUnreachable() { return text("askvesk.engineUnreachable"); }
    static std::string sampleQuestion() { return text("askvesk.sampleQuestion"); }
    // The assistant window's own texts.
    static std::string aboutCopy() { return text("askvesk.aboutCopy"); }
    static std::string emptyTitle() { return text("askvesk.emptyTitle"); }
};

}  // namespace Brantel
