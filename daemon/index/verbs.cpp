/*
 * Checks questions about the backup index, answers them and renders the answers as JSON. Each
 * stage is a std::visit over a variant: Request::parse goes through Checker, answer through
 * Answerer and answer_json through Renderer, so a new question or answer kind does not compile
 * until its visitor has an overload. Call parse first, because answering does not repeat the
 * blank-argument and path checks. Most questions become store lookups; a preview instead reads
 * file bytes, first from the live share and then from a snapshot inside the sparse bundles.
 */
#include "daemon/index/verbs.hpp"

#include "daemon/control/json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "daemon/index/bundle_index.hpp"
#include "daemon/index/bundles.hpp"
#include "daemon/index/path_checks.hpp"
#include "daemon/index/snapshot_writers.hpp"

namespace brantel_daemon::index::verbs {

using brantel_engine::Err;
using brantel_engine::wire::Bytes;
namespace fs = std::filesystem;

std::string VerbRefusal::text() const {
    return (kind == Kind::EmptyArgument ? "empty_argument: " : "path_escape: ") + detail;
}

namespace {

// An empty string counts as blank too, since all_of holds for an empty range. The unsigned char
// parameter matters: std::isspace is undefined for the negative values a plain char can hold.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Holds a reference to the request being checked and returns a copy of it when the check passes,
// so the request must outlive the visit.
struct Checker {
    brantel_engine::Result<Request, VerbRefusal> operator()(const ListSnapshots&) const {
        return request;
    }
    brantel_engine::Result<Request, VerbRefusal> operator()(const SearchFiles& q) const {
        if (blank(q.terms)) return Err{VerbRefusal::empty_argument("terms")};
        return request;
    }
    brantel_engine::Result<Request, VerbRefusal> operator()(const FileVersions& q) const {
        if (blank(q.name)) return Err{VerbRefusal::empty_argument("name")};
        return request;
    }
    brantel_engine::Result<Request, VerbRefusal> operator()(const PreviewText& q) const {
        if (auto defect = preview_path_defect(q.path)) {
            return Err{VerbRefusal::path_escape(*defect)};
        }
        return request;
    }
    brantel_engine::Result<Request, VerbRefusal> operator()(const OpenInTimeMachine& q) const {
        // The snapshot is tested before the path, so a question with both wrong is refused as
        // empty_argument, not path_escape.
        if (blank(q.snapshot)) return Err{VerbRefusal::empty_argument("snapshot")};
        if (auto defect = preview_path_defect(q.path)) {
            return Err{VerbRefusal::path_escape(*defect)};
        }
        return request;
    }
    const Request& request;
};

// The live file's first bytes, or none when the share holds no regular file at the path.
IndexResult<std::optional<Answer>> preview_live(const fs::path& volumes_root, const PreviewText& q,
                                                std::uint64_t budget) {
    // A NUL would cut the path short at the system call: such a name is no file of the share.
    if (q.path.find('\0') != std::string::npos) return std::optional<Answer>{};
    // canonical resolves links and fails for a path that does not exist. Either failure means
    // there is no live file, which lets preview go on to the snapshots.
    std::error_code ec;
    const fs::path root = fs::canonical(volumes_root, ec);
    if (ec) return std::optional<Answer>{};
    const fs::path target = fs::canonical(volumes_root / q.path, ec);
    if (ec) return std::optional<Answer>{};
    // Both sides are fully resolved here, so a link in the share that leads elsewhere is caught by
    // where it ends. The refusal is a finished answer: preview returns it and does not search the
    // bundles.
    if (!contained_in(root, target)) {
        return std::optional<Answer>{Answer{answer_kind::Refused{VerbRefusal::path_escape(
            fmt::format("{} resolves outside the volumes tree", debug_quoted(q.path)))}}};
    }
    // The canonical path has no link left; O_NOFOLLOW keeps a link swapped in meanwhile from
    // being followed at the last component.
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::optional<Answer>{};
    // Closes the descriptor on every return below, the read errors included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The type comes from the open descriptor, so it describes the very file that is read next.
    // O_NONBLOCK lets the open of a FIFO with no writer return at once, and this test then drops
    // it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<Answer>{};

    Bytes buf(budget);
    std::uint64_t filled = 0;
    const auto read_error = [] { return Err{IndexError::message(std::strerror(errno))}; };
    while (filled < budget) {
        // A short read is normal and the next one continues at filled. A full 65536-byte budget
        // takes at least four reads of 16384.
        const std::size_t want = static_cast<std::size_t>(std::min(kPreviewPiece, budget - filled));
        const ssize_t n = ::read(fd, buf.data() + filled, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return read_error();
        }
        if (n == 0) break;
        filled += static_cast<std::uint64_t>(n);
    }
    buf.resize(filled);
    bool truncated = false;
    // A full buffer does not show whether the file goes on, so one more byte is tried. With a
    // budget of 65536, a file of 65536 bytes is not truncated and one of 65537 is. A zero budget
    // skips the probe and gives an empty, untruncated preview.
    if (budget > 0 && filled == budget) {
        std::uint8_t one = 0;
        ssize_t n;
        do {
            n = ::read(fd, &one, 1);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return read_error();
        truncated = n == 1;
    }
    return std::optional<Answer>{Answer{answer_kind::Preview{std::move(buf), truncated}}};
}

// The live file wins over a snapshot. Only when the share has none is the path split at its first
// slash: "2024-01-01-000000/Docs/f2" becomes that snapshot name and "Docs/f2".
IndexResult<Answer> preview(IndexStore& store, const PreviewText& q) {
    if (!store.volumes_root()) return Answer{answer_kind::NotFound{}};
    const fs::path& volumes_root = *store.volumes_root();
    // The caller can lower the limit but not raise it: kNoLimit comes out as 65536. This also
    // bounds the buffer allocated for the live file.
    const std::uint64_t budget = std::min(q.max_bytes, kPreviewBytes);
    if (auto live = TRY(preview_live(volumes_root, q, budget))) return std::move(*live);

    const auto slash = q.path.find('/');
    if (slash == std::string::npos) return Answer{answer_kind::NotFound{}};
    const std::string_view snapshot = std::string_view(q.path).substr(0, slash);
    const std::string_view rest = std::string_view(q.path).substr(slash + 1);
    if (!walker::is_snapshot_name(snapshot)) return Answer{answer_kind::NotFound{}};

    // One unreadable image must not hide a file held by a later bundle, so the first such sentence
    // is kept and used only if no bundle has the file. Errors of other kinds end the search at
    // once.
    std::optional<std::string> unsupported;
    for (const fs::path& bundle : walker::sorted_bundles(volumes_root)) {
        auto bands = walker::band_source_for(bundle, store.remote().get());
        auto got = walker::read_snapshot_file(bundle, bands, snapshot, rest, budget);
        if (!got.ok()) {
            if (got.error().kind != IndexError::Kind::UnsupportedVolume) {
                return Err{std::move(got).error()};
            }
            if (!unsupported) unsupported = got.error().text();
            continue;
        }
        if (*got) {
            // Without the first test, a request for zero bytes would match 0 == 0 and be marked
            // truncated.
            const bool truncated = q.max_bytes != 0 && (*got)->size() == budget;
            return Answer{answer_kind::Preview{std::move(**got), truncated}};
        }
    }
    if (unsupported) return Answer{answer_kind::Unsupported{*unsupported}};
    return Answer{answer_kind::NotFound{}};
}

// A lookup that finds no rows becomes NotFound, so the row answers built here hold at least one
// row. The store is held by reference and must outlive the visit.
struct Answerer {
    IndexResult<Answer> operator()(const ListSnapshots&) const {
        auto rows = TRY(store.list_snapshots(kSnapshotRows));
        if (rows.empty()) return Answer{answer_kind::NotFound{}};
        return Answer{answer_kind::Snapshots{std::move(rows)}};
    }
    IndexResult<Answer> operator()(const SearchFiles& q) const {
        auto rows = TRY(store.search(q.terms, kSearchRows));
        if (rows.empty()) return Answer{answer_kind::NotFound{}};
        return Answer{answer_kind::Hits{std::move(rows)}};
    }
    IndexResult<Answer> operator()(const FileVersions& q) const {
        // One row beyond the limit is requested to learn whether more exist: 201 rows back are cut
        // to 200 and marked truncated, while exactly 200 are complete.
        auto rows = TRY(store.file_versions_bounded(q.name, kVersionRows + 1));
        if (rows.empty()) return Answer{answer_kind::NotFound{}};
        const bool truncated = rows.size() > kVersionRows;
        if (truncated) rows.resize(kVersionRows);
        return Answer{answer_kind::Versions{std::move(rows), truncated}};
    }
    IndexResult<Answer> operator()(const PreviewText& q) const { return preview(store, q); }
    IndexResult<Answer> operator()(const OpenInTimeMachine& q) const {
        if (!TRY(store.snapshot_contains_file(q.snapshot, q.path))) {
            return Answer{answer_kind::NotFound{}};
        }
        const auto moment = TRY(store.snapshot_moment(q.snapshot));
        if (!moment) return Answer{answer_kind::NotFound{}};
        return Answer{answer_kind::OpenTimeMachine{q.snapshot, q.path, *moment}};
    }
    IndexStore& store;
};

}  // namespace

brantel_engine::Result<Request, VerbRefusal> Request::parse() const {
    return std::visit(Checker{*this}, verb);
}

IndexResult<Answer> answer(IndexStore& store, const Request& request) {
    return std::visit(Answerer{store}, request.verb);
}

std::string json_string(std::string_view text) { return control::json_string(text); }

// Works byte by byte and does not decode UTF-8, so a two-byte letter such as é turns into two
// U+FFFD, and a carriage return into one. Each replacement takes three bytes, so the result can
// outgrow the reserved size.
std::string preview_text(const Bytes& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        if ((b >= 0x21 && b <= 0x7E) || b == '\t' || b == '\n' || b == ' ') {
            out += static_cast<char>(b);
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

std::string hit_json(const SearchHit& hit) {
    // Doubled braces are fmt's escape for literal ones. The strings have no quotes in the pattern
    // because json_string adds them.
    return fmt::format(R"({{"snapshot":{},"path":{},"name":{},"size":{},"mtime":{}}})",
                       json_string(hit.snapshot), json_string(hit.path), json_string(hit.name),
                       hit.size, hit.mtime);
}

namespace {

std::string hits_json(const std::vector<SearchHit>& rows) {
    std::string out;
    for (const auto& h : rows) {
        // The comma goes before every row but the first. The emptiness test is enough because
        // hit_json never returns an empty string.
        if (!out.empty()) out += ',';
        out += hit_json(h);
    }
    return out;
}

struct Renderer {
    std::string operator()(const answer_kind::Snapshots& a) const {
        std::string rows;
        for (const auto& r : a.rows) {
            if (!rows.empty()) rows += ',';
            rows += fmt::format(R"({{"snapshot":{},"moment":{},"files":{}}})",
                                json_string(r.snapshot), r.moment, r.files);
        }
        return R"({"answer":"snapshots","rows":[)" + rows + "]}";
    }
    std::string operator()(const answer_kind::Hits& a) const {
        return R"({"answer":"hits","rows":[)" + hits_json(a.rows) + "]}";
    }
    std::string operator()(const answer_kind::Versions& a) const {
        return fmt::format(R"({{"answer":"versions","truncated":{},"rows":[{}]}})", a.truncated,
                           hits_json(a.rows));
    }
    std::string operator()(const answer_kind::Preview& a) const {
        // "bytes" counts the raw bytes read, not the length of "text", where replaced bytes have
        // grown.
        return fmt::format(R"({{"answer":"preview","bytes":{},"truncated":{},"text":{}}})",
                           a.bytes.size(), a.truncated, json_string(preview_text(a.bytes)));
    }
    std::string operator()(const answer_kind::OpenTimeMachine& a) const {
        return fmt::format(
            R"({{"answer":"open_time_machine","snapshot":{},"path":{},"moment":{}}})",
            json_string(a.snapshot), json_string(a.path), a.moment);
    }
    std::string operator()(const answer_kind::NotFound&) const {
        return R"({"answer":"not_found"})";
    }
    std::string operator()(const answer_kind::Refused& a) const {
        return R"({"answer":"refused","detail":)" + json_string(a.refusal.text()) + "}";
    }
    // Shares the "refused" answer with Refused, so a client can tell the two apart only by the
    // detail sentence.
    std::string operator()(const answer_kind::Unsupported& a) const {
        return R"({"answer":"refused","detail":)" + json_string(a.sentence) + "}";
    }
};

}  // namespace

std::string answer_json(const Answer& answer) {
    return std::visit(Renderer{}, answer.value);
}

}  // namespace brantel_daemon::index::verbs
