// The settings ports' meta-objects live with this file.
#include "platform/desktop/desktop_settings.hpp"
