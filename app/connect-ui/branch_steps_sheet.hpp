// The one-click sign-in sheet: four numbered steps (sign in, account, bucket, key), pickers where
// the wizard asks for a choice, the verified line, and a way back to access keys. A layer inside
// the panel's widget; it starts the sign-in once, when it is first shown.
#pragma once

#include "app/connect-ui/connect_wizard_model.hpp"

#include <QPointer>
#include <QWidget>
#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace BrantelConnect {

// A model the screenshot tooling prepared for the next sheet.
namespace SnapshotWizardStore {
void stage(ConnectWizardModel* model);
ConnectWizardModel* take();
}  // namespace SnapshotWizardStore

class BranchStepsSheet : public QWidget {
    Q_OBJECT
  public:
    // `seeded` (owned by the sheet) is used when given, else a staged model, else a fresh one.
    BranchStepsSheet(ConnectKit::Provider provider, ConnectWizardModel::Context context,
                     std::function<void()> dismiss, ConnectWizardModel* seeded = nullptr,
                     QWidget* parent = nullptr);

    ~BranchStepsSheet() override;

    ConnectWizardModel& model() { return *model_; }
    // The pre-consent page is up.
    bool asking() const { return static_cast<bool>(pendingAnswer_); }
    void showConsent(const ConnectKit::ConsentTexts& texts, std::function<void(bool)> answer);
    // No browser opened the authorization page: the address to open by hand, with a copy button,
    // until the sign-in step ends.
    void showAddress(const QString& address);
    QString shownAddress() const;
    bool started() const { return started_; }
    // "Cancel" and "Enter keys instead": stop a sign-in in flight, then close.
    void exit();

  protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void render();
    QWidget* stepRow(int number, const QString& title, bool done, bool active);

    ConnectWizardModel::Context context_;
    std::function<void()> dismiss_;
    ConnectWizardModel* model_;
    bool started_ = false;
    QVBoxLayout* steps_;
    void answerConsent(bool confirmed);

    std::function<void(bool)> pendingAnswer_;
    QWidget* stepsBox_;
    QWidget* consentPage_;
    QLabel* consentTitle_;
    QLabel* consentBody_;
    QPushButton* consentYes_;
    QPushButton* consentNo_;
    QWidget* addressBox_;
    QPlainTextEdit* address_;
    QWidget* failure_;
    QLabel* failureText_;
};

}  // namespace BrantelConnect
