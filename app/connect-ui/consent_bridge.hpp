// The sign-in's pre-consent question, asked by the engine from its worker thread and answered on
// a page of the one-click sheet: the worker waits for the answer, the GUI thread never does.
// Likewise the authorization address when no browser could open it: the sheet shows it to copy,
// and the sign-in goes on waiting for the browser the person opens by hand.
#pragma once

#include "app/connect/oauth_engine.hpp"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <mutex>

namespace BrantelConnect {

class ConsentBridge : public QObject {
    Q_OBJECT
  public:
    using Answer = std::function<void(bool confirmed)>;
    // Shows the question; `answer` is called once, on the GUI thread.
    using Presenter = std::function<void(const ConnectKit::ConsentTexts&, Answer answer)>;

    explicit ConsentBridge(QObject* parent = nullptr);

    // For the engine's options. Called on a worker thread; without a presenter, or on the GUI
    // thread itself, the answer is no.
    ConnectKit::ConsentPrompt prompt();

    // For the engine's options: `open` (called on the worker thread) first; when it fails, the
    // address goes to the sheet's address presenter and the answer is yes, since the person can
    // open it; with no presenter, no.
    using Opener = std::function<bool(const std::string& address)>;
    ConnectKit::BrowserOpener browserOpener(Opener open);

    // The sheet that answers; none: nobody asks. `addresses` shows an address no browser opened.
    using AddressPresenter = std::function<void(const std::string& address)>;
    void setPresenter(QObject* owner, Presenter presenter, AddressPresenter addresses = {});
    void clearPresenter(QObject* owner);

  private:
    struct Shared {
        std::mutex m;
        QPointer<QObject> owner;
        Presenter presenter;
        AddressPresenter addresses;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace BrantelConnect
