// The one-click sign-in wizard that the connect-steps demo state stages: over a connection
// manager whose state folder is a private folder made for this process (0700, created atomically,
// removed at exit), with stubs in place of every network step, walked through sign-in, account,
// bucket and minting by a task that runs once the caller has returned.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace BrantelConnect {
class ConnectWizardModel;
}

namespace Brantel::SnapshotWizard {

// Stages a fresh demo wizard for the next sign-in sheet and starts its walk on the GUI thread
// (after the caller returns). Answers the wizard.
BrantelConnect::ConnectWizardModel* stageDemo();
// Clears the staged wizard (one the sheet has not taken stays alive until the process ends).
void clear();
// The private folder of this process's demo wizards, once one was staged.
std::optional<std::filesystem::path> folder();
// A folder named `name` inside the private folder (made when missing); where nothing can be made
// when the private folder cannot be.
std::filesystem::path privateFolder(const std::string& name);
// Removes the private folder now (a process that ends without running its exit handlers).
void removeFolder();

}  // namespace Brantel::SnapshotWizard
