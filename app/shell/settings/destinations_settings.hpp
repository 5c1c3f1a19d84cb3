// The Destinations pane: the daemon's destinations in a table whose columns the user arranges
// (kept under "destinations.table.columns"), each row with its budget, durability check and
// removal; the previous-history section; the last check's sentence; "Advanced"; the footer.
#pragma once

#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/kit/control_wire.hpp"

class QHeaderView;
class QLabel;
class QLineEdit;
class QPushButton;
namespace BrantelRuntime {
class RoleButton;
}
#include <QTableWidget>
class QVBoxLayout;

namespace BrantelRuntime {
class Preferences;
}

namespace Brantel {

class AppModel;

// The destinations table's column customisation, stored as our own JSON document (the columns'
// order by logical index, the hidden ones, the widths) under "destinations.table.columns".
struct DestinationsColumnState {
    struct Table {
        std::vector<int> order{0, 1, 2, 3, 4};  // visual position -> column
        std::vector<int> hidden;                // columns not shown, ascending
        std::vector<int> widths;                // per column; empty: the defaults
        bool operator==(const Table&) const = default;
    };
    Table table;

    static constexpr const char* kKey = "destinations.table.columns";
    static constexpr int kColumns = 5;

    // The stored state; the default when none is stored or it cannot be read.
    static DestinationsColumnState load();
    // The same, from `prefs`.
    static DestinationsColumnState load(const BrantelRuntime::Preferences& prefs);
    // Stores the state (nothing while Store::isOverridden() holds).
    void save() const;
    QByteArray toJson() const;
    static std::optional<DestinationsColumnState> fromJson(const QByteArray& json);
    // What a header shows, and the state it shows.
    void applyTo(QHeaderView* header) const;
    static DestinationsColumnState of(const QHeaderView* header);

    bool operator==(const DestinationsColumnState&) const = default;
};

// The budget popover's content: the budget in GiB for one destination (empty: no budget).
class BudgetEditor : public QWidget {
    Q_OBJECT
  public:
    BudgetEditor(BrantelKit::ControlWire::Destination destination,
                 std::function<void(std::string)> onSet, QWidget* parent = nullptr);

    // The text a budget opens as: whole GiB, rounded ("%.0f").
    static QString initialText(const std::optional<int64_t>& quotaBytes);
    // Why `text` cannot be set (none when it can: a usable number, or empty for no budget).
    static std::optional<QString> refusal(const QString& text);

    QLineEdit* field() const { return field_; }
    QPushButton* setButton() const { return set_; }
    QPushButton* cancelButton() const { return cancel_; }
    QString reasonText() const;
    void set();
    void cancel();

  protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

  private:
    void validate();
    void dismiss();

    BrantelKit::ControlWire::Destination destination_;
    std::function<void(std::string)> onSet_;
    QLineEdit* field_;
    QLabel* reason_;
    QPushButton* cancel_;
    QPushButton* set_;
};

// A row's actions: "Set budget…"/"Change budget…", "Check durability", "Remove…".
class DestinationActions : public QWidget {
    Q_OBJECT
  public:
    DestinationActions(std::shared_ptr<AppModel> model,
                       BrantelKit::ControlWire::Destination destination,
                       std::function<void()> onVerify, std::function<void()> onRemove,
                       QWidget* parent = nullptr);
    QPushButton* budgetButton() const { return budget_; }
    QPushButton* verifyButton() const { return verify_; }
    QPushButton* removeButton() const { return remove_; }
    const BrantelKit::ControlWire::Destination& destination() const { return destination_; }
    // Opens the budget editor, or the removal confirmation, anchored as on a click.
    BudgetEditor* openBudgetEditor();
    QWidget* openRemoveConfirmation();

  private:
    std::shared_ptr<AppModel> model_;
    BrantelKit::ControlWire::Destination destination_;
    std::function<void()> onRemove_;
    QPushButton* budget_;
    QPushButton* verify_;
    QPushButton* remove_;
};

// The previous-history row: the detection part (opens the adoption sheet, with the failure line)
// and the linked part (the bound prefix, the date, "Stop serving it…").
class AdoptionSettingsRow : public QWidget {
    Q_OBJECT
  public:
    explicit AdoptionSettingsRow(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    QPushButton* detectionButton() const { return detection_; }
    QPushButton* stopButton() const { return stop_; }
    bool showsDetection() const;
    bool showsLinked() const;
    QString failureText() const;
    QWidget* openUnbindConfirmation();

  private:
    void rebuild();

    std::shared_ptr<AppModel> model_;
    QVBoxLayout* column_;
    QPushButton* detection_ = nullptr;
    QPushButton* stop_ = nullptr;
    QLabel* failure_ = nullptr;
};

class DestinationsSettings : public QWidget {
    Q_OBJECT
  public:
    explicit DestinationsSettings(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    ~DestinationsSettings() override;

    static constexpr int kColumns = DestinationsColumnState::kColumns;
    // The table while destinations are listed; none with the empty state.
    QTableWidget* table() const { return table_; }
    QWidget* emptyState() const { return empty_; }
    DestinationActions* actionsFor(int row) const;
    AdoptionSettingsRow* historyRow() const { return history_; }
    QString verifyResult() const;
    QString controlAddress() const;
    // The "Time Machine account" value; empty when the row is absent.
    QString accountName() const;
    const DestinationsColumnState& columns() const { return columns_; }
    // Hides or shows a column as its header menu does.
    void setColumnShown(int column, bool shown);
    void setVerifyResult(const QString& sentence);
    void setAdvancedExpanded(bool on);

  protected:
    // A sheet the adoption flow already asks for shows as soon as the pane does.
    void showEvent(QShowEvent* e) override;

  private:
    // Whether the engine's latest read succeeded (the list and its figures are its own).
    bool engineRead() const;
    void followReadings();
    void rebuildTable();
    void rebuildRows();
    void rebuildHistory();
    void orderTabLater();
    void rebuildAdvanced();
    void columnsChanged();
    void fitTableWidth();
    void shareRoom();
    void fitRowHeights();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void headerMenu(const QPoint& at);

    std::shared_ptr<AppModel> model_;
    DestinationsColumnState columns_;
    QVBoxLayout* tableBox_;
    QPointer<QTableWidget> table_;
    // Per column: the width fitted to its contents (capped, or the person's) and the width that
    // shows them whole.
    std::array<int, DestinationsColumnState::kColumns> fitted_{};
    std::array<int, DestinationsColumnState::kColumns> whole_{};
    QPointer<QWidget> empty_;
    QWidget* historySection_;
    AdoptionSettingsRow* history_ = nullptr;
    QLabel* verify_;
    // Whether the engine was read when the shown check's sentence came; none without one.
    std::optional<bool> verifyRead_;
    // The line that marks the table's figures as the last known.
    QLabel* lastKnown_;
    // Whether the table shows the figures of an engine read now.
    bool shownRead_ = true;
    BrantelRuntime::RoleButton* advancedToggle_;
    QWidget* advanced_;
    QLabel* address_;
    QWidget* accountRow_ = nullptr;
    QLabel* account_ = nullptr;
    bool applyingColumns_ = false;
    QPointer<QWidget> sheet_;
};

}  // namespace Brantel
