/*
 * Turns questions for the index into JSON and turns the JSON answers back into typed values. An
 * answer is parsed, spread into FailableValue readings, given a kind by its "answer" text, and
 * then filled with the parts that belong to that kind. Rows take a further step: each is written
 * back to JSON and read by its strict row type, and those that fail are dropped. So only a body
 * that does not parse, is not an object or has no text answer fails as a whole.
 */
#include "app/kit/tool_wire.hpp"

#include <cmath>

namespace BrantelKit {

// Recurses into arrays and objects, so the depth of the calls follows the nesting of the input.
// Null matches none of the tests and returns with no reading set.
FailableValue FailableValue::fromJson(const Json& j) {
    FailableValue v;
    // Each reading is tried on its own; failing ones stay empty.
    if (j.is_string()) v.string = j.get<std::string>();
    if (j.is_boolean()) v.boolean = j.get<bool>();
    if (j.is_number()) {
        int64_t i = 0;
        // A result that tests true is an error, so the integer stays empty for a number such as
        // 12.5, while the double is set for every number.
        if (!json_read::read(j, i)) v.integer = i;
        v.double_ = j.get<double>();
    }
    if (j.is_array()) {
        // Created before the loop so that an empty array still counts as an array.
        v.array.emplace();
        for (const auto& e : j) v.array->push_back(fromJson(e));
    }
    if (j.is_object()) {
        // Set even for {}, which decode() relies on when it dereferences the dictionary of any
        // object.
        v.dictionary.emplace();
        for (const auto& [k, e] : j.items()) v.dictionary->emplace(k, fromJson(e));
    }
    return v;
}

// The order of the tests matters for numbers: 12 has both readings, and trying the integer first
// writes it as 12 and keeps large values exact. A value with no reading falls through to null.
Json FailableValue::toJson() const {
    if (string) return *string;
    if (boolean) return *boolean;
    if (integer) return *integer;
    if (double_) return *double_;
    if (array) {
        Json a = Json::array();
        for (const auto& e : *array) a.push_back(e.toJson());
        return a;
    }
    if (dictionary) {
        Json o = Json::object();
        for (const auto& [k, e] : *dictionary) o[k] = e.toJson();
        return o;
    }
    return nullptr;
}

namespace ControlWire {
namespace {

using json_read::ObjectReader;

// Reads the "rows" list as `Row`, leaving out every element that does not fit. Each element
// passes through its tolerant reading first, as the row tables are defined on that reading.
template <class Row>
std::vector<Row> rows(const std::map<std::string, FailableValue>& answer) {
    std::vector<Row> out;
    auto it = answer.find("rows");
    // An absent "rows" and one that is not an array both give an empty list.
    if (it == answer.end() || !it->second.array) return out;
    for (const auto& element : *it->second.array) {
        auto row = Row::fromJson(element.toJson());
        if (row.ok()) out.push_back(std::move(row).value());
    }
    return out;
}

// Gives nullopt both for a missing key and for a value that is not text, so callers cannot tell
// the two apart.
std::optional<std::string> textOf(const std::map<std::string, FailableValue>& m, const char* k) {
    auto it = m.find(k);
    return it == m.end() ? std::nullopt : it->second.string;
}

}  // namespace

const std::vector<std::string>& ToolRequest::verbNames() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. toJson() spells the same texts out again, and the two must be changed together.
    static const std::vector<std::string> names{"list_snapshots", "search_files", "file_versions",
                                                "preview_text", "open_in_time_machine"};
    return names;
}

// OrderedJson keeps insertion order, so the order of the assignments is the order of the keys on
// the wire.
OrderedJson ToolRequest::toJson() const {
    OrderedJson o = OrderedJson::object();
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, SearchFiles>) {
                o["verb"] = "search_files";
                o["terms"] = v.terms;
            } else if constexpr (std::is_same_v<V, FileVersions>) {
                o["verb"] = "file_versions";
                o["name"] = v.name;
            } else if constexpr (std::is_same_v<V, PreviewText>) {
                o["verb"] = "preview_text";
                o["path"] = v.path;
                o["max_bytes"] = v.maxBytes;
            } else if constexpr (std::is_same_v<V, OpenInTimeMachine>) {
                o["verb"] = "open_in_time_machine";
                o["snapshot"] = v.snapshot;
                o["path"] = v.path;
            } else {
                // This branch takes whatever alternative is not named above. A new verb needs its
                // own branch, or it would be sent as list_snapshots.
                o["verb"] = "list_snapshots";
            }
        },
        verb);
    return o;
}

Decoded<ToolAnswer::SnapshotRow> ToolAnswer::SnapshotRow::fromJson(const Json& j) {
    SnapshotRow v;
    ObjectReader r(j, "snapshot row");
    // All three fields are needed; a failure is reported by finish(), and rows() answers it by
    // leaving the row out.
    r.required("snapshot", v.snapshot).required("moment", v.moment).required("files", v.files);
    return r.finish(std::move(v));
}

OrderedJson ToolAnswer::SnapshotRow::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["snapshot"] = snapshot;
    o["moment"] = moment;
    o["files"] = files;
    return o;
}

// Strict on its five fields: a size of 3.5 or "3" fails the row, while unknown keys do no harm.
Decoded<ToolAnswer::FileRow> ToolAnswer::FileRow::fromJson(const Json& j) {
    FileRow v;
    ObjectReader r(j, "file row");
    r.required("snapshot", v.snapshot)
        .required("path", v.path)
        .required("name", v.name)
        .required("size", v.size)
        .required("mtime", v.mtime);
    return r.finish(std::move(v));
}

OrderedJson ToolAnswer::FileRow::toJson() const {
    OrderedJson o = OrderedJson::object();
    o["snapshot"] = snapshot;
    o["path"] = path;
    o["name"] = name;
    o["size"] = size;
    o["mtime"] = mtime;
    return o;
}

Result<ToolAnswer, ControlError> ToolAnswer::decode(std::string_view body) {
    auto parsed = json_read::parse(body);
    if (!parsed.ok()) return Err{ControlError::badResponse(parsed.error().text)};
    if (!parsed.value().is_object())
        return Err{ControlError::badResponse("the verb answer is not a JSON object")};
    const auto whole = FailableValue::fromJson(parsed.value());
    // The dereference depends on the object check above, since only an object sets the dictionary.
    const auto& m = *whole.dictionary;

    const auto answer = textOf(m, "answer");
    if (!answer) return Err{ControlError::badResponse(kNoAnswerField)};

    ToolAnswer a;
    if (*answer == "snapshots") {
        a.kind = Kind::snapshots;
    } else if (*answer == "hits") {
        a.kind = Kind::hits;
    } else if (*answer == "versions") {
        a.kind = Kind::versions;
    } else if (*answer == "preview") {
        a.kind = Kind::preview;
    } else if (*answer == "open_time_machine") {
        a.kind = Kind::openTimeMachine;
    } else if (*answer == "not_found") {
        a.kind = Kind::notFound;
    } else {
        // Any other text lands here, so "shrug" decodes as refused instead of failing.
        a.kind = Kind::refused;
    }

    if (a.kind == Kind::openTimeMachine) {
        auto snapshot = textOf(m, "snapshot"), path = textOf(m, "path");
        if (snapshot && path) {
            int64_t moment = 0;
            if (auto it = m.find("moment"); it != m.end()) {
                // The integer is preferred because a double cannot hold every whole number above
                // 2^53 exactly.
                if (it->second.integer) {
                    moment = *it->second.integer;
                } else if (it->second.double_) {
                    // Truncated toward zero; a value no 64-bit integer can hold reads as 0.
                    const double d = std::trunc(*it->second.double_);
                    // The bounds are -2^63, which fits, and 2^63, which does not, hence >= on one
                    // side and < on the other. Converting a double outside them to int64_t is
                    // undefined behaviour.
                    if (std::isfinite(d) && d >= -9223372036854775808.0 &&
                        d < 9223372036854775808.0)
                        moment = int64_t(d);
                }
            }
            // Set only when both texts are present; otherwise the kind stays openTimeMachine with
            // no target, so callers must check it.
            a.target = TimeMachineTarget{*snapshot, *path, moment};
        }
    }
    // Rows are read only for the kinds that carry them, so a stray "rows" list in a preview is
    // ignored.
    if (a.kind == Kind::snapshots) a.snapshotRows = rows<SnapshotRow>(m);
    if (a.kind == Kind::hits || a.kind == Kind::versions) a.fileRows = rows<FileRow>(m);
    a.previewText = textOf(m, "text").value_or("");
    // A flag that is not a boolean has no boolean reading and leaves the field unset, just like a
    // missing one.
    if (auto it = m.find("truncated"); it != m.end()) a.previewTruncated = it->second.boolean;
    a.refusalDetail = textOf(m, "detail");
    return a;
}

}  // namespace ControlWire
}  // namespace BrantelKit
