// The adoption routes of the control interface as plain functions: the request's inputs in, the
// HTTP status and JSON body out. The control server copies what they need from its shared state
// under its lock, runs them (the re-measurement and the confirmation on its pool for blocking
// work) and writes the answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/adoption/adoption.hpp"

namespace brantel_daemon::adoption {

struct RouteAnswer {
    int status = 200;
    std::string body;
    bool operator==(const RouteAnswer&) const = default;
};

inline constexpr std::string_view kBadRequestDetail = "the body must name adopt_prefix";
inline constexpr std::string_view kNoBackingDetail = "R2 backing is not configured";

// A refused route: the HTTP status, the short code and the sentence of its error body.
struct RouteError {
    std::string detail;
    std::string code;
    std::uint16_t status = 500;
    bool operator==(const RouteError&) const = default;
};

// {"error":code,"detail":text}
std::string error_body(std::string_view code, std::string_view detail);
RouteAnswer answer_of(const RouteError& error);

// The wall clock in Unix seconds.
std::uint64_t unix_now();

// The adoption document of GET "/adoption" (see state_answer).
std::string state_document(const fs::path& data_root, const brantel_engine::r2::Client* client,
                           std::uint64_t now);
// GET "/adoption": re-measures an unexpired pending marker when a client is given (its failure
// only leaves the stored figures), then answers the adoption document. Always 200.
RouteAnswer state_answer(const fs::path& data_root, const brantel_engine::r2::Client* client,
                         std::uint64_t now);

// POST "/adoption/dismiss" and POST "/adoption/unbind": the 200 body or the error.
Result<std::string, RouteError> dismiss_body(const fs::path& data_root);
Result<std::string, RouteError> unbind_body(const fs::path& data_root);
RouteAnswer dismiss_answer(const fs::path& data_root);
RouteAnswer unbind_answer(const fs::path& data_root);

// What POST "/adoption/confirm" takes from the control state.
struct ConfirmContext {
    fs::path data_root;
    std::string machine_id;
    std::string smb_user;
    std::shared_ptr<const brantel_engine::r2::Client> client;  // none without a bucket
    std::function<bool()> serial_readable;
    std::function<void()> fire_shutdown;  // the daemon's shutdown notification
};

// POST "/adoption/confirm" without its answer document: the measured bytes, or the 400, 503 or
// 409 error. The caller fires the shutdown notification on success.
Result<std::uint64_t, RouteError> confirm_measured(const ConfirmContext& context,
                                                   std::string_view body, std::uint64_t now);
// POST "/adoption/confirm": 200 after a successful confirmation (the shutdown notification is
// fired first), 400 for a body without "adopt_prefix", 503 without a bucket, 409 with the
// refusal's text.
RouteAnswer confirm_answer(const ConfirmContext& context, std::string_view body, std::uint64_t now);
// The answer to a confirmation whose blocking task ended without a result.
RouteAnswer interrupted_answer();

}  // namespace brantel_daemon::adoption
