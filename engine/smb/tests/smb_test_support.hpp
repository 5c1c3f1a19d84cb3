// Builders of SMB2 requests and a scripted Environment, shared by the connection tests.
#pragma once

#include <deque>

#include "engine/smb/config.hpp"
#include "engine/smb/connection.hpp"
#include "engine/env.hpp"
#include "engine/smb2/header.hpp"
#include "base/wire.hpp"

namespace brantel_test {

using namespace brantel_engine;

// An Environment with fixed time and salts and scripted identifiers.
class ScriptedEnvironment final : public env::Environment {
public:
    std::deque<std::uint64_t> session_ids;
    std::deque<std::uint32_t> tree_ids;
    std::uint64_t next_session = 0x1000;
    std::uint32_t next_tree = 0x10;

    std::uint64_t now() override { return 133000000000000000ull; }
    std::array<std::uint8_t, 8> server_challenge() override { return {1, 2, 3, 4, 5, 6, 7, 8}; }
    std::array<std::uint8_t, 32> preauth_salt() override { return std::array<std::uint8_t, 32>{9}; }
    std::uint64_t session_id() override {
        if (session_ids.empty()) return next_session++;
        auto v = session_ids.front();
        session_ids.pop_front();
        return v;
    }
    std::uint32_t tree_id() override {
        if (tree_ids.empty()) return next_tree++;
        auto v = tree_ids.front();
        tree_ids.pop_front();
        return v;
    }
    std::string name() const override { return "ScriptedEnvironment"; }
};

struct Request {
    std::uint16_t command = smb2::command::echo;
    std::uint64_t message_id = 1;
    std::uint64_t session_id = 0;
    std::uint32_t tree_id = 0;
    std::uint32_t flags = 0;
    std::uint16_t credit_charge = 1;
    std::uint16_t credits = 1;
    wire::Bytes body = {0x04, 0x00, 0x00, 0x00};
};

inline wire::Bytes encode(const Request& r) {
    smb2::Header h;
    h.command = r.command;
    h.message_id = r.message_id;
    h.session_id = r.session_id;
    h.flags = r.flags;
    h.credit_charge = r.credit_charge;
    h.credits = r.credits;
    h.form = smb2::header::Sync{0, r.tree_id};
    wire::Bytes out;
    h.encode(out);
    out.insert(out.end(), r.body.begin(), r.body.end());
    return out;
}

// Signs an encoded request in place as a client would.
inline void sign(wire::Bytes& message, const crypto::SigningKey& key) {
    wire::store_u32(message.data() + 16, wire::load_u32(message.data() + 16) | smb2::flags::signed_);
    auto sig = key.sign_with_cancel(wire::load_u64(message.data() + 24), crypto::nonce_client, message);
    std::copy(sig->begin(), sig->end(), message.begin() + 48);
}

// Joins requests into one compound chain (8-byte padding and NextCommand).
inline wire::Bytes chain(std::vector<wire::Bytes> members) {
    wire::Bytes out;
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto m = members[i];
        if (i + 1 < members.size()) {
            while (m.size() % 8) m.push_back(0);
            wire::store_u32(m.data() + 20, static_cast<std::uint32_t>(m.size()));
        }
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

struct ReplyView {
    smb2::Header header;
    wire::Bytes bytes;  // the whole member, padding included
    wire::ByteView body() const { return wire::ByteView(bytes).subspan(64); }
};

// Cuts a response frame into its members.
inline std::vector<ReplyView> replies(const wire::Bytes& frame) {
    std::vector<ReplyView> out;
    std::size_t offset = 0;
    for (;;) {
        auto h = *smb2::Header::parse(wire::ByteView(frame).subspan(offset));
        const std::size_t len = h.next_command ? h.next_command : frame.size() - offset;
        out.push_back({h, wire::Bytes(frame.begin() + offset, frame.begin() + offset + len)});
        if (!h.next_command) break;
        offset += h.next_command;
    }
    return out;
}

// A SESSION_SETUP request carrying `token`.
inline wire::Bytes session_setup_request(std::uint64_t session_id, wire::ByteView token) {
    wire::Writer body;
    body.u16(25)
        .u8(0)
        .u8(1)
        .u32(0)
        .u32(0)
        .u16(88)
        .u16(static_cast<std::uint16_t>(token.size()))
        .u64(0);
    body.bytes(token);
    return encode({.command = smb2::command::session_setup,
                   .message_id = 2,
                   .session_id = session_id,
                   .body = body.take()});
}

inline config::Config test_config() {
    config::Config c;
    c.upper_name = "BRANTEL";
    c.lower_name = "brantel";
    c.server_guid = {0x42};
    c.users.push_back({"timemachine", crypto::NtHash::from_password("secret")});
    config::Share disk;
    disk.name = "BrantelTM";
    disk.path = "/nonexistent";
    disk.maximal_access = 0x1F01FF;
    config::Share ipc;
    ipc.name = "IPC$";
    ipc.is_pipe = true;
    ipc.maximal_access = 0x1F00A9;
    c.shares = {disk, ipc};
    c.capabilities = 15;
    return c;
}

}  // namespace brantel_test

namespace brantel_test {

// A CREATE request body naming `name` (no contexts).
inline wire::Bytes create_body(std::string_view name, std::uint32_t disposition = 1, std::uint32_t options = 0,
                               std::uint32_t access = 0x0012019F) {
    auto n = *wire::utf16le_encode(name);
    wire::Writer w;
    w.u16(57).u8(0).u8(0).u32(2).u64(0).u64(0);
    w.u32(access).u32(0x80).u32(7).u32(disposition).u32(options);
    w.u16(n.empty() ? 0 : 120).u16(static_cast<std::uint16_t>(n.size())).u32(0).u32(0);
    w.bytes(n);
    if (n.empty()) w.u8(0);
    return w.take();
}

// An IOCTL request body with `input` for `file_id`.
inline wire::Bytes ioctl_body(std::uint32_t ctl_code, std::uint64_t persistent, std::uint64_t volatile_,
                              wire::ByteView input) {
    wire::Writer w;
    w.u16(57).u16(0).u32(ctl_code).u64(persistent).u64(volatile_);
    w.u32(input.empty() ? 0 : 120).u32(static_cast<std::uint32_t>(input.size()));
    w.u32(0).u32(0).u32(0).u32(65536).u32(1).u32(0);
    w.bytes(input);
    return w.take();
}

// A TREE_CONNECT request body naming `path`.
inline wire::Bytes tree_connect_body(std::string_view path) {
    auto p = *wire::utf16le_encode(path);
    wire::Writer w;
    w.u16(9).u16(0).u16(64 + 8).u16(static_cast<std::uint16_t>(p.size())).bytes(p);
    return w.take();
}

// Connects `path` for an established session, the request signed with the session's key as a
// client that requires signing sends it; returns the new tree id.
inline std::uint32_t connect_tree(connection::Connection& conn, std::uint64_t session_id,
                                  const crypto::SigningKey& key, std::string_view path) {
    auto tc = encode({.command = smb2::command::tree_connect, .session_id = session_id,
                      .body = tree_connect_body(path)});
    sign(tc, key);
    return replies(conn.handle_frame(tc).frames.at(0))[0].header.tree_id();
}

// A negotiated connection (signing not required) whose session `session_id` is established for
// "timemachine" with an AES-CMAC key and has the disk share connected; `cfg` names the share's
// folder and, where it has one, the bucket.
struct DiskConnection {
    std::unique_ptr<connection::Connection> conn;
    crypto::SigningKey key;
    std::uint32_t tree = 0;
};

inline DiskConnection connect_disk(config::Config cfg, std::uint64_t session_id) {
    cfg.signing_required = false;
    DiskConnection d;
    d.conn = std::make_unique<connection::Connection>(std::make_shared<const config::Config>(std::move(cfg)),
                                                      std::make_unique<ScriptedEnvironment>());
    d.conn->set_negotiated_for_test(crypto::algorithm::aes_cmac);
    connection::EstablishedSession s;
    s.user = "timemachine";
    s.signing.algorithm = crypto::algorithm::aes_cmac;
    s.signing.key = {static_cast<std::uint8_t>(session_id)};
    d.key = s.signing;
    d.conn->add_session_for_test(session_id, s);
    d.tree = connect_tree(*d.conn, session_id, d.key, "\\\\h\\BrantelTM");
    return d;
}

// A WRITE request body with `data` placed at `data_offset` (from the header start).
inline wire::Bytes write_body(smb2::FileId id, std::uint64_t offset, std::string_view data,
                              std::uint16_t data_offset = 112) {
    wire::Writer w;
    w.u16(49).u16(data_offset).u32(static_cast<std::uint32_t>(data.size())).u64(offset);
    w.u64(id.persistent).u64(id.volatile_).u32(0).u32(0).u16(0).u16(0).u32(0);
    while (w.data().size() + 64 < data_offset) w.u8(0);
    w.bytes(wire::as_bytes(data));
    return w.take();
}

// The 24-byte body shared by CLOSE and FLUSH, naming `id`.
inline wire::Bytes close_body(smb2::FileId id) {
    return wire::Writer().u16(24).u16(0).u32(0).u64(id.persistent).u64(id.volatile_).take();
}

}  // namespace brantel_test
