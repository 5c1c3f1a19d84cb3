// What the application's windows share: a scroll area exactly as tall as its content up to a
// maximum (FitsContent), a window that never opens with a text field focused (WindowHook), the
// edge of a window of its own (PopupEdge), and the two window preferences (WindowStateStore).
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "app/runtime/observable.hpp"

class QScrollArea;

namespace BrantelRuntime {
class Preferences;
}

namespace Brantel {

inline constexpr const char* kWindowFloatKey = "window.float";
inline constexpr const char* kWindowOpenAtLaunchKey = "window.openAtLaunch";

// Where a window of `size` whose top-left wants to be at `at` goes so that it stays inside
// `area` (left and top win when it is larger than the area).
QPoint keptInside(QPoint at, QSize size, const QRect& area);

// Makes a vertical scroll area as tall as its content (the ceiling of its height, in whole
// points) up to `max`, scrolling only beyond it. A change smaller than one point keeps the height;
// with no height measured yet (or a content height of 0) the area keeps no fixed height.
class FitsContent : public QObject {
    Q_OBJECT
  public:
    FitsContent(QScrollArea* area, double max);

    // The next stored height for a measured ceiling.
    static std::optional<int> next(std::optional<int> stored, int measuredCeiling);

    double max() const { return max_; }
    std::optional<int> height() const { return height_; }
    // Takes the content's measured height (points, maybe fractional).
    void measured(double contentHeight);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void measureContent();
    void applyHeight();

    QScrollArea* area_;
    QPointer<QWidget> watched_;  // the content whose layout changes are followed
    double max_;
    std::optional<int> height_;
    std::optional<int> lastCeiling_;
};

// Keeps a window from starting with a text field focused: when the window first shows, and when
// it becomes active again after it was closed, the focus is taken from every control (the window
// itself holds it) on the next turn of the event loop. Switching away and back without closing
// leaves the focus where it was.
class WindowHook : public QObject {
    Q_OBJECT
  public:
    // Hooks the window `window` (the hook lives as long as it).
    static WindowHook* install(QWidget* window);

    bool reopened() const { return reopened_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    explicit WindowHook(QWidget* window);
    void clear();

    QWidget* window_;
    bool reopened_ = false;
    bool pending_ = true;  // a clear is owed at the next show or activation
};

// The two window preferences: whether the floating status window shows, and whether the settings
// window opens at launch. Every assignment stores the key unless Store::isOverridden() holds;
// observers hear only of a change.
// The edge of a window of its own that paints its own surface to its rim (the tray's popover):
// the popups' edge, over 3:1 against the window and a field's base in light and dark, stroked
// round the window's rectangle with corners of `radius`, over the content. Laid over the whole
// window by its owner; it takes no input.
class PopupEdge : public QWidget {
    Q_OBJECT
  public:
    PopupEdge(double radius, QWidget* window);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double radius_;
};

class WindowStateStore {
  public:
    explicit WindowStateStore(BrantelRuntime::Preferences& prefs);
    static WindowStateStore& shared();

    // `float` of the preferences ("window.float").
    BrantelRuntime::Observable<bool> floating{false};
    BrantelRuntime::Observable<bool> openAtLaunch{false};
    void setFloat(bool on);
    void setOpenAtLaunch(bool on);

  private:
    BrantelRuntime::Preferences& prefs_;
};

}  // namespace Brantel
