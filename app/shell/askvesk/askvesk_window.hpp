// The assistant window's content. It shows one of two lanes of its own assistant model: the
// conversation (a question field, the answers with their cited files, the stronger-model toggle
// with its consent line) or the plain find (file-name terms and the matching rows). The lane is
// chosen anew on every change: messages give the conversation; else a find result gives the find
// lane; else the on-device model's availability decides. Every text that comes from backups or
// from the daemon is shown as plain text.
#pragma once

#include <QFrame>
#include <QPlainTextEdit>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <memory>

#include "app/kit/control_client.hpp"
#include "app/shell/askvesk/askvesk_model.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace Brantel {

class AppModel;

// How both views bring up Time Machine at a cited file.
namespace AskVeskOpening {
class Surface {
  public:
    virtual ~Surface() = default;
    virtual void reveal(const AskVeskModel::TimeMachineTarget& target) = 0;
};
// Through the application's workspace port: the system's backup browser brought up for the
// target. This system has none: the workspace shows the target's snapshot and path to copy.
class SystemSurface final : public Surface {
  public:
    void reveal(const AskVeskModel::TimeMachineTarget& target) override;
};
}  // namespace AskVeskOpening

// One cited file: a symbol, the name and the cite, and "Open" when it can be opened. Read out as
// one element, "<name>, <cite>"; the probe "citation" of `parentArea`.
class CitationRow : public QWidget {
    Q_OBJECT
  public:
    CitationRow(AskVeskModel::Citation citation, std::shared_ptr<AppModel> model,
                const QString& parentArea, QWidget* parent = nullptr);
    const AskVeskModel::Citation& citation() const { return citation_; }
    QPushButton* openButton() const { return open_; }

  private:
    AskVeskModel::Citation citation_;
    std::shared_ptr<AppModel> model_;
    QPushButton* open_ = nullptr;
};

// One message: its text verbatim, its citations, and "Open in Time Machine" when it has an action.
class MessageBubble : public QFrame {
    Q_OBJECT
  public:
    MessageBubble(AskVeskModel::Message message, std::shared_ptr<AppModel> model,
                  QWidget* parent = nullptr);
    QPushButton* actionButton() const { return action_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    AskVeskModel::Message message_;
    QPushButton* action_ = nullptr;
};

// The conversation's field: grows with its text; Return submits, Shift+Return breaks the line.
class QuestionField : public QPlainTextEdit {
    Q_OBJECT
  public:
    explicit QuestionField(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  signals:
    void submitted();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class AskVeskWindow : public QWidget {
    Q_OBJECT
  public:
    enum class Lane { conversation, find };

    // A window over its own new assistant model; `model` is what its message bubbles read.
    explicit AskVeskWindow(BrantelKit::ControlClient client,
                           std::shared_ptr<AppModel> model = nullptr, QWidget* parent = nullptr);

    static QString aboutCopy();
    static QString fallbackNote();
    // "Your file names and this question leave your Mac."
    static QString consentLine();
    // Spaces and tabs trimmed from both ends; line breaks stay.
    static QString trimmedForSend(const QString& text);

    AskVeskModel& session() { return *session_; }
    Lane lane() const { return lane_; }
    // The lane the rules choose for the model's current state.
    Lane chosenLane() const;

    QuestionField* questionField() const { return question_; }
    QPushButton* askButton() const { return ask_; }
    QCheckBox* strongerModelToggle() const { return toggle_; }
    QLabel* consentLabel() const { return consent_; }
    QLineEdit* findField() const { return findTerms_; }
    QPushButton* findButton() const { return find_; }
    QScrollArea* messageScroll() const { return scroll_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QWidget* buildConversation();
    QWidget* buildFind();
    void render();
    void renderMessages();
    void renderFindAnswer();
    void updateButtons();
    bool refuses(const QString& trimmed) const;
    void send();
    void runFind();

    std::shared_ptr<AppModel> model_;
    AskVeskModel* session_;
    Lane lane_ = Lane::find;
    QVBoxLayout* column_ = nullptr;
    // Conversation lane.
    QWidget* conversation_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* bubbles_ = nullptr;
    QWidget* errorLine_ = nullptr;
    QLabel* errorText_ = nullptr;
    QuestionField* question_ = nullptr;
    QPushButton* ask_ = nullptr;
    QCheckBox* toggle_ = nullptr;
    QLabel* consent_ = nullptr;
    size_t shownMessages_ = 0;
    bool messagesShown_ = false;
    bool pinToBottom_ = false;
    // Find lane.
    QWidget* findLane_ = nullptr;
    QVBoxLayout* findColumn_ = nullptr;
    QLabel* note_ = nullptr;
    QLineEdit* findTerms_ = nullptr;
    QPushButton* find_ = nullptr;
    QWidget* answer_ = nullptr;
};

}  // namespace Brantel
