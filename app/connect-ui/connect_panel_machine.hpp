// The connect panel's rules as pure functions: which sheet is up, and which rows are busy with a
// long operation (a disconnect or forget of an account, the retry of the password change).
#pragma once

#include <map>
#include <string>
#include <variant>

#include "app/connect/provider.hpp"

namespace BrantelConnect::ConnectPanelMachine {

using ConnectKit::Provider;

struct Modal {
    enum class Kind { sheet, keySheet, none };
    Kind kind = Kind::none;
    Provider provider = Provider::r2;  // meaningful for sheet and keySheet only

    static Modal sheet(Provider p) { return {Kind::sheet, p}; }
    static Modal keySheet(Provider p) { return {Kind::keySheet, p}; }
    static Modal none() { return {}; }
    bool operator==(const Modal& o) const {
        return kind == o.kind && (kind == Kind::none || provider == o.provider);
    }
};

struct ModalEvent {
    enum class Kind { openSheet, openKeySheet, sheetDismissed, keySheetDismissed };
    Kind kind;
    Provider provider = Provider::r2;  // meaningful for the two open events only

    static ModalEvent openSheet(Provider p) { return {Kind::openSheet, p}; }
    static ModalEvent openKeySheet(Provider p) { return {Kind::openKeySheet, p}; }
    static ModalEvent sheetDismissed() { return {Kind::sheetDismissed}; }
    static ModalEvent keySheetDismissed() { return {Kind::keySheetDismissed}; }
};

enum class RowOperation { verifying, rotating };

struct RowKey {
    enum class Kind { account, ledgerRetry };
    Kind kind;
    std::string keychainAccount;  // account only

    static RowKey account(std::string keychainAccount) {
        return {Kind::account, std::move(keychainAccount)};
    }
    static RowKey ledgerRetry() { return {Kind::ledgerRetry, {}}; }
    auto operator<=>(const RowKey&) const = default;
};

using Operations = std::map<RowKey, RowOperation>;

Modal transition(const Modal& modal, const ModalEvent& event);
Operations begin(Operations operations, const RowKey& key, RowOperation operation);
Operations end(Operations operations, const RowKey& key);
bool isBusy(const Operations& operations, const RowKey& key);
bool isRotating(const Operations& operations);

}  // namespace BrantelConnect::ConnectPanelMachine
