// OneShot: a rising-edge latch. observe() is true only when the level goes from false to true.
#pragma once

namespace BrantelKit {

struct OneShot {
    bool high = false;

    bool observe(bool level) {
        const bool rose = level && !high;
        high = level;
        return rose;
    }
};

}  // namespace BrantelKit
