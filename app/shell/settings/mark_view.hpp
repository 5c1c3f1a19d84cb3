// The menu-bar mark as a widget for the settings panes' previews: the mark in its up-to-date
// phase alone, or with the word of a running backup beside it in the theme's accent text colour,
// each with 4 points on the left and right. Colours follow the widget's appearance and the
// theme, and it redraws when the theme changes.
#pragma once

#include <QWidget>
#include <functional>

namespace Brantel {

class ThemeStore;

class MarkView : public QWidget {
    Q_OBJECT
  public:
    enum class Content { mark, readout };
    MarkView(ThemeStore& store, Content content, QWidget* parent = nullptr);

    Content content() const { return content_; }
    void setContent(Content content);
    // The word beside the mark ("Backing up").
    static QString word();
    // What the view stands on (by default its window colour): the word takes the tray's rule on
    // it, the accent text or the shade of it nearest to it that reads at 4.5:1.
    void setGround(std::function<QColor(const QWidget*)> ground);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    ThemeStore& store_;
    Content content_;
    std::function<QColor(const QWidget*)> ground_;
};

}  // namespace Brantel
