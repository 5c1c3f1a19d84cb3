#include "engine/share/handles.hpp"

#include <algorithm>
#include <array>

#include "engine/auth/crypto.hpp"

namespace brantel_engine::handles {

namespace {

std::uint64_t random_seed() {
    std::array<std::uint8_t, 8> b{};
    crypto::random_bytes(b);
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    return v;
}

// splitmix64 finaliser: a keyed, well-mixed hash so ids chosen by a client cannot be aimed
// at one bucket.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

bool refers_to_same_object(const Handle& taken, const Handle& other) {
    if (!same_host_path(taken.host_path, other.host_path)) return false;
    if (!is_stream(taken.kind)) return true;  // a file's handles count its streams' handles too
    return is_stream(other.kind) && taken.stream == other.stream;
}

}  // namespace

bool same_host_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto ia = a.begin(), ib = b.begin();
    auto skip = [](auto& it, auto end) {
        while (it != end && it->empty()) ++it;
    };
    for (;;) {
        skip(ia, a.end());
        skip(ib, b.end());
        if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
        if (ia->native() != ib->native()) return false;
        ++ia;
        ++ib;
    }
}

std::size_t HandleTable::Hash::operator()(const FileId& id) const {
    return static_cast<std::size_t>(mix(mix(id.persistent ^ seed) ^ id.volatile_));
}

HandleTable::HandleTable() : map_(16, Hash{random_seed()}) {}

FileId HandleTable::insert(Handle handle) {
    FileId id{++last_, 1};
    map_.insert_or_assign(id, std::move(handle));
    return id;
}

Handle* HandleTable::get(const FileId& id) {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
}

std::optional<std::pair<Handle, DeleteVerdict>> HandleTable::take(const FileId& id) {
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    Handle handle = std::move(it->second);
    map_.erase(it);
    DeleteVerdict verdict = DeleteVerdict::Keep;
    if (handle.delete_on_close) {
        bool others = std::any_of(map_.begin(), map_.end(), [&](const auto& kv) {
            return refers_to_same_object(handle, kv.second);
        });
        verdict = others ? DeleteVerdict::OthersOpen : DeleteVerdict::DeleteNow;
    }
    return std::make_pair(std::move(handle), verdict);
}

std::vector<FileId> HandleTable::ids() const {
    std::vector<FileId> out;
    out.reserve(map_.size());
    for (const auto& kv : map_) out.push_back(kv.first);
    std::sort(out.begin(), out.end(),
              [](const FileId& a, const FileId& b) { return a.persistent < b.persistent; });
    return out;
}

}  // namespace brantel_engine::handles
