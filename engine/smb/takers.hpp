// The logged-on connections whose answers wait on their peers, in memory or in a file, with what
// each holds and how fast its peer takes them: when answers find no place on disk while others
// wait for room, the one to close. It may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "engine/smb/frame_budget.hpp"

namespace brantel_engine::server {

class Takers {
  public:
    // How a connection's answers stand, as its clock last saw them.
    struct Standing {
        // Bytes a second its peer has taken of them since its pace began to count (what the
        // system took at once before that is not its peer's doing).
        std::uint64_t pace = 0;
        bool judged = false;           // its peer has been watched long enough to tell
        std::uint64_t in_memory = 0;   // room they hold of the budget's `share`
        std::uint64_t on_disk = 0;     // bytes of theirs in a file
        FrameBudget::Use share = FrameBudget::Use::Answer;
    };
    // Closes the connection; called once, outside the lock.
    using Close = std::function<void()>;
    struct Picked {
        std::uint64_t id;
        Close close;
    };

    // The answers of connection `id` begin to go out; its peer is not judged yet.
    void hold(std::uint64_t id, Close close);
    void update(std::uint64_t id, const Standing& standing);
    // Its answers all went out, or it ends: it is no longer one to pick. One that was picked stays
    // until gone, so that nobody else is picked before its room is back.
    void let_go(std::uint64_t id);
    // The connection is gone, its room given back.
    void gone(std::uint64_t id);

    // Connection `asker`'s answers find no place on disk while others wait for their room: the
    // one to close, marked as picked. Of those judged whose room would serve the asker's (a file's
    // bytes, or memory of its share), the one whose peer takes its answers the slowest; among
    // equals one holding memory before one holding a file (its room is what the others wait for),
    // then the one holding the most. Never one whose peer takes faster than the asker's; while
    // the asker's own pace is not known yet, and for the asker itself, only one whose peer has
    // taken nothing. So a reader is closed only for a peer that takes faster, and only while it
    // is the slowest of all that hold room: a client that fills the files with answers it takes
    // slowly or not at all loses its own connections first, whoever it waits beside. Nobody while
    // one picked earlier is still going.
    std::optional<Picked> pick(std::uint64_t asker);

    std::size_t size() const;
    // How connection `id` stands in the table; none when it is not there.
    std::optional<Standing> standing_for_test(std::uint64_t id) const;

  private:
    struct Entry {
        Close close;
        Standing standing;
        bool picked = false;
    };
    mutable std::mutex mu_;
    std::map<std::uint64_t, Entry> entries_;
};

}  // namespace brantel_engine::server
