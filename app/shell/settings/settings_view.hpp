// The settings window's content: a splitter whose sidebar lists the panes (bound to the model's
// `settingsTab`) above a pinned search bar, and whose detail column shows the selected pane's
// page (the status banner over the pane's 520-point form) in a scroll area as tall as the page
// up to 640 points. Switching panes makes the page and its scroll area afresh.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

#include "app/shell/settings/settings_tab.hpp"

class QLabel;
class QLineEdit;
class QListWidget;
class QScrollArea;
class QSplitter;
class QStackedWidget;
class QToolButton;

namespace Brantel {

class AppModel;
class EmptyStateView;

class SettingsView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kSidebarMin = 210;
    static constexpr int kSidebarMax = 320;
    // Wide enough for the Destinations table's five columns and its row actions, unscrolled.
    static constexpr int kFormWidth = 880;
    static constexpr int kMaxDetailHeight = 640;
    static constexpr int kDetailMargin = 24;
    static constexpr int kHandleWidth = 1;
    // The window's width as it opens: the sidebar at its ideal width beside the form.
    static constexpr int kWidth = kSidebarMin + kHandleWidth + kFormWidth + kDetailMargin;

    explicit SettingsView(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);

    // The panes whose title and keywords hold `query` (trimmed, case and diacritics folded), in
    // sidebar order; every pane for an empty query.
    static std::vector<SettingsTab> panes(const QString& query);
    // The folding the search compares with.
    static QString fold(const QString& text);
    // The page of a pane: the banner over the pane's form.
    static QWidget* makePage(const std::shared_ptr<AppModel>& model, SettingsTab tab,
                             QWidget* parent);

    // The search text; setting it acts as typing it would.
    QString search() const;
    void setSearch(const QString& text);
    // Return in the search field: selects the first match and leaves the field.
    void acceptFirstMatch();
    // The panes the sidebar lists now.
    std::vector<SettingsTab> listed() const;

    QLineEdit* searchField() const { return search_; }
    QToolButton* clearButton() const { return clear_; }
    QListWidget* sidebar() const { return list_; }
    QSplitter* splitter() const { return splitter_; }
    // The no-results placeholder (shown only while nothing matches).
    EmptyStateView* noResults() const { return noResults_; }
    bool showsNoResults() const;
    QScrollArea* detail() const { return area_; }
    // The page shown now, and the pane it belongs to.
    QWidget* page() const { return page_; }
    SettingsTab shownTab() const { return shownTab_; }

    // The window's width (`kWidth`) and the height of the page shown.
    QSize sizeHint() const override;

  protected:
    void changeEvent(QEvent* e) override;

  signals:
    // A new page was made (after a pane change).
    void pageChanged(SettingsTab tab);

  private:
    void searchChanged(const QString& text);
    void rebuildList();
    void selectModelTab();
    void showPane();
    void paintSymbols();

    std::shared_ptr<AppModel> model_;
    QSplitter* splitter_;
    QStackedWidget* listStack_;
    QListWidget* list_;
    EmptyStateView* noResults_;
    QLineEdit* search_;
    QToolButton* clear_;
    QLabel* glass_;
    QWidget* detailColumn_;
    QScrollArea* area_ = nullptr;
    QPointer<QWidget> page_;
    SettingsTab shownTab_ = SettingsTab::destinations;
    bool rebuilding_ = false;
};

}  // namespace Brantel
