// LanguageModel: the system's on-device language model, as the assistant uses it. A session is
// made from a list of tools and an instructions text and answers one prompt with one text or an
// error; the tools it calls while answering run as GUI-thread tasks, so whatever they record is in
// place before the answer returns. Linux offers no such model: the system model here is a stand-in
// that reports itself absent and unavailable, so the assistant takes its plain-find path. Tests
// install a scripted model through the same provider.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/kit/control_error.hpp"
#include "app/runtime/task.hpp"

namespace BrantelRuntime {

// One argument of a tool: its name, JSON type and the description the model is given. Every
// argument is required and carries no constraint beyond its type.
struct ToolArgument {
    enum class Type : uint8_t { string, integer };
    std::string name;
    Type type = Type::string;
    std::string description;
    bool operator==(const ToolArgument&) const = default;
};

// A tool's arguments, in order.
using ToolSchema = std::vector<ToolArgument>;

// What a tool's call yields: the text for the model, or the error of its control call.
using ToolOutput = BrantelKit::Result<std::string, BrantelKit::ControlError>;

class LanguageModelTool {
  public:
    virtual ~LanguageModelTool() = default;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    virtual ToolSchema schema() const = 0;
    // Called by the model with arguments that fit the schema; resumes on the GUI thread.
    virtual BrantelRuntime::Task<ToolOutput> call(nlohmann::json arguments) = 0;
};

// Generation settings; nothing set leaves each to the model's default.
struct GenerationOptions {
    std::optional<std::string> samplingMode;
    std::optional<double> temperature;
    std::optional<int64_t> maximumResponseTokens;
    bool operator==(const GenerationOptions&) const = default;
};

// Why an answer could not be given (the model cannot run, a guardrail, a failed tool, arguments
// that did not decode).
struct LanguageModelError {
    std::string description;
};

using LanguageModelAnswer = BrantelKit::Result<std::string, LanguageModelError>;

class LanguageModelSession {
  public:
    virtual ~LanguageModelSession() = default;
    // One prompt, one answer. The session must outlive the returned task.
    virtual BrantelRuntime::Task<LanguageModelAnswer> respond(std::string prompt,
                                                              GenerationOptions options) = 0;
};

struct LanguageModelAvailability {
    bool available = false;
    std::string reason;  // why not, when not
};

class LanguageModel {
  public:
    virtual ~LanguageModel() = default;
    // Whether the system offers the language-model framework at all.
    virtual bool frameworkPresent() const = 0;
    // Whether the model can answer now.
    virtual LanguageModelAvailability availability() const = 0;
    virtual std::unique_ptr<LanguageModelSession> makeSession(
        std::vector<std::shared_ptr<LanguageModelTool>> tools, std::string instructions) = 0;
};

// The model of this system, or the one a test installed.
std::shared_ptr<LanguageModel> systemLanguageModel();
// Installs `model` in place of the system's; nothing restores the system's.
void setSystemLanguageModelForTesting(std::shared_ptr<LanguageModel> model);

// The stand-in where the system has no on-device model: absent and unavailable; a session made
// anyway fails every prompt without calling a tool.
class UnavailableLanguageModel final : public LanguageModel {
  public:
    bool frameworkPresent() const override { return false; }
    LanguageModelAvailability availability() const override;
    std::unique_ptr<LanguageModelSession> makeSession(
        std::vector<std::shared_ptr<LanguageModelTool>> tools, std::string instructions) override;
};

}  // namespace BrantelRuntime
