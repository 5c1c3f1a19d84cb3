/*
 * Provides one shared notice object, created on first use and kept afterwards.
 */
#include "app/shell/adoption/adoption_landed.hpp"

namespace Brantel {

AdoptionNotices& AdoptionNotices::center() {
    static AdoptionNotices* c = new AdoptionNotices;
    return *c;
}

}  // namespace Brantel
