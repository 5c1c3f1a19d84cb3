// PopoverView: the root of the popover under the status item. It shows the connect screen (the
// connect host with the activation card under it) or the running screen, as the model's
// `popover` says; fixes the width at 340 points with 16 points of margin; paints the popover's
// surface (PopoverScrim); lays the adoption sheet's page over the content (430 points high)
// whenever the adoption flow asks for it; and clears the flow's just-linked announcement when the
// popover closes. ConnectHostView hosts the connect panel and is the one place that hands the
// connection kit's events (finished runs, disconnected accounts) to the model.
#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/connect-ui/snapshot_sheet.hpp"
#include "app/runtime/keyboard_place.hpp"

class QVBoxLayout;

namespace Brantel {

class AppModel;
class RunningView;
struct Appearance;

namespace PopoverScrim {
// The surface colour (with its opacity as alpha) for an appearance; `reduceTransparency` is the
// desktop's setting at the moment of drawing.
QColor color(bool dark, bool increasedContrast, bool reduceTransparency);
inline constexpr double kCornerRadius = 10;
}  // namespace PopoverScrim

class ConnectHostView : public QWidget {
    Q_OBJECT
  public:
    ConnectHostView(std::shared_ptr<AppModel> model,
                    std::optional<BrantelConnect::SnapshotSheet> snapshotSheet,
                    QWidget* parent = nullptr);
    // How many drains have handed events on (each starts one task).
    int forwardingTasks() const { return tasks_; }
    // The connect panel it embeds; none while no panel is registered.
    QWidget* panel() const { return panel_; }

  signals:
    // The panel's size changed (a sheet came or went): the popover fits it again.
    void sizeWanted();

  protected:
    void showEvent(QShowEvent* e) override;
    bool event(QEvent* e) override;

  private:
    void drainConnectEvents();

    std::shared_ptr<AppModel> model_;
    QWidget* panel_ = nullptr;
    int tasks_ = 0;
};

class PopoverView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 340;
    static constexpr int kMargin = 16;
    static constexpr int kSheetHeight = 430;

    explicit PopoverView(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);

    QWidget* screen() const { return screen_; }
    RunningView* runningView() const;
    ConnectHostView* connectHost() const;
    // The adoption sheet's page while it shows.
    QWidget* sheet() const { return sheet_; }
    // What the platform's dismissal of the sheet does: the flow hears `sheetDismissed`.
    void dismissSheet();

  protected:
    void paintEvent(QPaintEvent*) override;
    void hideEvent(QHideEvent* e) override;

  private:
    void showScreen();
    void followSheet();
    // The connect screen takes the panel's width (a sheet's is wider than the popover's).
    void fitConnectHost();
    void applyFrame();
    bool sheetWanted() const;

    std::shared_ptr<AppModel> model_;
    QVBoxLayout* column_;
    QPointer<QWidget> screen_;
    QPointer<QWidget> sheet_;
    // The control that had the keyboard as the sheet opened.
    BrantelRuntime::KeyboardPlace::Opener opener_;
};

}  // namespace Brantel
