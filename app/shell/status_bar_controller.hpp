// StatusBarController: the application's permanent surface, the tray icon (or, without a tray,
// a small always-on-top strip window) that shows the backup phase, and the popover that opens
// under it. It renders from the model's phase and the presence preferences, re-renders when
// either changes, and tells the model whether the popover shows (which drives the polling).
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/shell/app_model.hpp"
#include "app/shell/menubar/menu_bar_mark.hpp"
#include "app/shell/menubar/presence_store.hpp"
#include "app/shell/menubar/status_view_icon.hpp"
#include "platform/desktop/desktop_settings.hpp"

class QMenu;
class QScrollArea;
class QSystemTrayIcon;
class QTimer;

namespace Brantel {

// Where the popover shows for the tray icon at `icon`, given `available`, the available area of
// the screen that holds the icon, and the size its content asks for: centred on the icon, below it
// (above it when the icon sits in the lower half of the area), kept `kScreenMargin` clear of the
// area's edges other than the one at the icon, as tall as the content or as the room there allows.
// When the content is taller it `scrolls`, and the frame is wider by the scroll bar's `scrollBar`.
struct PopoverPlacement {
    static constexpr int kScreenMargin = 8;
    QRect frame;
    bool scrolls = false;
    bool operator==(const PopoverPlacement&) const = default;
};
PopoverPlacement placePopover(const QRect& icon, const QRect& available, QSize content,
                              int scrollBar = 0);

// The popover: a frameless popup window (a click outside closes it). Its content sits in a scroll
// area; the window is as large as the content asks, within the available area of its screen, and
// the content scrolls inside when it is taller than that.
class PopoverWindow : public QWidget {
    Q_OBJECT
  public:
    explicit PopoverWindow(QWidget* parent = nullptr);
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // Places the popover for the tray icon at `icon` (global coordinates), and again whenever the
    // content's size changes while it is anchored there.
    void placeFor(const QRect& icon);
  signals:
    void didClose();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

  private:
    // Sizes and places the window for the content's size now: at its anchor when it has one,
    // else where it stands, kept inside its screen (a popover that grows while shown moves back
    // inside).
    void fit();

    QScrollArea* scroll_;
    QWidget* holder_;
    QWidget* edge_;
    QPointer<QWidget> content_;
    std::optional<QRect> anchor_;
    bool fitting_ = false;
};

// The surface used when no tray runs: it draws the same view and toggles the popover on a click.
class StripWindow : public QWidget {
    Q_OBJECT
  public:
    explicit StripWindow(QWidget* parent = nullptr);
    void setView(const StatusView& view);
  signals:
    void clicked();

  protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;

  private:
    StatusView view_;
};

class StatusBarController : public QObject {
    Q_OBJECT
  public:
    enum class View { paddedMark, readout };
    enum class Length { variable, fitting };
    // What applyPresence() chose last.
    struct Rendered {
        View view = View::paddedMark;
        QString word;  // empty: no word
        Length length = Length::variable;
        MenuBarPhase phase = MenuBarPhase::idle;
        QString accessibilityLabel;
        QString accessibilityValue;
        double width = 0;  // the view's width in points
    };
    // The popover's starting size.
    static constexpr int kPopoverWidth = 340;
    static constexpr int kPopoverHeight = 320;

    StatusBarController(std::shared_ptr<AppModel> model, PresenceStore& presence,
                        brantel_platform::DesktopSettings& desktop, QObject* parent = nullptr);
    ~StatusBarController() override;

    // The word the readout shows beside the mark in `phase` (empty: the mark alone): always the
    // phase's title, never none, and while an action is needed every phase but the steady
    // "up to date".
    static QString readoutWord(const BackupPhase& phase, PresenceStore::ReadoutDetail detail);

    void applyPresence();
    // The menu the tray icon opens on a right click: on the icon now, and on every icon made
    // later (a tray host that stops and starts again gets a new one).
    void setTrayMenu(QMenu* menu);
    // Moves the view between the tray and the strip when a tray appeared or went away (checked
    // every 2 seconds).
    void followTray();
    // Whether a tray runs; the desktop's answer unless a test sets it.
    void setTrayAvailableForTest(std::function<bool()> available);
    void togglePopover();
    void showPopover();
    void remakePopoverContent();

    bool popoverShown() const;
    const Rendered& rendered() const { return rendered_; }
    int renderCount() const { return renders_; }
    QString toolTip() const;
    // The current view, with the colours of the bar's appearance and the drawing time now.
    StatusView statusView() const;
    // The icon the tray shows: the current view, drawn at the tray's size and pixel ratio.
    QIcon trayIcon() const { return statusView().icon(); }
    bool timelineRunning() const;
    PopoverWindow* popover() const { return popover_; }
    StripWindow* strip() const { return strip_; }
    QSystemTrayIcon* tray() const { return tray_; }
    // The drawing time (Unix milliseconds); the wall clock unless a test sets it.
    void setDrawingTimeForTest(std::function<qint64()> now) { drawingTime_ = std::move(now); }

  private:
    void popoverWillShow();
    void popoverDidClose();
    void chooseSurface();
    void showSurfaceView();
    void fitTrayWidth(double viewWidth);
    bool darkBar() const;
    QWidget* makeContent();

    std::shared_ptr<AppModel> model_;
    PresenceStore& presence_;
    brantel_platform::DesktopSettings& desktop_;
    PopoverWindow* popover_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    StripWindow* strip_ = nullptr;
    QTimer* timeline_ = nullptr;
    QTimer* trayWatch_ = nullptr;
    Rendered rendered_;
    int renders_ = 0;
    QElapsedTimer sinceClose_;
    std::function<qint64()> drawingTime_;
    std::function<bool()> trayAvailable_;
    QPointer<QMenu> trayMenu_;
};

}  // namespace Brantel
