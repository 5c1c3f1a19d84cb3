// The access-key sheet: five input rows, for Amazon S3 the policy row, the round trip's progress
// and result, and one button that verifies and connects. A layer inside the panel's widget.
#pragma once

#include "app/connect-ui/guided_keys_model.hpp"

#include <QWidget>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
namespace brantel_platform {
class Workspace;
}

namespace BrantelConnect {

class GuidedKeysSheet : public QWidget {
    Q_OBJECT
  public:
    // `dismiss` closes the sheet (Cancel, Escape, "Use one-click instead").
    GuidedKeysSheet(ConnectKit::Provider provider, ConnectKit::ConnectionManager& manager,
                    ConnectKit::Http& http, brantel_platform::Pasteboard& pasteboard,
                    brantel_platform::Workspace* workspace, std::function<void()> dismiss,
                    QWidget* parent = nullptr);
    // For tests and the screenshot tool: a sheet over a model made elsewhere.
    GuidedKeysSheet(GuidedKeysModel* model, brantel_platform::Workspace* workspace,
                    std::function<void()> dismiss, QWidget* parent = nullptr);
    // A verification still running keeps the model until it ends.
    ~GuidedKeysSheet() override;

    GuidedKeysModel& model() { return *model_; }
    QLineEdit* field(const QString& name) const;
    // The endpoint's failure line as shown (empty while none shows).
    QString endpointProblemText() const;
    // The line under the form while Verify & connect is disabled (empty while hidden).
    QString missingText() const;
    QPushButton* connectButton() const { return connect_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void build(brantel_platform::Workspace* workspace);
    void render();

    GuidedKeysModel* model_;
    std::function<void()> dismiss_;
    QLineEdit *endpoint_, *bucket_, *region_, *accessKey_, *secret_;
    QLabel* endpointProblem_;
    QLabel* missing_;
    QPushButton* clearClipboard_;
    QPushButton* policy_ = nullptr;
    QLabel* policyLine_ = nullptr;
    QWidget* probeRunning_;
    QWidget* probeResult_;
    QLabel* probeText_;
    class SymbolView* probeMark_;
    QWidget* saveFailure_;
    QLabel* saveFailureText_;
    QPushButton* useOneClick_;
    QWidget* connectedRow_;
    QLabel* connectedText_;
    QPushButton* connect_;
    // The person edited the endpoint or pressed the connect button: its problem may show.
    bool endpointJudged_ = false;
};

}  // namespace BrantelConnect
