// The paged listings of the object-store client: objects under a prefix (ListObjectsV2), the
// next level of common prefixes, and the unfinished multipart uploads. Each page is one GET on
// the bucket, re-signed per attempt; the XML answers are read with extract_tag and plain text
// search, which is all these flat documents need.
#include <fmt/format.h>

#include "engine/objectstore/r2.hpp"

namespace brantel_engine::r2 {

namespace {

// What one page told us: whether and how to ask for the next one.
struct PageEnd {
    bool more = false;
    std::string continuation_query;  // appended to the first-page query
};

// Runs the page loop shared by the three listings. `gather` takes each page's body;
// `next` reads the continuation out of it.
template <class Gather, class Next>
Result<void, StorageError> page_loop(const Client& client, const std::string& first_query,
                                     std::string_view bound_detail, Gather&& gather, Next&& next) {
    std::string continuation;
    for (int page = 0;; ++page) {
        const std::string query = first_query + continuation;
        WireResponse response = TRY(client.call_with_retry("GET", "", query, empty_body(), false));
        std::string_view body(reinterpret_cast<const char*>(response.body.data()),
                              response.body.size());
        if (!wire::valid_utf8(body))
            return Err{StorageError::malformed("body is not UTF-8", response.status)};
        if (body.find("<Error>") != std::string_view::npos) {
            auto [code, message] = error_parts(body);
            return Err{StorageError::http(std::move(code), std::move(message), 200)};
        }
        gather(body);
        PageEnd end = next(body);
        if (!end.more) return {};
        if (page + 1 >= max_list_pages)
            return Err{StorageError::malformed(std::string(bound_detail), 0)};
        continuation = std::move(end.continuation_query);
    }
}

// Calls `each` with every block that starts with `open`, running to the next `close` (or to
// the end of the body when `to_end` allows a block without its closing marker).
template <class Each>
void for_each_block(std::string_view body, std::string_view open, std::string_view close,
                    bool to_end, Each&& each) {
    std::size_t pos = 0;
    while (true) {
        auto start = body.find(open, pos);
        if (start == std::string_view::npos) return;
        start += open.size();
        auto end = body.find(close, start);
        if (end == std::string_view::npos) {
            if (!to_end) return;
            end = body.size();
        }
        each(body.substr(start, end - start));
        if (end == body.size()) return;
        pos = end + close.size();
    }
}

PageEnd continuation_token(std::string_view body) {
    auto token = extract_tag(body, "NextContinuationToken");
    if (!token) return {};
    return {true, fmt::format("&continuation-token={}", query_escape(*token))};
}

}  // namespace

Result<std::vector<ListedObject>, StorageError> Client::list_objects(
    std::string_view prefix) const {
    std::vector<ListedObject> out;
    TRY(page_loop(
        *this, fmt::format("list-type=2&prefix={}", query_escape(prefix)),
        "list-objects exceeded the continuation-page bound",
        [&](std::string_view body) {
            for_each_block(body, "<Contents>", "</Contents>", true, [&](std::string_view block) {
                auto key = extract_tag(block, "Key");
                if (!key || key->empty()) return;
                ListedObject object;
                object.key = std::move(*key);
                if (auto size = extract_tag(block, "Size"))
                    object.size = parse_u64(*size).value_or(0);
                if (auto modified = extract_tag(block, "LastModified"))
                    object.last_modified = iso8601_to_unix(*modified);
                out.push_back(std::move(object));
            });
        },
        continuation_token));
    return out;
}

Result<std::vector<std::string>, StorageError> Client::list_prefixes(
    std::string_view prefix) const {
    std::vector<std::string> out;
    // The delimiter is a query value like any other, so it travels (and is signed) as %2F.
    TRY(page_loop(
        *this,
        fmt::format("list-type=2&delimiter={}&prefix={}", query_escape("/"), query_escape(prefix)),
        "list-prefixes exceeded the continuation-page bound",
        [&](std::string_view body) {
            for_each_block(body, "<CommonPrefixes>", "</CommonPrefixes>", false,
                           [&](std::string_view block) {
                               auto p = extract_tag(block, "Prefix");
                               if (p && !p->empty()) out.push_back(std::move(*p));
                           });
        },
        continuation_token));
    return out;
}

Result<std::vector<PendingUpload>, StorageError> Client::list_multipart_uploads(
    std::string_view prefix) const {
    std::vector<PendingUpload> all;
    TRY(page_loop(
        *this, "uploads=", "list-multipart-uploads exceeded the continuation-page bound",
        [&](std::string_view body) {
            for_each_block(body, "<Upload>", "</Upload>", true, [&](std::string_view block) {
                auto key = extract_tag(block, "Key");
                auto id = extract_tag(block, "UploadId");
                if (key && id && !key->empty() && !id->empty())
                    all.push_back({std::move(*key), std::move(*id)});
            });
        },
        [](std::string_view body) -> PageEnd {
            auto marker = extract_tag(body, "NextKeyMarker");
            if (!marker || marker->empty()) return {};
            std::string q = fmt::format("&key-marker={}", query_escape(*marker));
            // With the key marker alone the store resumes after every upload of that key, so
            // further uploads of the same key on the next page would never be seen.
            auto id_marker = extract_tag(body, "NextUploadIdMarker");
            if (id_marker && !id_marker->empty())
                q += fmt::format("&upload-id-marker={}", query_escape(*id_marker));
            return {true, std::move(q)};
        }));
    std::vector<PendingUpload> out;
    for (auto& upload : all)
        if (std::string_view(upload.key).starts_with(prefix)) out.push_back(std::move(upload));
    return out;
}

std::optional<std::int64_t> days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    // Days from civil with years beginning in March (proleptic Gregorian calendar); a day past
    // the month's end simply rolls into the next month.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = month > 2 ? month - 3 : month + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + doe - 719468;
    if (days < 0) return std::nullopt;
    return days;
}

std::optional<std::uint64_t> iso8601_to_unix(std::string_view text) {
    if (text.size() < 19) return std::nullopt;
    auto number = [&](std::size_t at, std::size_t len) -> std::optional<unsigned> {
        unsigned v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + unsigned(text[i] - '0');
        }
        return v;
    };
    auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    auto days = days_from_civil(*year, *month, *day);
    if (!days) return std::nullopt;
    return static_cast<std::uint64_t>(*days) * 86400 + std::uint64_t(*hour) * 3600 +
           std::uint64_t(*minute) * 60 + *second;
}

}  // namespace brantel_engine::r2
