// The popover's seams for parts of the application that are built elsewhere: the connect panel,
// the activation card, the adoption sheet, the model's handling of connect events, the assistant
// window, the update state and the update feed. Each does nothing (or shows nothing) until its
// part registers itself; the popover calls only these.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/connect-ui/snapshot_sheet.hpp"
#include "app/runtime/connection_port.hpp"
#include "app/runtime/observable.hpp"
#include "app/runtime/task.hpp"

namespace Brantel {

class AppModel;

namespace PopoverHooks {

// The connect panel over the model's connection manager and sign-in engine, opening `sheet` by
// itself when given. None: the connect screen shows an empty panel.
inline std::function<QWidget*(AppModel&, std::optional<BrantelConnect::SnapshotSheet> sheet)>
    connectPanel;
// The activation card for the model, made in `parent` (made alone it would show as a window of
// its own, and close the popover). None: its place stays empty.
inline std::function<QWidget*(AppModel&, QWidget* parent)> activationCard;
// The adoption sheet's pages for the model. None: a plain page that only closes.
inline std::function<QWidget*(AppModel&)> adoptionSheet;
// Stores each finished run as a destination and removes the destination of each disconnected
// account, in order. None: the drain leaves the events queued for when it is registered.
inline std::function<BrantelRuntime::Task<void>(std::shared_ptr<AppModel>,
                                                std::vector<BrantelRuntime::ConnectEvent>)>
    adoptConnectEvents;
// The assistant window ("Ask Vesk…").
inline std::function<void(std::shared_ptr<AppModel>)> presentAssistant;
// The update state is ready to install; what tells of its changes; its install question; whether
// the update feed is wired.
inline std::function<bool()> updateReady;
inline std::function<BrantelRuntime::ObservableSignal*()> updateReadinessChanges;
inline std::function<BrantelRuntime::Task<void>()> presentInstallAsk;
inline std::function<bool()> feedWired;

}  // namespace PopoverHooks

}  // namespace Brantel
