/*
 * Turns the kit's running phase into the phase shown to the user, and gives the pill its title
 * from the resulting case.
 */
#include "app/shell/backup_phase.hpp"

#include "app/shell/strings.hpp"
#include "app/shell/ui/kit_strings.hpp"

namespace Brantel {

BackupPhase BackupPhase::from(const BrantelKit::RunningPhase& r) {
    using RC = BrantelKit::RunningPhase::Case;
    switch (r.c) {
        case RC::unreachable:
            // An unreachable bucket counts as a failed backup, with the bucket's name filled into
            // the note.
            return {Case::failed, text("popover.note.cant-reach", {r.bucket}), 0};
        case RC::backingUp:
            return {Case::backingUp, {}, r.fraction};
        case RC::upToDate:
            return {Case::upToDate,
                    text(r.firstBackup ? "popover.note.first-backup-ready"
                                       : "popover.note.next-backup-ready"),
                    0};
        case RC::notConnected:
            break;
    }
    // The switch has no default, so a compiler's switch warning can point out a case added later;
    // notConnected ends here with no note.
    return {Case::notConnected, {}, 0};
}

QString BackupPhase::pillTitle() const {
    switch (c) {
        case Case::upToDate:
            return kitText("Up to date");
        case Case::backingUp:
            return kitText("Backing up");
        case Case::failed:
            return kitText("Backup failed");
        case Case::notConnected:
            break;
    }
    return kitText("Not connected");
}

}  // namespace Brantel
