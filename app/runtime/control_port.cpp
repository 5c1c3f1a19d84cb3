/*
 * Provides the control calls as tasks in two ways. The client port wraps its blocking client calls
 * in lambdas and runs them on the pool, so the awaiting coroutine is suspended instead of its
 * thread being blocked. The fake port logs the route and start time, takes the next scripted
 * answer and returns it after that answer's delay on its clock; its health call skips the script
 * and the delay.
 */
#include "app/runtime/control_port.hpp"

#include <algorithm>

namespace BrantelRuntime {
namespace {

// The blocking call `work` on the pool. The call is built outside the co_await expression: GCC 12
// destroys a capturing lambda that is a temporary of a co_await operand twice.
template <class F>
Task<std::invoke_result_t<F>> pooled(F work) {
    auto call = onPool(std::move(work));
    co_return co_await call;
}

}  // namespace

Task<ControlResult<ControlWire::Status>> ClientControlPort::status() {
    // The lambda holds its own copy of the client, so the work on the pool does not reach back
    // into this port.
    return pooled([c = client_] { return c.status(); });
}
Task<ControlResult<std::vector<ControlWire::Destination>>> ClientControlPort::destinations() {
    return pooled([c = client_] { return c.destinations(); });
}
Task<ControlResult<ControlWire::AdoptionState>> ClientControlPort::adoption() {
    return pooled([c = client_] { return c.adoption(); });
}
Task<bool> ClientControlPort::health() {
    return pooled([c = client_] { return c.health(); });
}
Task<ControlResult<ControlWire::AdoptionConfirmResult>> ClientControlPort::confirmAdoption(
    std::string prefix) {
    // This method returns before the pool is done, so the argument moves into the lambda; a
    // reference to the parameter would dangle.
    return pooled([c = client_, p = std::move(prefix)] { return c.confirmAdoption(p); });
}
Task<ControlResult<void>> ClientControlPort::dismissAdoption() {
    return pooled([c = client_] { return c.dismissAdoption(); });
}
Task<ControlResult<void>> ClientControlPort::unbindAdoption() {
    return pooled([c = client_] { return c.unbindAdoption(); });
}
Task<ControlResult<void>> ClientControlPort::putDestinationSpec(ControlWire::Destination::Spec s) {
    return pooled([c = client_, s = std::move(s)] { return c.putDestinationSpec(s); });
}
Task<ControlResult<ControlWire::Destination>> ClientControlPort::putDestination(
    ControlWire::Destination::Spec s, ControlWire::Credentials k) {
    return pooled(
        [c = client_, s = std::move(s), k = std::move(k)] { return c.putDestination(s, k); });
}
Task<ControlResult<void>> ClientControlPort::deleteDestination(std::string id) {
    return pooled([c = client_, id = std::move(id)] { return c.deleteDestination(id); });
}
Task<ControlResult<ControlWire::VerifyResult>> ClientControlPort::verifyDestination(
    std::string id) {
    return pooled([c = client_, id = std::move(id)] { return c.verifyDestination(id); });
}

// Calls are logged before their delay, so the count includes those still waiting for their answer.
size_t FakeControlPort::count(const std::string& route) const {
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                             [&](const Call& c) { return c.route == route; }));
}

template <class T>
Task<ControlResult<T>> FakeControlPort::answer(std::string route, Script<T>& script) {
    calls_.push_back({std::move(route), clock_.now()});
    // The answer is taken before the sleep, so overlapping calls get answers in the order they
    // started, not the order they finish. `script` is a reference to a member, so the port must
    // outlive the task.
    auto a = script.next();
    // A zero delay does not suspend at all; a longer one on a manual clock ends only when a test
    // advances it.
    co_await clock_.sleep(a.delay);
    co_return std::move(a.result);
}

Task<ControlResult<void>> FakeControlPort::plain(std::string route) {
    calls_.push_back({std::move(route), clock_.now()});
    // One script serves the four routes that return no value, so their answers are used up in call
    // order across routes: a dismiss followed by a delete takes the first and then the second.
    auto a = plainScript.next();
    co_await clock_.sleep(a.delay);
    // Only success or the error is carried over; a value in the scripted result is dropped.
    if (!a.result) co_return BrantelKit::Err{a.result.error()};
    co_return ControlResult<void>{};
}

Task<ControlResult<ControlWire::Status>> FakeControlPort::status() {
    return answer("status", statusScript);
}
Task<ControlResult<std::vector<ControlWire::Destination>>> FakeControlPort::destinations() {
    return answer("destinations", destinationsScript);
}
Task<ControlResult<ControlWire::AdoptionState>> FakeControlPort::adoption() {
    return answer("adoption", adoptionScript);
}
Task<bool> FakeControlPort::health() {
    calls_.push_back({"health", clock_.now()});
    // Reads the flag when the body runs, so a change to `healthy` shows in the next call.
    co_return healthy;
}
Task<ControlResult<ControlWire::AdoptionConfirmResult>> FakeControlPort::confirmAdoption(
    std::string) {
    return answer("confirmAdoption", confirmScript);
}
Task<ControlResult<void>> FakeControlPort::dismissAdoption() {
    return plain("dismissAdoption");
}
Task<ControlResult<void>> FakeControlPort::unbindAdoption() {
    return plain("unbindAdoption");
}
Task<ControlResult<void>> FakeControlPort::putDestinationSpec(ControlWire::Destination::Spec) {
    return plain("putDestinationSpec");
}
Task<ControlResult<ControlWire::Destination>> FakeControlPort::putDestination(
    ControlWire::Destination::Spec, ControlWire::Credentials) {
    // The spec and credentials are ignored: the log keeps just the route and time, and the result
    // comes from the script whatever was passed.
    return answer("putDestination", putDestinationScript);
}
Task<ControlResult<void>> FakeControlPort::deleteDestination(std::string) {
    return plain("deleteDestination");
}
Task<ControlResult<ControlWire::VerifyResult>> FakeControlPort::verifyDestination(std::string) {
    // Ids do not select an answer, so verifying two destinations takes two successive entries of
    // the same script.
    return answer("verifyDestination", verifyScript);
}

}  // namespace BrantelRuntime
