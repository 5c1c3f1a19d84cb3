/*
 * These rules keep no state: the caller stores the modal and the operations map, and must assign
 * back what transition(), begin() and end() return.
 */
#include "app/connect-ui/connect_panel_machine.hpp"

namespace BrantelConnect::ConnectPanelMachine {

Modal transition(const Modal& modal, const ModalEvent& event) {
    switch (event.kind) {
        case ModalEvent::Kind::openSheet: return Modal::sheet(event.provider);
        case ModalEvent::Kind::openKeySheet: return Modal::keySheet(event.provider);
        // A dismissal closes only its own kind of sheet, so a late one from a sheet already
        // replaced leaves the current one up.
        case ModalEvent::Kind::sheetDismissed:
            return modal.kind == Modal::Kind::sheet ? Modal::none() : modal;
        case ModalEvent::Kind::keySheetDismissed:
            return modal.kind == Modal::Kind::keySheet ? Modal::none() : modal;
    }
    return modal;
}

Operations begin(Operations operations, const RowKey& key, RowOperation operation) {
    operations.emplace(key, operation);  // a busy key keeps the operation it has
    return operations;
}

Operations end(Operations operations, const RowKey& key) {
    // Ending a key that isn't busy changes nothing.
    operations.erase(key);
    return operations;
}

bool isBusy(const Operations& operations, const RowKey& key) {
    return operations.find(key) != operations.end();
}

bool isRotating(const Operations& operations) {
    return isBusy(operations, RowKey::ledgerRetry());
}

}  // namespace BrantelConnect::ConnectPanelMachine
