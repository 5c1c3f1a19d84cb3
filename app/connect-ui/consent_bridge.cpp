/*
 * Lets a worker thread put a question to the GUI and block until it is answered. The functions
 * from prompt() and browserOpener() capture the shared state, not the bridge, so they stay usable
 * after it is destroyed. setPresenter() and clearPresenter() change that state under its mutex,
 * and posted tasks look the presenter up when they run.
 */
#include "app/connect-ui/consent_bridge.hpp"

#include <QCoreApplication>
#include <QThread>
#include <future>

#include "app/runtime/task.hpp"

namespace BrantelConnect {

ConsentBridge::ConsentBridge(QObject* parent) : QObject(parent) {}

ConnectKit::ConsentPrompt ConsentBridge::prompt() {
    std::shared_ptr<Shared> shared = shared_;
    return [shared](const ConnectKit::ConsentTexts& texts) -> bool {
        QCoreApplication* app = QCoreApplication::instance();
        // Waiting on the GUI thread would block the very thread that has to run the posted task.
        if (app == nullptr || QThread::currentThread() == app->thread()) return false;
        auto promise = std::make_shared<std::promise<bool>>();
        auto once = std::make_shared<std::once_flag>();
        std::future<bool> answer = promise->get_future();
        BrantelRuntime::postToGui([shared, texts, promise, once] {
            Presenter presenter;
            {
                std::lock_guard lock(shared->m);
                if (shared->owner) presenter = shared->presenter;
            }
            auto reply = [promise, once](bool confirmed) {
                // A promise accepts one value and throws on a second, so repeated replies are
                // dropped.
                std::call_once(*once, [&] { promise->set_value(confirmed); });
            };
            if (!presenter) {
                reply(false);
                return;
            }
            // Called outside the lock, so the presenter may itself call clearPresenter(). It must
            // reply in the end, or the worker keeps waiting.
            presenter(texts, reply);
        });
        return answer.get();
    };
}

ConnectKit::BrowserOpener ConsentBridge::browserOpener(Opener open) {
    std::shared_ptr<Shared> shared = shared_;
    return [shared, open](const std::string& address) -> bool {
        if (open && open(address)) return true;
        {
            std::lock_guard lock(shared->m);
            if (!shared->addresses) return false;  // cleared when the sheet goes
        }
        BrantelRuntime::postToGui([shared, address] {
            AddressPresenter presenter;
            {
                std::lock_guard lock(shared->m);
                if (shared->owner) presenter = shared->addresses;
            }
            if (presenter) presenter(address);
        });
        return true;
    };
}

void ConsentBridge::setPresenter(QObject* owner, Presenter presenter, AddressPresenter addresses) {
    std::lock_guard lock(shared_->m);
    shared_->owner = owner;
    shared_->presenter = std::move(presenter);
    shared_->addresses = std::move(addresses);
}

void ConsentBridge::clearPresenter(QObject* owner) {
    std::lock_guard lock(shared_->m);
    // A late call from an earlier sheet leaves the newer sheet's presenter in place.
    if (shared_->owner == owner) {
        shared_->owner = nullptr;
        shared_->presenter = nullptr;
        shared_->addresses = nullptr;
    }
}

}  // namespace BrantelConnect
