// What a control route answers: an HTTP status with a JSON body, and the error value every
// failing route carries until the router turns it into {"error":code,"detail":sentence}.
#pragma once

#include <cstdint>
#include <string>

namespace brantel_daemon::control {

struct Answer {
    std::uint16_t status = 200;
    std::string body;
    bool operator==(const Answer&) const = default;
};

struct ControlError {
    std::string detail;  // one sentence
    std::string code;    // short fixed snake_case
    std::uint16_t status = 500;

    // The status and {"error":code,"detail":detail}.
    Answer answer() const;
};

}  // namespace brantel_daemon::control
