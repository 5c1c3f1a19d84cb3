/*
 * Turns the model's current state into widgets and texts for two surfaces, the popover's running
 * screen and the smaller glance. Nothing here listens for changes: a caller empties its block with
 * `clear` and then adds the rows again, as RunningView does on each rebuild. `addPhase` and
 * `addDestinationRows` append to the layout they are given and don't remove earlier rows, so
 * calling them twice without `clear` shows everything twice. The functions share no state of their
 * own; whatever they show is read from the model at the moment of the call.
 */
#include "app/shell/popover/status_blocks.hpp"

#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include "app/kit/byte_format.hpp"
#include "app/runtime/plain_text.hpp"
#include "app/runtime/text_styles.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/popover/failure_line.hpp"
#include "app/shell/popover/popover_strings.hpp"
#include "app/shell/ui/components.hpp"
#include "app/shell/ui/kit_button.hpp"

namespace Brantel::StatusBlocks {
namespace {

using BrantelRuntime::TextStyle;

QLabel* secondary(const QString& text, QWidget* parent, const char* name,
                  TextStyle style = TextStyle::body) {
    return BrantelRuntime::secondaryLabel(text, style, parent, name);
}

// The switch has no default, so a compiler that checks enum switches can point out a phase added
// later; the return after it covers a value outside the listed ones, which shows as idle.
StatusPill::Kind pillKind(BackupPhase::Case c) {
    switch (c) {
        case BackupPhase::Case::upToDate: return StatusPill::Kind::ready;
        case BackupPhase::Case::backingUp: return StatusPill::Kind::busy;
        case BackupPhase::Case::failed: return StatusPill::Kind::failed;
        case BackupPhase::Case::notConnected: return StatusPill::Kind::idle;
    }
    return StatusPill::Kind::idle;
}

const char* pillTitle(BackupPhase::Case c) {
    switch (c) {
        case BackupPhase::Case::upToDate: return "Up to date";
        case BackupPhase::Case::backingUp: return "Backing up";
        case BackupPhase::Case::failed: return "Backup failed";
        case BackupPhase::Case::notConnected: return "Not connected";
    }
    return "Not connected";
}

// Passes the length along with the pointer, so the title needs no terminating zero.
QString providerTitle(const ControlWire::Destination& d) {
    return QString::fromUtf8(ControlWire::title(d.provider).data(),
                             static_cast<qsizetype>(ControlWire::title(d.provider).size()));
}

}  // namespace

// `box` must already have a layout, since it is used unchecked.
void clear(QWidget* box) {
    QLayout* layout = box->layout();
    // `takeAt(0)` gives null once the layout is empty, which ends the loop. It also hands over
    // ownership of the item, and deleting a widget's item doesn't delete the widget, so the two
    // are disposed of separately.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            // Out of the tree at once, the old widget can't be found by name in place of its
            // successor, which carries the same object name.
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
}

void addPhase(QLayout& layout, QWidget* parent, AppModel& model, Surface surface) {
    const BackupPhase phase = model.phase();
    auto* pill = new StatusPill(pillKind(phase.c), pillTitle(phase.c), parent);
    pill->setObjectName("phasePill");
    layout.addWidget(pill);
    switch (phase.c) {
        case BackupPhase::Case::upToDate:
            // With an empty note the popover still gets its label, while the glance shows the pill
            // alone.
            if (surface == Surface::popover || !phase.note.isEmpty())
                layout.addWidget(secondary(phase.note, parent, "phaseNote"));
            return;
        case BackupPhase::Case::backingUp: {
            if (surface == Surface::popover)
                layout.addWidget(secondary(popoverText("popover.time-machine-is-writing-this"),
                                           parent, "uploadText"));
            auto* rail = new UploadRail(phase.fraction, parent);
            rail->setObjectName("uploadRail");
            layout.addWidget(rail);
            if (surface == Surface::popover) {
                const auto status = model.status();
                const auto active = model.activeDestination();
                // Before any status has arrived the line reads as zero bytes, and without an
                // active destination the provider's name is empty; the line is shown either way.
                const std::string durable =
                    BrantelKit::ByteFormat::text(status ? status->durability.durableBytes : 0);
                const QString provider = active ? providerTitle(*active) : QString();
                QLabel* line = secondary(popoverText("popover.durable-in-provider",
                                                     {durable, provider.toStdString()}),
                                         parent, "durableLine", TextStyle::caption);
                line->setFont(BrantelRuntime::font(TextStyle::caption, true));
                layout.addWidget(line);
            }
            return;
        }
        case BackupPhase::Case::failed:
            if (surface == Surface::popover)
                layout.addWidget(new FailureLine(phase.note, parent));
            else
                layout.addWidget(secondary(phase.note, parent, "phaseNote"));
            return;
        case BackupPhase::Case::notConnected:
            // An error and its retry button appear on both surfaces. Without an error the popover
            // gets a hint and the glance only the pill.
            if (auto advice = model.connectionError()) {
                layout.addWidget(new FailureLine(QString::fromStdString(*advice), parent));
                auto* retry = kitButton(ButtonRole::secondary, popoverText("popover.tryagain"),
                                        parent, TextStyle::callout);
                retry->setObjectName("tryAgain");
                retry->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
                // The handler holds the model by reference, so the model must outlive the button
                // and `parent`; the connection ends when either of those is destroyed.
                QObject::connect(retry, &QPushButton::clicked, parent,
                                 [&model] { model.refreshNow(); });
                layout.addWidget(retry);
            } else if (surface == Surface::popover) {
                layout.addWidget(
                    secondary(popoverText("popover.pick-a-bucket-and-brantel"), parent, "hint"));
            }
            return;
    }
}

// The result is plain text worked out now, so it doesn't age by itself: "3 hours ago" stays until
// a caller asks again. RunningView leaves out the row when it is empty.
QString lastBackupNote(const AppModel& model) {
    const auto status = model.status();
    if (!status || !status->lastBackup) return {};
    return relativeDate(status->lastBackup->finishedAt);
}

QString storageValue(const AppModel& model) {
    const auto active = model.activeDestination();
    if (!active) return {};
    // The arguments are passed as views; the temporary string behind the provider's title lives
    // until the full expression ends, long enough for the call.
    return popoverText("popover.storage-value",
                       {providerTitle(*active).toStdString(), active->bucket});
}

// Both rows appear or neither does, so a block never shows space used without its storage.
void addDestinationRows(QLayout& layout, QWidget* parent, AppModel& model) {
    const auto active = model.activeDestination();
    if (!active) return;
    auto* storage = new ReadingRow("Storage", storageValue(model), parent);
    storage->setObjectName("storageRow");
    layout.addWidget(storage);
    auto* used = new ReadingRow("Space used", BudgetText::reading(*active), parent);
    used->setObjectName("spaceRow");
    layout.addWidget(used);
}

}  // namespace Brantel::StatusBlocks
