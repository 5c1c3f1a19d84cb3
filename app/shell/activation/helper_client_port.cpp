/*
 * Passes the model's helper calls to a connection and runs the slow ones on the worker pool.
 * connect() must succeed first, because it stores the connection that currency(), activate() and
 * release() use; install() needs only the bundle path.
 */
#include "app/shell/activation/helper_client_port.hpp"

namespace Brantel {

using BrantelActivation::ActivationFailure;
using BrantelActivation::ActivationRequest;
using BrantelActivation::ActivationResult;
using BrantelActivation::ActivationStep;
using BrantelActivation::HelperConnection;
using BrantelActivation::Result;
using BrantelRuntime::Task;

HelperClientPort::HelperClientPort(std::optional<std::string> bundlePath,
                                   std::map<std::string, std::string> environment)
    : bundlePath_(std::move(bundlePath)), environment_(std::move(environment)) {}

// Has no bundle path; the preset endpoint is what connect() will use instead of looking up the
// system helper.
std::shared_ptr<HelperClientPort> HelperClientPort::atEndpoint(
    std::string socketPath, std::map<std::string, std::string> env,
    HelperConnection::Bounds bounds) {
    auto port = std::make_shared<HelperClientPort>(std::nullopt, std::move(env));
    port->endpoint_ = HelperConnection::endpoint(std::move(socketPath));
    port->endpoint_->bounds = bounds;
    return port;
}

Result<void, ActivationFailure> HelperClientPort::connect() {
    if (endpoint_) {
        connection_ = endpoint_;
        return {};
    }
    // Reads the bundle's helper version and the signing requirement; contacts nothing.
    auto c = HelperConnection::system(bundlePath_);
    // Returns before connection_ is assigned, so a failed connect() leaves an earlier connection
    // in place.
    if (!c.ok()) return brantel_engine::Err{c.error()};
    connection_ = c.value();
    return {};
}

Task<Result<bool, ActivationFailure>> HelperClientPort::currency(ActivationRequest request) {
    // Without a connection the answer is "not current" rather than an error, unlike activate() and
    // release().
    if (!connection_) co_return false;
    auto call = BrantelRuntime::onPool(
        [c = *connection_, request, env = environment_] { return c.currency(request, env); });
    co_return co_await call;
}

Task<Result<ActivationResult, ActivationFailure>> HelperClientPort::activate(
    ActivationRequest request, std::function<void(ActivationStep)> progress) {
    if (!connection_)
        co_return brantel_engine::Err{
            ActivationFailure{ActivationFailure::Kind::helperUnavailable, "no helper connection"}};
    auto call = BrantelRuntime::onPool(
        [c = *connection_, request, progress] { return c.activate(request, progress); });
    co_return co_await call;
}

Task<Result<void, ActivationFailure>> HelperClientPort::release() {
    if (!connection_)
        co_return brantel_engine::Err{
            ActivationFailure{ActivationFailure::Kind::helperUnavailable, "no helper connection"}};
    auto call = BrantelRuntime::onPool([c = *connection_] { return c.release(); });
    co_return co_await call;
}

Task<Result<void, ActivationFailure>> HelperClientPort::install() {
    BrantelActivation::PrivilegedHelper::Options options;
    options.appBundlePath = bundlePath_;
    // Options are captured by value because the job runs on another thread while this coroutine is
    // suspended.
    auto call = BrantelRuntime::onPool(
        [options] { return BrantelActivation::PrivilegedHelper::install(options); });
    co_return co_await call;
}

}  // namespace Brantel
