// RunningView: the popover's screen once storage is connected. From the top: the backup phase as
// a pill with its explanation, the activation card, a divider, the readings (last backup, the
// adoption offer or its outcome, the active destination and its space) and the popover menu.
// It reads everything from the model and builds its blocks again whenever what it reads changes.
// AdoptionRow announces an earlier backup history found in the bucket and opens the adoption
// sheet.
#pragma once

#include <QPushButton>
#include <QWidget>
#include <memory>

class QVBoxLayout;

namespace Brantel {

class AppModel;
class PopoverMenu;

class AdoptionRow : public QPushButton {
    Q_OBJECT
  public:
    explicit AdoptionRow(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    // The second line ("1.5 KiB · last backup unknown", or the failure), empty when none.
    QString secondLine() const;

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    void resizeEvent(QResizeEvent* e) override;

  private:
    std::shared_ptr<AppModel> model_;
    QWidget* content_;
};

class RunningView : public QWidget {
    Q_OBJECT
  public:
    explicit RunningView(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);

    PopoverMenu* menu() const { return menu_; }
    // The finish time of the last backup relative to now; empty without one.
    QString lastBackupNote() const;

  protected:
    void showEvent(QShowEvent* e) override;

  private:
    void rebuild();
    void rebuildPhase();
    void rebuildReadings();

    std::shared_ptr<AppModel> model_;
    QWidget* phase_;
    QWidget* readings_;
    PopoverMenu* menu_;
};

}  // namespace Brantel
