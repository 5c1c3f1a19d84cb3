// The five questions the backup assistant asks of the index (list snapshots, search names, list
// a file's versions, preview a text file, find where to open Time Machine), how a question is
// checked before it is answered, and the answers with their JSON documents.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "daemon/index/store.hpp"
#include "daemon/index/walker.hpp"
#include "base/result.hpp"
#include "base/wire.hpp"

namespace brantel_daemon::index::verbs {

using store::IndexStore;
using store::SearchHit;
using store::SnapHit;
using walker::IndexError;
using walker::IndexResult;

// Bounds of every answer.
inline constexpr std::uint64_t kSnapshotRows = 2000;
inline constexpr std::uint64_t kSearchRows = 50;
inline constexpr std::uint64_t kVersionRows = 200;
inline constexpr std::uint64_t kPreviewBytes = 65536;
inline constexpr std::uint64_t kPreviewPiece = 16384;
// A max_bytes of this value sets no limit of the caller's own.
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

struct ListSnapshots {
    bool operator==(const ListSnapshots&) const = default;
};
struct SearchFiles {
    std::string terms;
    bool operator==(const SearchFiles&) const = default;
};
struct FileVersions {
    std::string name;
    bool operator==(const FileVersions&) const = default;
};
struct PreviewText {
    std::string path;
    std::uint64_t max_bytes = kNoLimit;
    bool operator==(const PreviewText&) const = default;
};
struct OpenInTimeMachine {
    std::string snapshot;
    std::string path;
    bool operator==(const OpenInTimeMachine&) const = default;
};

// Why a question is refused.
struct VerbRefusal {
    enum class Kind { EmptyArgument, PathEscape };
    Kind kind = Kind::EmptyArgument;
    std::string detail;  // the argument's name, or the path check's sentence

    static VerbRefusal empty_argument(std::string name) {
        return {Kind::EmptyArgument, std::move(name)};
    }
    static VerbRefusal path_escape(std::string sentence) {
        return {Kind::PathEscape, std::move(sentence)};
    }
    // "empty_argument: {name}" or "path_escape: {sentence}".
    std::string text() const;
    bool operator==(const VerbRefusal&) const = default;
};

struct Request {
    std::variant<ListSnapshots, SearchFiles, FileVersions, PreviewText, OpenInTimeMachine> verb;

    // The question unchanged, or why it is refused.
    brantel_engine::Result<Request, VerbRefusal> parse() const;
    bool operator==(const Request&) const = default;
};

namespace answer_kind {
struct Snapshots {
    std::vector<SnapHit> rows;
};
struct Hits {
    std::vector<SearchHit> rows;
};
struct Versions {
    std::vector<SearchHit> rows;
    bool truncated = false;
};
struct Preview {
    brantel_engine::wire::Bytes bytes;
    bool truncated = false;
};
struct OpenTimeMachine {
    std::string snapshot;
    std::string path;
    std::int64_t moment = 0;
};
struct NotFound {};
struct Refused {
    VerbRefusal refusal;
};
struct Unsupported {
    std::string sentence;
};
}  // namespace answer_kind

struct Answer {
    std::variant<answer_kind::Snapshots, answer_kind::Hits, answer_kind::Versions,
                 answer_kind::Preview, answer_kind::OpenTimeMachine, answer_kind::NotFound,
                 answer_kind::Refused, answer_kind::Unsupported>
        value;
};

// Answers a question that passed `Request::parse`. Never writes to the store.
IndexResult<Answer> answer(IndexStore& store, const Request& request);

// The command line's search query: the search text as it is.
struct IndexQuery {
    std::string text;
    static IndexQuery name(std::string text) { return IndexQuery{std::move(text)}; }
};

// A JSON string literal: quotes, \t \n \r \" \\ and \u00XX for the other characters below 0x20
// and from U+007F to U+009F; everything else (UTF-8) as it is.
std::string json_string(std::string_view text);
// The preview's text: bytes 0x21-0x7E, tab, line feed and space as themselves, every other byte
// as U+FFFD.
std::string preview_text(const brantel_engine::wire::Bytes& bytes);
// One search row: {"snapshot","path","name","size","mtime"}.
std::string hit_json(const SearchHit& hit);
// The document of a 200 answer to a question.
std::string answer_json(const Answer& answer);

}  // namespace brantel_daemon::index::verbs
