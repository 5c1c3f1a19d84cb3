// FrameAutosave: a window's frame kept under a fixed name in the application's preferences, so
// that it opens again where it was, also after a restart. A name is held by one window at a time;
// a second window asking for a held name is refused (it is then centred and its frame not kept).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QWidget;

namespace Brantel {

class FrameAutosave : public QObject {
    Q_OBJECT
  public:
    // Restores the frame saved under `name` (if any) and keeps it saved on every move, resize
    // and close. False when another open window holds the name: the window is centred instead.
    static bool attach(QWidget* window, const QString& name);
    // The preference key of a name.
    static QString key(const QString& name);
    // Whether a frame is saved under `name`.
    static bool saved(const QString& name);
    // The name `window`'s frame is kept under (empty when it keeps none).
    static QString nameOf(const QWidget* window);
    // Moves `window` to the centre of its screen's available area.
    static void centre(QWidget* window);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    FrameAutosave(QWidget* window, QString name);
    ~FrameAutosave() override;
    void save();

    QWidget* window_;
    QString name_;
    QByteArray kept_;  // the frame saved last
};

}  // namespace Brantel
