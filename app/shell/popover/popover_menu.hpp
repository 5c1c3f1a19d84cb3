// PopoverMenu: the commands at the foot of the running screen, looking and behaving like a menu:
// one row per command with a symbol and a title, a highlight under the pointer, keyboard
// navigation with the arrow keys, Return, Enter and Space on the focused row, and Ctrl+Q on the
// quit row. Escape on a row closes the popover, as it does anywhere in it.
#pragma once

#include <QColor>
#include <QString>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QVariantAnimation;

namespace Brantel {

class AppModel;

class PopoverMenuRow : public QWidget {
    Q_OBJECT
  public:
    PopoverMenuRow(int index, QString title, QString symbol, QString shortcutHint,
                   std::function<void()> action, QWidget* parent = nullptr);
    int index() const { return index_; }
    QString title() const { return title_; }
    QString symbol() const { return symbol_; }
    QString shortcutHint() const { return hint_; }
    void trigger() const { action_(); }
    // The highlight's strength now (0 none ... 1 full).
    double highlight() const { return highlight_; }
    void setHighlighted(bool on);

    QSize sizeHint() const override;

  signals:
    void entered(int index);
    void left(int index);
    void clicked(int index);
    void focused(int index);

  protected:
    void focusInEvent(QFocusEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

  private:
    int index_;
    QString title_, symbol_, hint_;
    std::function<void()> action_;
    double highlight_ = 0;
    QVariantAnimation* fade_;
};

class PopoverMenu : public QWidget {
    Q_OBJECT
  public:
    explicit PopoverMenu(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);

    // Builds the rows again (the update state decides whether the install row shows); no row is
    // focused or under the pointer afterwards. A change of the update state while the menu
    // exists brings the install row or takes it away at once.
    void rebuild();
    const std::vector<PopoverMenuRow*>& rows() const { return rows_; }
    int dividerCount() const;
    std::optional<int> focusedRow() const { return focused_; }
    std::optional<int> hovered() const { return hovered_; }
    void setFocusedRow(std::optional<int> row);
    // The row with `title`, if shown.
    PopoverMenuRow* row(const QString& title) const;

  protected:
    void keyPressEvent(QKeyEvent* e) override;
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    // The install row follows the update state; the focused and hovered indices stay as they are.
    void followUpdateState();
    bool showsInstallRow() const;
    void setHovered(std::optional<int> row);
    void add(QString title, QString symbol, std::function<void()> action, QString hint = {});

    std::shared_ptr<AppModel> model_;
    std::vector<PopoverMenuRow*> rows_;
    std::vector<QWidget*> dividers_;
    std::optional<int> focused_;
    std::optional<int> hovered_;
    QPointer<QWidget> watched_;
    bool installRow_ = false;
};

}  // namespace Brantel
