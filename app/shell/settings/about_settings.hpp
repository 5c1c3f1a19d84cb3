// AboutSettings: the About pane. The application's name and version, where updates come from and
// what the update machinery is doing, the one-time automatic-update offer, the automatic-check
// switch, opening at login, and the removal section. Everything about updates is read from and
// written to the update state; the pane owns only the login switch's state.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/settings/pane_form.hpp"
#include "app/shell/updates/updater.hpp"

class QCheckBox;
class QLabel;
class QPushButton;

namespace Brantel {

class RemovalFlow;
class RemovalSection;
class UpdateVoice;

class AboutSettings : public PaneColumn {
    Q_OBJECT
  public:
    // Over the application's update state and a removal flow with its defaults.
    explicit AboutSettings(QWidget* parent = nullptr);
    // Over `voice` and `removal` (tests), with the build's update settings or `updates`.
    AboutSettings(UpdateVoice& voice, std::shared_ptr<RemovalFlow> removal,
                  QWidget* parent = nullptr);
    AboutSettings(UpdateVoice& voice, std::shared_ptr<RemovalFlow> removal,
                  Updater::Settings updates, QWidget* parent = nullptr);

    // "Version %@ (%@)" of the bundle's version and build; "0" and "1" stand for missing ones.
    static QString versionLine(const std::optional<std::string>& version,
                               const std::optional<std::string>& build);

    bool loginEnabled() const { return loginEnabled_; }
    const std::optional<QString>& loginMessage() const { return loginMessage_; }

    QLabel* versionLabel() const { return version_; }
    QLabel* aboutLineLabel() const { return aboutLine_; }
    QWidget* updateRow() const { return updateRow_; }
    QLabel* updateLineLabel() const { return updateLine_; }
    QPushButton* installButton() const { return install_; }
    QWidget* offer() const { return offer_; }
    QPushButton* acceptButton() const { return accept_; }
    QPushButton* declineButton() const { return decline_; }
    QCheckBox* automaticToggle() const { return automatic_; }
    QCheckBox* loginToggle() const { return login_; }
    QLabel* loginStatusLabel() const { return loginStatus_; }
    RemovalSection* removal() const { return removal_; }

    // The login-item change for a wanted value, as the switch runs it.
    void changeLoginItem(bool wanted);

    // Screenshots stage a ready update in a build without an update feed; while `on`, the About
    // line reads a wired feed, as a release build that finds an update has, instead of the
    // running build's settings.
    static void stageReleaseFeed(bool on);

  private:
    void followUpdates();
    void showLoginState();

    UpdateVoice& voice_;
    Updater::Settings updates_;
    bool loginEnabled_ = false;
    std::optional<QString> loginMessage_;

    QLabel* version_;
    QLabel* aboutLine_;
    QWidget* updateRow_;
    QLabel* updateLine_;
    QPushButton* install_;
    QWidget* offer_;
    QLabel* offerLine_;
    QPushButton* accept_;
    QPushButton* decline_;
    QCheckBox* automatic_;
    QCheckBox* login_;
    QLabel* loginStatus_;
    RemovalSection* removal_;
};

}  // namespace Brantel
