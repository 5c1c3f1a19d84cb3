// The assistant's questions to the daemon's index (POST "/tools") and their answers. Answers are
// read tolerantly: a row that does not fit its row type is left out, so one malformed row does
// not spoil the rest of the answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/kit/control_error.hpp"
#include "app/kit/json_read.hpp"

namespace BrantelKit {

// Any JSON value, held as every reading that succeeds for it (a JSON integer is both an integer
// and a double; null has no reading at all).
struct FailableValue {
    std::optional<std::string> string;
    std::optional<bool> boolean;
    std::optional<int64_t> integer;
    std::optional<double> double_;
    std::optional<std::vector<FailableValue>> array;
    std::optional<std::map<std::string, FailableValue>> dictionary;

    static FailableValue fromJson(const Json& j);
    // Writes the first reading present in the order above, or null.
    Json toJson() const;
    bool operator==(const FailableValue&) const = default;
};

namespace ControlWire {

// One question for the index.
struct ToolRequest {
    struct SearchFiles {
        std::string terms;
    };
    struct FileVersions {
        std::string name;
    };
    struct PreviewText {
        std::string path;
        int64_t maxBytes = 0;
    };
    struct OpenInTimeMachine {
        std::string snapshot;
        std::string path;
    };
    struct ListSnapshots {};

    std::variant<SearchFiles, FileVersions, PreviewText, OpenInTimeMachine, ListSnapshots> verb;

    static ToolRequest searchFiles(std::string terms) { return {SearchFiles{std::move(terms)}}; }
    static ToolRequest fileVersions(std::string name) { return {FileVersions{std::move(name)}}; }
    static ToolRequest previewText(std::string path, int64_t maxBytes) {
        return {PreviewText{std::move(path), maxBytes}};
    }
    static ToolRequest openInTimeMachine(std::string snapshot, std::string path) {
        return {OpenInTimeMachine{std::move(snapshot), std::move(path)}};
    }
    static ToolRequest listSnapshots() { return {ListSnapshots{}}; }

    // The five verb texts, in the order the self-test compares them.
    static const std::vector<std::string>& verbNames();

    OrderedJson toJson() const;
};

// Where to open Time Machine.
struct TimeMachineTarget {
    std::string snapshot;
    std::string path;
    int64_t moment = 0;  // Unix seconds
    bool operator==(const TimeMachineTarget&) const = default;
};

// One decoded answer of POST "/tools".
struct ToolAnswer {
    enum class Kind { snapshots, hits, versions, preview, openTimeMachine, notFound, refused };

    struct SnapshotRow {
        std::string snapshot;
        int64_t moment = 0;  // Unix seconds
        int64_t files = 0;

        const std::string& id() const { return snapshot; }
        static Decoded<SnapshotRow> fromJson(const Json& j);
        OrderedJson toJson() const;
        bool operator==(const SnapshotRow&) const = default;
    };

    struct FileRow {
        std::string snapshot;
        std::string path;
        std::string name;
        int64_t size = 0;   // bytes
        int64_t mtime = 0;  // Unix seconds

        std::string id() const { return snapshot + "|" + path; }
        static Decoded<FileRow> fromJson(const Json& j);
        OrderedJson toJson() const;
        bool operator==(const FileRow&) const = default;
    };

    Kind kind = Kind::refused;
    std::vector<SnapshotRow> snapshotRows;
    std::vector<FileRow> fileRows;
    std::string previewText;
    std::optional<bool> previewTruncated;
    std::optional<TimeMachineTarget> target;
    std::optional<std::string> refusalDetail;

    // Reads the body of a 200 answer. A body that is not a JSON object, or has no text "answer",
    // fails with badResponse.
    static Result<ToolAnswer, ControlError> decode(std::string_view body);

    bool operator==(const ToolAnswer&) const = default;
};

// The message of an answer without its "answer" field.
inline constexpr const char* kNoAnswerField = "the verb answer carries no `answer` field";

}  // namespace ControlWire
}  // namespace BrantelKit
