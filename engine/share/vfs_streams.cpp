// Alternate data streams: the stream N of a file is the extended attribute
// "user.DosStream." + N + ":$DATA" of the host file, read and written whole.
#include <algorithm>

#include "engine/share/vfs.hpp"

namespace brantel_engine::vfs {

namespace {

constexpr std::string_view kStreamPrefix = "user.DosStream.";
constexpr std::string_view kDataSuffix = ":$DATA";

// Expects the text after the colon, not the colon itself, so "$Data" matches while ":$DATA" is six
// characters long and does not.
bool iequals_data(std::string_view s) {
    if (s.size() != 5) return false;
    const char* want = "$data";
    for (std::size_t i = 0; i < 5; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != want[i]) return false;
    }
    return true;
}

}  // namespace

// Strips one trailing type, then splits at the first colon. "a.txt:notes:$DATA" loses ":$DATA" and
// gives base "a.txt", stream "notes"; "a.txt::$DATA" shrinks to "a.txt:" and gives no stream,
// meaning the file itself.
StreamSplit split_stream(std::string_view name) {
    std::string_view rest = name;
    auto last = rest.rfind(':');
    if (last != std::string_view::npos && iequals_data(rest.substr(last + 1)))
        rest = rest.substr(0, last);
    auto first = rest.find(':');
    if (first == std::string_view::npos) return {std::string(rest), std::nullopt};
    StreamSplit out{std::string(rest.substr(0, first)), std::nullopt};
    std::size_t pos = first;
    while (pos < rest.size() && rest[pos] == ':') ++pos;
    std::string_view stream = rest.substr(pos);
    // A second type left over, as in "a.txt:$DATA:$DATA", also names the file's own content and
    // not a stream called "$DATA".
    if (!stream.empty() && !iequals_data(stream)) out.stream = std::string(stream);
    return out;
}

std::optional<std::string> find_stream(const std::vector<std::string>& names,
                                       std::string_view stream) {
    if (std::find(names.begin(), names.end(), stream) != names.end()) return std::string(stream);
    // With several case variants the earliest in `names` wins, so the order of the list decides.
    for (const auto& n : names)
        if (ascii_iequal(n, stream)) return n;
    return std::nullopt;
}

// The spelling is kept as given and "notes" and "Notes" make different attributes, so an existing
// stream's stored spelling has to be found first, through `find_stream`.
std::string stream_attribute(std::string_view stream) {
    std::string out(kStreamPrefix);
    out.append(stream);
    out.append(kDataSuffix);
    return out;
}

Result<std::vector<std::string>, std::error_code> list_streams(
    const platform_fs::AttributeStore& store, const Path& path) {
    auto names = TRY(store.names(path));
    std::vector<std::string> out;
    for (const auto& raw : names) {
        std::string name = lossy_utf8(raw);
        if (name.size() <= 14 || !name.starts_with(kStreamPrefix)) continue;
        std::string rest = name.substr(kStreamPrefix.size());
        // The suffix is six bytes long. An attribute made of prefix and suffix alone leaves an
        // empty rest, which the next line drops.
        if (rest.size() > 5 && rest.ends_with(kDataSuffix)) rest.resize(rest.size() - 6);
        if (!rest.empty()) out.push_back(std::move(rest));
    }
    // Byte order puts "NOTES" before "notes", which gives `find_stream` a stable choice between
    // case variants.
    std::sort(out.begin(), out.end());
    return out;
}

Result<std::optional<wire::Bytes>, std::error_code> read_stream(
    const platform_fs::AttributeStore& store, const Path& path, std::string_view stream) {
    return store.get(path, stream_attribute(stream));
}

Result<void, std::error_code> write_stream(const platform_fs::AttributeStore& store,
                                           const Path& path, std::string_view stream,
                                           wire::ByteView content) {
    return store.set(path, stream_attribute(stream), content);
}

Result<bool, std::error_code> delete_stream(const platform_fs::AttributeStore& store,
                                            const Path& path, std::string_view stream) {
    return store.remove(path, stream_attribute(stream));
}

}  // namespace brantel_engine::vfs
