// BackupPhase: the one user-visible statement of where backups stand, made from the kit's running
// phase. Its notes are resolved when it is made; its pill title each time it is read.
#pragma once

#include <QString>

#include "app/kit/running_phase.hpp"

namespace Brantel {

struct BackupPhase {
    // The order matters: the menu-bar phase corresponds case for case.
    enum class Case { upToDate, backingUp, failed, notConnected };
    Case c = Case::notConnected;
    QString note;         // upToDate, failed
    double fraction = 0;  // backingUp

    static BackupPhase from(const BrantelKit::RunningPhase& running);
    QString pillTitle() const;
    bool operator==(const BackupPhase&) const = default;
};

}  // namespace Brantel
