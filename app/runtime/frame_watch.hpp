// FrameWatch: follows one widget's frame in its top-level window's coordinates (device-independent
// pixels, origin at the top-left corner of the window's content). It reports the frame when the
// widget is first shown and whenever the frame changes, its own moves and resizes as well as those
// of its ancestors (layout passes, scrolling) included, and reports the widget gone when it is
// hidden or destroyed. It is a child object of the widget, so it lives exactly as long as it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace BrantelRuntime {

class FrameWatch : public QObject {
  public:
    using Frame = std::function<void(const QRectF&)>;
    using Gone = std::function<void()>;
    // Attaches a watch named `name` to `widget`; reports at once when the widget is on screen.
    static FrameWatch* attach(QWidget* widget, const char* name, Frame onFrame, Gone onGone);
    ~FrameWatch() override;

    // The frame of `widget` in its window's coordinates.
    static QRectF frameInWindow(const QWidget* widget);
    // Measures now and reports when the frame differs from the last one reported.
    void measure();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    FrameWatch(QWidget* widget, Frame onFrame, Gone onGone);
    void hookAncestors();
    void leave();

    QWidget* widget_;
    Frame onFrame_;
    Gone onGone_;
    std::optional<QRectF> last_;
    std::vector<QPointer<QWidget>> hooked_;
};

}  // namespace BrantelRuntime
