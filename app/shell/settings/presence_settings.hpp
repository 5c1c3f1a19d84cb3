// PresenceSettings: the Menu Bar pane. How the application shows itself in the tray (the mark
// alone, or with the word of the backup phase, and when the word shows), a mock menu bar drawn as
// the current choice would show it, and while guided activation runs or has failed, the Setup
// row with its progress or its failure and "Try Again".
#pragma once

#include <QWidget>
#include <memory>

#include "app/shell/activation/activation_model.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/settings/pane_form.hpp"

class QLabel;
class QPushButton;
class QRadioButton;

namespace Brantel {

class AppModel;
class MarkView;
class ThemeStore;

// The mock menu bar: three system symbols, then the status item at the trailing end on a
// rounded highlight in the accent text colour at 12 %. Its flat fill takes the light or dark bar
// colour of the window's own palette.
class MenuBarPreview : public QWidget {
    Q_OBJECT
  public:
    MenuBarPreview(ThemeStore& store, QWidget* parent = nullptr);
    void show(PresenceStore::Mode mode, PresenceStore::ReadoutDetail detail);
    // Whether the status item shows the word beside the mark.
    bool showsWord() const;
    // The bar's fill for a light or dark window.
    static QColor material(bool looksDark);
    bool looksDark() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    ThemeStore& store_;
    MarkView* mark_;
    QWidget* item_;
};

// The Setup row: the spinner with the stage's line while working; the failure sentence and
// "Try Again" when failed; empty otherwise.
class PermissionStateRow : public QWidget {
    Q_OBJECT
  public:
    PermissionStateRow(const ActivationModel::Phase& phase, AppModel& model,
                       QWidget* parent = nullptr);
    QString lineText() const;
    QPushButton* tryAgain() const { return tryAgain_; }
    bool showsSpinner() const { return spinner_ != nullptr; }

  private:
    QLabel* line_ = nullptr;
    QPushButton* tryAgain_ = nullptr;
    QWidget* spinner_ = nullptr;
};

class PresenceSettings : public PaneColumn {
    Q_OBJECT
  public:
    // Over the application's presence store, model and theme.
    explicit PresenceSettings(QWidget* parent = nullptr);
    PresenceSettings(PresenceStore& presence, AppModel& model, ThemeStore& theme,
                     QWidget* parent = nullptr);

    QRadioButton* modeButton(PresenceStore::Mode m) const;
    QRadioButton* detailButton(PresenceStore::ReadoutDetail d) const;
    QWidget* detailPicker() const { return detailPicker_; }
    MenuBarPreview* preview() const { return preview_; }
    // The Setup section while it shows; none otherwise.
    QWidget* setupSection() const { return setup_; }
    PermissionStateRow* setupRow() const { return setupRow_; }

  private:
    void follow();
    void followActivation();

    PresenceStore& presence_;
    AppModel& model_;
    ThemeStore& theme_;
    QRadioButton* modes_[2];
    QRadioButton* details_[3];
    QWidget* detailPicker_;
    MenuBarPreview* preview_;
    QWidget* setup_ = nullptr;
    PermissionStateRow* setupRow_ = nullptr;
};

}  // namespace Brantel
