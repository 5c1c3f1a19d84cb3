// The in-process notice "brantel.adoption-landed" (no object, no user information): posted by the
// adoption model after a confirmed link and after an unbind; the application model refreshes.
#pragma once

#include <QObject>

namespace Brantel {

inline constexpr const char* kAdoptionLanded = "brantel.adoption-landed";

class AdoptionNotices : public QObject {
    Q_OBJECT
  public:
    static AdoptionNotices& center();
    static void postLanded() { emit center().landed(); }
  signals:
    void landed();
};

}  // namespace Brantel
