// One row of the connect panel's provider list: a clickable header (letter tile, title and kind
// word, chevron) and, while the panel has it expanded, the way to connect that provider.
#pragma once

#include <QString>
#include <functional>

#include "app/connect-ui/connect_widgets.hpp"
#include "app/connect/provider.hpp"

class QPushButton;

namespace BrantelConnect {

class ProviderRow : public RoundedBox {
    Q_OBJECT
  public:
    ProviderRow(ConnectKit::Provider provider, bool oneClickRegistered, bool isExpanded,
                std::function<void()> onExpand, std::function<void()> onSignIn,
                std::function<void()> onKeys, QWidget* parent = nullptr);

    // Title, " — ", kind word.
    static QString scanLine(ConnectKit::Provider provider);
    ConnectKit::Provider provider() const { return provider_; }
    bool isExpanded() const { return expanded_; }
    bool hover() const { return hover_; }
    QPushButton* header() const { return header_; }
    QString headerAccessibleName() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refreshFill();

    ConnectKit::Provider provider_;
    bool expanded_;
    bool hover_ = false;
    QPushButton* header_;
};

}  // namespace BrantelConnect
