// The menu-bar mark as a widget for the settings panes' previews: the mark in its up-to-date
// phase alone, or with the word of a running backup beside it in the theme's accent text colour,
// each with 4 points on the left and right. Colours follow the widget's appearance and the
// theme, and it redraws when the theme changes.
#pragma once

#include <QWidget>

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

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    ThemeStore& store_;
    Content content_;
};

}  // namespace Brantel
