/*
 * Renders a ControlError as text for two readers: userAdvice() picks the sentence for the
 * interface, mostly by looking up a key through Strings, while text() builds fixed English for
 * logs and tests. Both switch on kind and use only the payload that kind carries. Where the
 * message is an optional addition, suffix() puts it in.
 */
#include "app/kit/control_error.hpp"

#include "app/kit/strings.hpp"

namespace BrantelKit {
namespace {

// ": message" when there is a message, else nothing: the advice then ends right after its stem.
std::string suffix(const std::string& message) {
    return message.empty() ? std::string() : ": " + message;
}

}  // namespace

std::string ControlError::userAdvice() const {
    using Strings::formatted;
    // There is no default label, so a compiler's switch warning can point at a kind added without
    // a sentence; the return after the switch covers values outside the enum.
    switch (kind) {
        case Kind::verificationFailed:
            return message;
        case Kind::http:
            // With number 409 and message "busy" the arguments are "409" and ": busy"; with an
            // empty message the second is an empty string.
            return formatted("control.advice.http", {std::to_string(number), suffix(message)});
        case Kind::badResponse:
            return formatted("control.advice.badresponse", {suffix(message)});
        case Kind::wrongApiVersion:
            return formatted("control.advice.apiversion", {std::to_string(number)});
        case Kind::adoptionRefused:
            // The engine's detail replaces the localized sentence whole instead of being appended
            // to it.
            return message.empty() ? Strings::localized("control.advice.adoption") : message;
        case Kind::offline:
            return Strings::localized("control.advice.offline");
        case Kind::starting:
            return Strings::localized("control.advice.starting");
        case Kind::noBacking:
            return formatted("control.advice.nobacking", {suffix(message)});
        case Kind::indexUnavailable:
            return Strings::localized("control.advice.indexunavailable");
        case Kind::refreshFailed:
            return formatted("control.advice.refreshfailed", {suffix(message)});
        case Kind::foreignListener:
            return Strings::localized("control.advice.foreignlistener");
    }
    return {};
}

std::string ControlError::text() const {
    switch (kind) {
        case Kind::verificationFailed:
            return "verification failed: " + message;
        case Kind::http:
            // Gives "http 500: disk full" with a detail and plain "http 500" without one.
            return "http " + std::to_string(number) + suffix(message);
        case Kind::badResponse:
            return "bad response" + suffix(message);
        case Kind::wrongApiVersion:
            return "wrong control API version " + std::to_string(number);
        case Kind::adoptionRefused:
            return "adoption refused" + suffix(message);
        case Kind::offline:
            return "offline";
        case Kind::starting:
            return "starting";
        case Kind::noBacking:
            return "no backing" + suffix(message);
        case Kind::indexUnavailable:
            return "index unavailable";
        case Kind::refreshFailed:
            return "refresh failed" + suffix(message);
        case Kind::foreignListener:
            return "another program listens on the control port";
    }
    return {};
}

}  // namespace BrantelKit
