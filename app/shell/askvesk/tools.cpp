/*
 * Gives a language model five tools for asking the backup daemon about snapshots and files. A
 * tool's call() checks any JSON arguments it needs, builds a request, awaits ask(), and has
 * reply() turn the answer into plain text. Failed calls come back as Err, while a refusal or an
 * answer of another kind becomes an ordinary sentence. Some replies also fill a shared record, and
 * preview_text reads the records of search_files and file_versions to work out which snapshot a
 * bare path belongs to, so its result depends on what those two answered before.
 */
#include "app/shell/askvesk/tools.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "app/shell/askvesk/day_text.hpp"

namespace Brantel {
namespace {

using BrantelRuntime::ToolArgument;
using BrantelRuntime::ToolOutput;
using BrantelKit::ControlError;
using BrantelKit::Err;
using Kind = ControlWire::ToolAnswer::Kind;
using Type = ToolArgument::Type;

constexpr std::string_view kDash = " \u2014 ";
constexpr const char* kNothingFound = "Nothing found.";

// Arguments that do not fit the tool never reach the daemon.
ControlError argumentsDoNotFit(const std::string& tool) {
    // Uses the same error type that a failed ask() yields, so callers see one kind of failure for
    // both.
    return ControlError::badResponse("the arguments do not fit " + tool);
}

// Gives nullopt for a non-object, a missing key or a value that is not a string. An empty string
// still counts as present and is passed on.
std::optional<std::string> stringArgument(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Accepts JSON integers only: 4096 passes, while 4096.0 and "4096" give nullopt.
std::optional<int64_t> integerArgument(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

// "YYYY-MM-DD-HHMMSS/" at the start of `path`.
bool beginsWithStamp(std::string_view path) {
    // In the shape, 'd' stands for any digit and every other character must match itself.
    // "2024-03-05-141530/Users/a.txt" passes; "2024-3-05-141530/a.txt" fails at index 6, where a
    // dash sits in place of a digit. Only the form is checked, so a month of 99 would pass too.
    constexpr std::string_view shape = "dddd-dd-dd-dddddd/";
    // Keeps path[i] in range below; a stamp without its trailing slash is already too short.
    if (path.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = path[i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    return true;
}

}  // namespace

// The line carries the path and the snapshot stamp because those are the values preview_text and
// open_in_time_machine take as arguments.
std::string AskVeskTools::rowLine(const FileRow& row) {
    std::string line = row.name;
    line.append(kDash).append(row.path);
    line.append(kDash).append(row.snapshot);
    line.append(kDash).append(dayText(row.mtime));
    line.append(kDash).append(std::to_string(row.size)).append(" bytes");
    return line;
}

// Joins with newlines and adds none at the end. An empty list gives a fixed sentence, so the model
// reads a clear result instead of blank output.
std::string AskVeskTools::lines(const std::vector<std::string>& lines) {
    if (lines.empty()) return kNothingFound;
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Shared fallback for answers whose kind is not the one the tool asked for. The refusal detail,
// when there is one, is passed on in the sentence.
std::string AskVeskTools::unexpectedLine(const ControlWire::ToolAnswer& answer) {
    if (answer.refusalDetail)
        return "The engine refused that request (" + *answer.refusalDetail + "); nothing was read.";
    return "Nothing was found for that request.";
}

// Counts what a reader sees as characters, not bytes or code points, so a cut never splits an
// accent from its letter. With "e", a combining accent and "x", a count of 1 moves end from 0 to 2
// and keeps the letter with its accent. A count of 0 gives an empty string.
std::string AskVeskTools::firstCharacters(std::string_view text, size_t count) {
    // ICU's extended grapheme clusters (Qt 6.4's finder splits a flag that follows an emoji
    // sequence).
    const icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a working iterator the text is returned whole, not cut at a guessed place.
    if (U_FAILURE(status) || !clusters) return std::string(text);
    clusters->setText(s);
    // Offsets from the iterator are UTF-16 units in s, not bytes in text, which is why the cut is
    // made on s and converted back.
    int32_t end = clusters->first();
    for (size_t n = 0; n < count; ++n) {
        const int32_t next = clusters->next();
        // The text ran out before count clusters were found, so there is nothing to cut.
        if (next == icu::BreakIterator::DONE) return std::string(text);
        end = next;
    }
    std::string out;
    // tempSubString aliases the buffer of s without copying it, so s must stay alive and unchanged
    // until the conversion is done.
    s.tempSubString(0, end).toUTF8String(out);
    return out;
}

// The model picks this number, so it is forced into range: -5 becomes 0, and anything above
// kMaxPreviewBytes becomes kMaxPreviewBytes.
int64_t AskVeskTools::clampMaxBytes(int64_t maxBytes) {
    return std::clamp<int64_t>(maxBytes, 0, kMaxPreviewBytes);
}

AskVeskTool::AskVeskTool(std::string name, std::string description,
                         BrantelRuntime::ToolSchema schema, BrantelKit::ControlClient client)
    : name_(std::move(name)),
      description_(std::move(description)),
      schema_(std::move(schema)),
      client_(std::move(client)) {}

BrantelRuntime::Task<BrantelKit::Result<ControlWire::ToolAnswer, ControlError>> AskVeskTool::ask(
    ControlWire::ToolRequest request) const {
    // The lambda owns its own client and request, so the pool work does not reach back into this
    // tool or the coroutine's parameters.
    auto answer = BrantelRuntime::onPool(
        [client = client_, request = std::move(request)] { return client.tools(request); });
    auto result = co_await answer;
    co_return result;
}

// list_snapshots

ListSnapshotsTool::ListSnapshotsTool(BrantelKit::ControlClient client,
                                     std::shared_ptr<ListSnapshotsToolRecord> r)
    : AskVeskTool("list_snapshots",
                  "List the backup snapshots this Mac has, oldest first, with each one's date.", {},
                  std::move(client)),
      record(std::move(r)) {}

ControlWire::ToolRequest ListSnapshotsTool::request(const ListSnapshotsArguments&) {
    return ControlWire::ToolRequest::listSnapshots();
}

std::string ListSnapshotsTool::reply(const ControlWire::ToolAnswer& answer,
                                     ListSnapshotsToolRecord& record) {
    if (answer.kind != Kind::snapshots) return AskVeskTools::unexpectedLine(answer);
    // Cleared only after the kind check, so a refused request leaves the earlier citations in
    // place.
    record.cited.clear();
    std::vector<std::string> lines;
    for (const auto& row : answer.snapshotRows) {
        const std::string day = dayText(row.moment);
        // Only the first kCitedSnapshots rows, in answer order, are recorded; every row still gets
        // its line in the text.
        if (record.cited.size() < AskVeskTools::kCitedSnapshots)
            record.cited.push_back({row.snapshot, day});
        // kDash is a string_view, which operator+ does not join to a std::string here, hence the
        // explicit conversions.
        lines.push_back(row.snapshot + std::string(kDash) + day + std::string(kDash) +
                        std::to_string(row.files) + " files");
    }
    return AskVeskTools::lines(lines);
}

// The schema has no parameters, so whatever JSON arrives is ignored.
BrantelRuntime::Task<ToolOutput> ListSnapshotsTool::call(nlohmann::json) {
    auto pending = ask(request({}));
    auto answer = co_await std::move(pending);
    if (!answer.ok()) co_return Err{answer.error()};
    co_return reply(answer.value(), *record);
}

// search_files

SearchFilesTool::SearchFilesTool(BrantelKit::ControlClient client,
                                 std::shared_ptr<SearchFilesToolRecord> r)
    : AskVeskTool("search_files",
                  "Search backup file names for the words given. Returns the newest matching files "
                  "with their snapshot stamps and dates.",
                  {{"terms", Type::string, "The search terms, as the person typed them"}},
                  std::move(client)),
      record(std::move(r)) {}

ControlWire::ToolRequest SearchFilesTool::request(const SearchFilesArguments& a) {
    return ControlWire::ToolRequest::searchFiles(a.terms);
}

namespace {
// The rows of a hits or versions answer into their record and their lines.
std::string fileRowsReply(const ControlWire::ToolAnswer& answer, Kind expected,
                          std::vector<FileRow>& answered) {
    // Returns before touching the record, so rows from the last good answer remain usable by
    // preview_text.
    if (answer.kind != expected) return AskVeskTools::unexpectedLine(answer);
    // Replaces the rows instead of adding to them. An answer with no rows therefore empties the
    // record and reads as nothing found.
    answered = answer.fileRows;
    std::vector<std::string> lines;
    for (const auto& row : answered) lines.push_back(AskVeskTools::rowLine(row));
    return AskVeskTools::lines(lines);
}
}  // namespace

std::string SearchFilesTool::reply(const ControlWire::ToolAnswer& answer,
                                   SearchFilesToolRecord& record) {
    return fileRowsReply(answer, Kind::hits, record.answered);
}

BrantelRuntime::Task<ToolOutput> SearchFilesTool::call(nlohmann::json arguments) {
    auto terms = stringArgument(arguments, "terms");
    // Stops before ask(), so the record keeps its earlier rows.
    if (!terms) co_return Err{argumentsDoNotFit(name())};
    auto pending = ask(request({*terms}));
    auto answer = co_await std::move(pending);
    if (!answer.ok()) co_return Err{answer.error()};
    co_return reply(answer.value(), *record);
}

// file_versions

FileVersionsTool::FileVersionsTool(BrantelKit::ControlClient client,
                                   std::shared_ptr<FileVersionsToolRecord> r)
    : AskVeskTool("file_versions",
                  "List every backup snapshot that holds a file with the given exact name, oldest "
                  "first, with dates and sizes.",
                  {{"name", Type::string, "The exact file name"}}, std::move(client)),
      record(std::move(r)) {}

ControlWire::ToolRequest FileVersionsTool::request(const FileVersionsArguments& a) {
    return ControlWire::ToolRequest::fileVersions(a.name);
}

// Writes to a record separate from the search one, so listing versions does not wipe the last
// search hits.
std::string FileVersionsTool::reply(const ControlWire::ToolAnswer& answer,
                                    FileVersionsToolRecord& record) {
    return fileRowsReply(answer, Kind::versions, record.answered);
}

BrantelRuntime::Task<ToolOutput> FileVersionsTool::call(nlohmann::json arguments) {
    auto name = stringArgument(arguments, "name");
    // The local variable name hides the method, so this-> is needed to reach the tool's own name.
    if (!name) co_return Err{argumentsDoNotFit(this->name())};
    auto pending = ask(request({*name}));
    auto answer = co_await std::move(pending);
    if (!answer.ok()) co_return Err{answer.error()};
    co_return reply(answer.value(), *record);
}

// preview_text

PreviewTextTool::PreviewTextTool(BrantelKit::ControlClient client,
                                 std::shared_ptr<const SearchFilesToolRecord> searched,
                                 std::shared_ptr<const FileVersionsToolRecord> versions)
    : AskVeskTool("preview_text",
                  "Read the first few lines of a backed-up text file, from its snapshot copy on "
                  "this Mac. The path must come from a search result.",
                  {{"path", Type::string,
                    "The file's path from a search result, relative to the backup volume"},
                   {"maxBytes", Type::integer, "How many bytes to read at most"}},
                  std::move(client)),
      searched_(std::move(searched)),
      versions_(std::move(versions)) {}

// Settles which snapshot copy to read. A path that already begins with a stamp is sent as it is. A
// bare path found in the recorded rows gets the newest matching stamp in front: with "docs/a.txt"
// recorded under 2024-01-02-080000 and 2024-03-05-141530, the request is for
// "2024-03-05-141530/docs/a.txt".
ControlWire::ToolRequest PreviewTextTool::request(const PreviewTextArguments& a,
                                                  const std::vector<FileRow>& recordedRows) {
    const int64_t maxBytes = AskVeskTools::clampMaxBytes(a.maxBytes);
    if (beginsWithStamp(a.path)) return ControlWire::ToolRequest::previewText(a.path, maxBytes);
    const FileRow* newest = nullptr;
    // Stamps of the form YYYY-MM-DD-HHMMSS have fixed width and run from year to second, so plain
    // string order is also time order. The path must match exactly.
    for (const auto& row : recordedRows)
        if (row.path == a.path && (!newest || row.snapshot > newest->snapshot)) newest = &row;
    // No recorded row has this path, so it goes out without a stamp and the daemon's answer
    // decides the outcome.
    if (!newest) return ControlWire::ToolRequest::previewText(a.path, maxBytes);
    return ControlWire::ToolRequest::previewText(newest->snapshot + "/" + a.path, maxBytes);
}

std::string PreviewTextTool::reply(const ControlWire::ToolAnswer& answer) {
    if (answer.kind != Kind::preview) return AskVeskTools::unexpectedLine(answer);
    // A second limit on top of the byte limit in the request: this one counts visible characters
    // in the text that came back.
    std::string text = AskVeskTools::firstCharacters(answer.previewText,
                                                     AskVeskTools::kPreviewCharacters);
    // A missing flag counts as not truncated.
    if (answer.previewTruncated.value_or(false)) text += "\n(continued \u2014 truncated)";
    // Tested after the note is added, so an empty text flagged as truncated returns the note
    // alone.
    if (text.empty()) return "Nothing readable in that file's head.";
    return text;
}

BrantelRuntime::Task<ToolOutput> PreviewTextTool::call(nlohmann::json arguments) {
    auto path = stringArgument(arguments, "path");
    auto maxBytes = integerArgument(arguments, "maxBytes");
    // Both arguments are required; maxBytes has no default.
    if (!path || !maxBytes) co_return Err{argumentsDoNotFit(name())};
    // The records are shared and read-only here, so the two row lists are merged in a local copy.
    // It is taken at call time and reflects the latest answers of both tools.
    std::vector<FileRow> recorded = searched_->answered;
    recorded.insert(recorded.end(), versions_->answered.begin(), versions_->answered.end());
    auto pending = ask(request({*path, *maxBytes}, recorded));
    auto answer = co_await std::move(pending);
    if (!answer.ok()) co_return Err{answer.error()};
    co_return reply(answer.value());
}

// open_in_time_machine

OpenInTimeMachineTool::OpenInTimeMachineTool(BrantelKit::ControlClient client,
                                             std::shared_ptr<OpenInTimeMachineToolRecord> r)
    : AskVeskTool("open_in_time_machine",
                  "Open Time Machine at one backed-up file's path and moment, from a search "
                  "result. This only opens Time Machine; it never restores anything.",
                  {{"snapshot", Type::string, "The snapshot stamp to open"},
                   {"path", Type::string, "The file's path inside that snapshot"}},
                  std::move(client)),
      record(std::move(r)) {}

ControlWire::ToolRequest OpenInTimeMachineTool::request(const OpenInTimeMachineArguments& a) {
    return ControlWire::ToolRequest::openInTimeMachine(a.snapshot, a.path);
}

std::string OpenInTimeMachineTool::reply(const ControlWire::ToolAnswer& answer,
                                         OpenInTimeMachineToolRecord& record) {
    // The target is optional even when the kind matches, and the dereference below relies on this
    // check.
    if (answer.kind != Kind::openTimeMachine || !answer.target)
        return AskVeskTools::unexpectedLine(answer);
    const auto& t = *answer.target;
    // Stores the target the daemon answered with, not the arguments the model sent. This method
    // launches nothing itself; it leaves the target in the record. An unexpected answer keeps the
    // previous one.
    record.opened = OpenInTimeMachineToolRecord::Opened{t.snapshot, t.path, t.moment};
    return "Time Machine is ready to open at " + t.path + ", snapshot " + t.snapshot + ".";
}

BrantelRuntime::Task<ToolOutput> OpenInTimeMachineTool::call(nlohmann::json arguments) {
    auto snapshot = stringArgument(arguments, "snapshot");
    auto path = stringArgument(arguments, "path");
    // Unlike preview_text, no stamp is looked up from earlier results, so the model must supply
    // both values.
    if (!snapshot || !path) co_return Err{argumentsDoNotFit(name())};
    auto pending = ask(request({*snapshot, *path}));
    auto answer = co_await std::move(pending);
    if (!answer.ok()) co_return Err{answer.error()};
    co_return reply(answer.value(), *record);
}

// The set

AskVeskToolSet::AskVeskToolSet(BrantelKit::ControlClient c)
    : listSnapshots(c, std::make_shared<ListSnapshotsToolRecord>()),
      searchFiles(c, std::make_shared<SearchFilesToolRecord>()),
      fileVersions(c, std::make_shared<FileVersionsToolRecord>()),
      previewText(c, searchFiles.record, fileVersions.record),
      openInTimeMachine(c, std::make_shared<OpenInTimeMachineToolRecord>()),
      client(std::move(c)) {}

// Returns copies of the tools, but each copy holds the same shared record as its member, so
// results of calls made through the list show up in this set's records. The preview copy likewise
// keeps reading the search and versions records. That link is made in the constructor, so
// searchFiles and fileVersions must be declared before previewText in the class.
std::vector<std::shared_ptr<BrantelRuntime::LanguageModelTool>> AskVeskToolSet::all() const {
    return {std::make_shared<ListSnapshotsTool>(listSnapshots),
            std::make_shared<SearchFilesTool>(searchFiles),
            std::make_shared<FileVersionsTool>(fileVersions),
            std::make_shared<PreviewTextTool>(previewText),
            std::make_shared<OpenInTimeMachineTool>(openInTimeMachine)};
}

}  // namespace Brantel
