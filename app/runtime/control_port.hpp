// ControlPort: the application's way to the daemon's control interface. The production port runs
// each call of the kit's blocking ControlClient on the worker pool and delivers its result on the
// GUI thread; the fake answers from a script (with per-call delays on the given clock) and
// records every call.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "app/kit/control_client.hpp"
#include "app/kit/control_error.hpp"
#include "app/kit/control_wire.hpp"
#include "app/runtime/clock.hpp"
#include "app/runtime/task.hpp"

namespace BrantelRuntime {

using BrantelKit::ControlError;
template <class T>
using ControlResult = BrantelKit::Result<T, ControlError>;
namespace ControlWire = BrantelKit::ControlWire;

class ControlPort {
  public:
    virtual ~ControlPort() = default;
    // The daemon's control port on 127.0.0.1.
    virtual int64_t port() const { return BrantelKit::ControlClient::defaultPort(); }
    virtual Task<ControlResult<ControlWire::Status>> status() = 0;
    virtual Task<ControlResult<std::vector<ControlWire::Destination>>> destinations() = 0;
    virtual Task<ControlResult<ControlWire::AdoptionState>> adoption() = 0;
    virtual Task<bool> health() = 0;
    virtual Task<ControlResult<ControlWire::AdoptionConfirmResult>> confirmAdoption(
        std::string prefix) = 0;
    virtual Task<ControlResult<void>> dismissAdoption() = 0;
    virtual Task<ControlResult<void>> unbindAdoption() = 0;
    virtual Task<ControlResult<void>> putDestinationSpec(ControlWire::Destination::Spec spec) = 0;
    virtual Task<ControlResult<ControlWire::Destination>> putDestination(
        ControlWire::Destination::Spec spec, ControlWire::Credentials credentials) = 0;
    virtual Task<ControlResult<void>> deleteDestination(std::string id) = 0;
    virtual Task<ControlResult<void>> deleteBudget(std::string id) = 0;
    virtual Task<ControlResult<ControlWire::VerifyResult>> verifyDestination(std::string id) = 0;
};

// The port over the kit's client; the client is a value and each call works on its own copy.
class ClientControlPort final : public ControlPort {
  public:
    explicit ClientControlPort(BrantelKit::ControlClient client) : client_(std::move(client)) {}
    const BrantelKit::ControlClient& client() const { return client_; }
    int64_t port() const override { return client_.port(); }

    Task<ControlResult<ControlWire::Status>> status() override;
    Task<ControlResult<std::vector<ControlWire::Destination>>> destinations() override;
    Task<ControlResult<ControlWire::AdoptionState>> adoption() override;
    Task<bool> health() override;
    Task<ControlResult<ControlWire::AdoptionConfirmResult>> confirmAdoption(
        std::string prefix) override;
    Task<ControlResult<void>> dismissAdoption() override;
    Task<ControlResult<void>> unbindAdoption() override;
    Task<ControlResult<void>> putDestinationSpec(ControlWire::Destination::Spec spec) override;
    Task<ControlResult<ControlWire::Destination>> putDestination(
        ControlWire::Destination::Spec spec, ControlWire::Credentials credentials) override;
    Task<ControlResult<void>> deleteDestination(std::string id) override;
    Task<ControlResult<void>> deleteBudget(std::string id) override;
    Task<ControlResult<ControlWire::VerifyResult>> verifyDestination(std::string id) override;

  private:
    BrantelKit::ControlClient client_;
};

// The scripted double. Each route answers the next scripted answer, or its standing answer when
// none is queued (offline until set). Every call is recorded with the clock's time at its start.
class FakeControlPort final : public ControlPort {
  public:
    template <class T>
    struct Answer {
        ControlResult<T> result;
        Clock::Duration delay{};
    };
    template <class T>
    struct Script {
        std::deque<Answer<T>> queued;
        Answer<T> standing{BrantelKit::Err{ControlError::offline()}, {}};
        void push(ControlResult<T> r, Clock::Duration delay = {}) {
            queued.push_back({std::move(r), delay});
        }
        void always(ControlResult<T> r, Clock::Duration delay = {}) {
            queued.clear();
            standing = {std::move(r), delay};
        }
        Answer<T> next() {
            if (queued.empty()) return standing;
            auto a = std::move(queued.front());
            queued.pop_front();
            return a;
        }
    };
    struct Call {
        std::string route;
        Clock::Instant at;
    };

    explicit FakeControlPort(Clock& clock) : clock_(clock) {}

    Script<ControlWire::Status> statusScript;
    Script<std::vector<ControlWire::Destination>> destinationsScript;
    Script<ControlWire::AdoptionState> adoptionScript;
    Script<ControlWire::AdoptionConfirmResult> confirmScript;
    Script<ControlWire::Destination> putDestinationScript;
    Script<ControlWire::VerifyResult> verifyScript;
    // dismiss, unbind, spec, delete and budget removal share one script of plain outcomes.
    Script<bool> plainScript{{}, {true, {}}};
    bool healthy = false;
    // What the destination calls sent, in order.
    std::vector<ControlWire::Destination::Spec> sentSpecs;
    std::vector<ControlWire::Credentials> sentCredentials;
    std::vector<std::string> deletedIds;
    std::vector<std::string> budgetRemovals;

    const std::vector<Call>& calls() const { return calls_; }
    // How many calls of `route` ("status", "destinations", "adoption", ...) were made.
    size_t count(const std::string& route) const;
    void clearCalls() { calls_.clear(); }

    Task<ControlResult<ControlWire::Status>> status() override;
    Task<ControlResult<std::vector<ControlWire::Destination>>> destinations() override;
    Task<ControlResult<ControlWire::AdoptionState>> adoption() override;
    Task<bool> health() override;
    Task<ControlResult<ControlWire::AdoptionConfirmResult>> confirmAdoption(
        std::string prefix) override;
    Task<ControlResult<void>> dismissAdoption() override;
    Task<ControlResult<void>> unbindAdoption() override;
    Task<ControlResult<void>> putDestinationSpec(ControlWire::Destination::Spec spec) override;
    Task<ControlResult<ControlWire::Destination>> putDestination(
        ControlWire::Destination::Spec spec, ControlWire::Credentials credentials) override;
    Task<ControlResult<void>> deleteDestination(std::string id) override;
    Task<ControlResult<void>> deleteBudget(std::string id) override;
    Task<ControlResult<ControlWire::VerifyResult>> verifyDestination(std::string id) override;

  private:
    template <class T>
    Task<ControlResult<T>> answer(std::string route, Script<T>& script);
    Task<ControlResult<void>> plain(std::string route);

    Clock& clock_;
    std::vector<Call> calls_;
};

}  // namespace BrantelRuntime
