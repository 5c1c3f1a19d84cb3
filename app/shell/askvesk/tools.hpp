// The assistant's five read-only tools over the daemon's backup index. Each turns the arguments
// the language model generated into one question for the daemon (POST "/tools"), turns the answer
// into plain text for the model, and records what it returned, so the answer can cite it after
// the turn. The tools of one set share their records with every copy handed to the model. The
// text builders are plain functions over the answer and the record, apart from the control call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kit/control_client.hpp"
#include "app/runtime/language_model.hpp"

namespace Brantel {

namespace ControlWire = BrantelKit::ControlWire;
using FileRow = ControlWire::ToolAnswer::FileRow;

// What the tools recorded in one turn.
struct ListSnapshotsToolRecord {
    struct Cited {
        std::string snapshot;
        std::string date;
        bool operator==(const Cited&) const = default;
    };
    std::vector<Cited> cited;  // at most the first 8 snapshots of the latest answer
};
struct SearchFilesToolRecord {
    std::vector<FileRow> answered;
};
struct FileVersionsToolRecord {
    std::vector<FileRow> answered;
};
struct OpenInTimeMachineToolRecord {
    struct Opened {
        std::string snapshot;
        std::string path;
        int64_t moment = 0;
        bool operator==(const Opened&) const = default;
    };
    std::optional<Opened> opened;
};

struct ListSnapshotsArguments {};
struct SearchFilesArguments {
    std::string terms;
};
struct FileVersionsArguments {
    std::string name;
};
struct PreviewTextArguments {
    std::string path;
    int64_t maxBytes = 0;
};
struct OpenInTimeMachineArguments {
    std::string snapshot;
    std::string path;
};

// The shared line formats.
struct AskVeskTools {
    // "<name> — <path> — <snapshot> — <day> — <size> bytes".
    static std::string rowLine(const FileRow& row);
    // The lines joined by line feeds; "Nothing found." for none.
    static std::string lines(const std::vector<std::string>& lines);
    // The line for an answer a tool did not expect: the refusal line when it carries a detail,
    // else the not-found line.
    static std::string unexpectedLine(const ControlWire::ToolAnswer& answer);
    // The first `count` user-perceived characters (grapheme clusters) of UTF-8 `text`.
    static std::string firstCharacters(std::string_view text, size_t count);
    // The preview's byte budget, clamped into 0 to 4096.
    static int64_t clampMaxBytes(int64_t maxBytes);

    static constexpr size_t kPreviewCharacters = 1200;
    static constexpr size_t kCitedSnapshots = 8;
    static constexpr int64_t kMaxPreviewBytes = 4096;
};

// Common to the five tools: the name, description and schema the model is given, and a client
// of its own.
class AskVeskTool : public BrantelRuntime::LanguageModelTool {
  public:
    AskVeskTool(std::string name, std::string description, BrantelRuntime::ToolSchema schema,
                BrantelKit::ControlClient client);
    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    BrantelRuntime::ToolSchema schema() const override { return schema_; }

  protected:
    // The control call, on the worker pool; resumes on the GUI thread.
    BrantelRuntime::Task<BrantelKit::Result<ControlWire::ToolAnswer, BrantelKit::ControlError>>
    ask(ControlWire::ToolRequest request) const;

  private:
    std::string name_;
    std::string description_;
    BrantelRuntime::ToolSchema schema_;
    BrantelKit::ControlClient client_;
};

class ListSnapshotsTool final : public AskVeskTool {
  public:
    ListSnapshotsTool(BrantelKit::ControlClient client, std::shared_ptr<ListSnapshotsToolRecord> r);
    BrantelRuntime::Task<BrantelRuntime::ToolOutput> call(nlohmann::json arguments) override;
    static ControlWire::ToolRequest request(const ListSnapshotsArguments&);
    // The text for `answer`, updating `record` when the answer is of the expected kind.
    static std::string reply(const ControlWire::ToolAnswer& answer, ListSnapshotsToolRecord& record);
    const std::shared_ptr<ListSnapshotsToolRecord> record;
};

class SearchFilesTool final : public AskVeskTool {
  public:
    SearchFilesTool(BrantelKit::ControlClient client, std::shared_ptr<SearchFilesToolRecord> r);
    BrantelRuntime::Task<BrantelRuntime::ToolOutput> call(nlohmann::json arguments) override;
    static ControlWire::ToolRequest request(const SearchFilesArguments& a);
    static std::string reply(const ControlWire::ToolAnswer& answer, SearchFilesToolRecord& record);
    const std::shared_ptr<SearchFilesToolRecord> record;
};

class FileVersionsTool final : public AskVeskTool {
  public:
    FileVersionsTool(BrantelKit::ControlClient client, std::shared_ptr<FileVersionsToolRecord> r);
    BrantelRuntime::Task<BrantelRuntime::ToolOutput> call(nlohmann::json arguments) override;
    static ControlWire::ToolRequest request(const FileVersionsArguments& a);
    static std::string reply(const ControlWire::ToolAnswer& answer, FileVersionsToolRecord& record);
    const std::shared_ptr<FileVersionsToolRecord> record;
};

// Records nothing. The daemon previews a backed-up file only under its snapshot stamp, so a path
// as a search row gives it (without the stamp) is sent under the newest snapshot in which the
// turn's search or versions rows hold that exact path.
class PreviewTextTool final : public AskVeskTool {
  public:
    PreviewTextTool(BrantelKit::ControlClient client,
                    std::shared_ptr<const SearchFilesToolRecord> searched,
                    std::shared_ptr<const FileVersionsToolRecord> versions);
    BrantelRuntime::Task<BrantelRuntime::ToolOutput> call(nlohmann::json arguments) override;
    static ControlWire::ToolRequest request(const PreviewTextArguments& a,
                                            const std::vector<FileRow>& recordedRows);
    static std::string reply(const ControlWire::ToolAnswer& answer);

  private:
    std::shared_ptr<const SearchFilesToolRecord> searched_;
    std::shared_ptr<const FileVersionsToolRecord> versions_;
};

class OpenInTimeMachineTool final : public AskVeskTool {
  public:
    OpenInTimeMachineTool(BrantelKit::ControlClient client,
                          std::shared_ptr<OpenInTimeMachineToolRecord> r);
    BrantelRuntime::Task<BrantelRuntime::ToolOutput> call(nlohmann::json arguments) override;
    static ControlWire::ToolRequest request(const OpenInTimeMachineArguments& a);
    static std::string reply(const ControlWire::ToolAnswer& answer,
                             OpenInTimeMachineToolRecord& record);
    const std::shared_ptr<OpenInTimeMachineToolRecord> record;
};

// The five tools of one turn, with fresh empty records.
class AskVeskToolSet {
  public:
    explicit AskVeskToolSet(BrantelKit::ControlClient client);

    // The five tools for the model, in the order list_snapshots, search_files, file_versions,
    // preview_text, open_in_time_machine; copies sharing this set's records.
    std::vector<std::shared_ptr<BrantelRuntime::LanguageModelTool>> all() const;

    ListSnapshotsTool listSnapshots;
    SearchFilesTool searchFiles;
    FileVersionsTool fileVersions;
    PreviewTextTool previewText;
    OpenInTimeMachineTool openInTimeMachine;
    const BrantelKit::ControlClient client;
};

}  // namespace Brantel
