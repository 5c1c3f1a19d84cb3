// The engine's configuration: built once by the daemon, frozen when the listener binds, then
// shared read-only by the listener and every connection.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/auth/crypto.hpp"
#include "engine/share/handles.hpp"

namespace brantel_engine::durability {
class Bands;
}

namespace brantel_engine::config {

struct User {
    std::string name;  // compared ASCII case-insensitively with the NTLM user name
    crypto::NtHash nt_hash;
};

struct Share {
    std::string name;                        // compared ASCII case-insensitively
    std::vector<std::string> allowed_users;  // empty admits every authenticated user
    std::optional<std::filesystem::path> path;  // the served folder; absent for a pipe share
    std::uint32_t maximal_access = 0;
    std::uint32_t share_flags = 0;
    bool is_pipe = false;
};

struct Config {
    std::string upper_name;
    std::string lower_name;
    std::array<std::uint8_t, 16> server_guid{};
    std::vector<User> users;
    std::vector<Share> shares;
    std::size_t max_sessions = 64;
    // Trees one session may have connected at once; past it a TREE_CONNECT is refused.
    std::size_t max_trees = 128;
    // Handles one session may hold open at once; past it a CREATE is refused.
    std::size_t max_open_per_session = handles::kMaxOpenPerSession;
    std::shared_ptr<durability::Bands> bands;  // when present, disk trees route file data through it
    // The files and folders open through any connection, session and tree: one table for all.
    std::shared_ptr<handles::OpenFiles> open_files = std::make_shared<handles::OpenFiles>();
    std::uint32_t capabilities = 0;
    std::uint32_t max_transact_size = 8u << 20;
    std::uint32_t max_read_size = 8u << 20;
    std::uint32_t max_write_size = 8u << 20;
    std::uint32_t max_credits = 8192;
    bool signing_required = true;
    // A connection that has not logged on (NEGOTIATE and an authenticated SESSION_SETUP) within
    // this bound is closed.
    std::chrono::milliseconds logon_deadline{std::chrono::seconds(30)};
    // Connections served at once; past it the oldest that has not logged on is closed.
    std::size_t max_connections = 4096;
    // Bytes that connections that have not logged on may hold in all: their partly received
    // frames (small before logon, nbss::prelogon_limit) and their protocol state (sessions being
    // authenticated, anonymous sessions and their trees). Past it the oldest connection that has
    // not logged on and holds such bytes is closed, so this bounds what peers that never log on
    // can pin.
    std::size_t max_prelogon_bytes = 32u << 20;
    // Bytes that the frames of connections that have logged on may hold in all: a quarter for the
    // answers being sent, the rest for the requests being received and handled. Past it a
    // connection waits for memory before it reads more of a frame or handles one. Commands that
    // may wait for the bucket take the room for their answers from an eighth more beside it, so
    // that however many of them wait, the answers of the others find room.
    std::size_t max_logged_on_frame_bytes = 128u << 20;
    // A logged-on connection whose frame stops arriving, or that leaves the answers to a frame
    // unread, for this long is closed (time spent waiting for frame memory does not count).
    std::chrono::milliseconds stall_deadline{std::chrono::seconds(30)};
    // Where the answers of a logged-on connection whose peer is slow to take them go while other
    // connections wait for room for theirs: unnamed files, sent from there. Empty: the system's
    // temporary folder.
    std::filesystem::path spill_folder;
    // Bytes of answers those files may hold in all; past it, answers wait in memory for their
    // peers while nobody waits for their room. While others wait, the connection whose peer takes
    // its answers the slowest is closed, after the half second of grace rather than at the stall
    // deadline, never a slow reader beside peers that take less.
    std::uint64_t max_spilled_bytes = 256u << 20;
};

using SharedConfig = std::shared_ptr<const Config>;

// ASCII case-insensitive equality (non-ASCII bytes must match exactly).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace brantel_engine::config
