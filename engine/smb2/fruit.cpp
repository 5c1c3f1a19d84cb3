/*
 * Answers the create contexts of a CREATE request that the server understands. response_contexts
 * looks for MxAc, AAPL and RqLs in that order, whatever order the client used, and gives at most
 * one answer for each; aapl_response and lease_response lay out the data. Contexts with other
 * names get no answer.
 */
#include "engine/smb2/fruit.hpp"

#include <limits>

namespace brantel_engine::smb2::fruit {

namespace {

using create::CreateContext;

// ASCII case-insensitive comparison of a context's four name bytes with `want`; a name whose
// fourth byte is 0 never matches.
bool tag_is(const CreateContext& c, const char (&want)[5]) {
    std::uint8_t name[4];
    wire::store_u32(name, c.code);
    if (name[3] == 0) return false;
    for (int i = 0; i < 4; ++i) {
        auto lower = [](std::uint8_t b) {
            return static_cast<std::uint8_t>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        };
        if (lower(name[i]) != lower(static_cast<std::uint8_t>(want[i]))) return false;
    }
    return true;
}

// Returns null when no name matches. The pointer goes into the vector passed in, so it must not
// outlive it.
const CreateContext* first(const std::vector<CreateContext>& contexts, const char (&tag)[5]) {
    for (const auto& c : contexts)
        if (tag_is(c, tag)) return &c;
    return nullptr;
}

constexpr std::uint32_t aapl_server_query = 1;
constexpr std::uint64_t aapl_reply_bitmap = 0x7;          // server caps, volume caps, model
constexpr std::uint64_t aapl_server_capabilities = 0x0D;  // readdir attrs, Unix-based, NFS ACEs
constexpr std::uint64_t aapl_volume_capabilities = 0x04;  // full sync

}  // namespace

std::vector<CreateContext> response_contexts(const create::CreateRequest& request,
                                             std::uint32_t granted_access) {
    std::vector<CreateContext> answers;
    if (first(request.contexts, "MxAc")) {
        wire::Writer data;
        data.u32(0).u32(granted_access);  // QueryStatus, MaximalAccess
        answers.push_back(CreateContext::named("MxAc", data.take()));
    }
    if (const auto* aapl = first(request.contexts, "AAPL")) {
        // The size test comes first, so the command word is there to load; a short query or
        // another command goes unanswered.
        if (aapl->data.size() >= 24 && wire::load_u32(aapl->data.data()) == aapl_server_query) {
            auto answer = aapl_response(model_name);
            // A reply that cannot be built is dropped, and the other answers still go out.
            if (answer.ok()) answers.push_back(std::move(*answer));
        }
    }
    for (const auto& c : request.contexts) {
        // Does not use first(), so a lease request that is too short does not hide a usable one
        // after it.
        if (!tag_is(c, "RqLs") || c.data.size() < 24) continue;
        LeaseKey key{};
        std::copy(c.data.begin(), c.data.begin() + 16, key.begin());
        // 52 bytes or more selects the longer form; the lease state passed is 0, so the answer
        // grants no caching rights.
        answers.push_back(lease_response(key, c.data.size() >= 52, 0));
        break;
    }
    return answers;
}

Result<CreateContext, EncodeError> aapl_response(std::string_view model) {
    auto name = wire::utf16le_encode(model).value_or(wire::Bytes{});
    if (name.size() > std::numeric_limits<std::uint32_t>::max())
        return Err{EncodeError{"server name"}};
    wire::Writer data;
    data.u32(aapl_server_query)
        .u32(0)
        .u64(aapl_reply_bitmap)
        .u64(aapl_server_capabilities)
        .u64(aapl_volume_capabilities)
        .u32(0)  // Pad2: Apple's clients read the model string's length at 36 and the string at 40
        .u32(static_cast<std::uint32_t>(name.size()))
        .bytes(name);
    return CreateContext::named("AAPL", data.take());
}

CreateContext lease_response(const LeaseKey& key, bool version2, std::uint32_t lease_state) {
    wire::Writer data;
    data.bytes(key).u32(lease_state).u32(0).u64(0);  // LeaseKey, state, flags, duration
    // The fields above make 16 + 4 + 4 + 8 = 32 bytes; these 20 bring it to 52, the size that
    // selects this form in response_contexts.
    if (version2) data.zeros(16).u16(1).u16(0);      // ParentLeaseKey, Epoch, Reserved
    return CreateContext::named("RqLs", data.take());
}

bool is_lease(const CreateContext& context) {
    return tag_is(context, "RqLs");
}

}  // namespace brantel_engine::smb2::fruit
