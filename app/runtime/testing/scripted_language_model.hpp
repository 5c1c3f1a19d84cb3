// A scripted language model for tests. Each prompt takes the next turn of the script: its tool
// calls, made one after the other with the given arguments, then its final text or error. Before
// a call the arguments are checked against the tool's schema as a model's decoding would check
// them: a missing argument or one of the wrong type calls nothing and fails the answer. A tool
// whose call fails fails the answer too. Everything the model was given and did is recorded.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/runtime/language_model.hpp"

namespace BrantelRuntime::testing {

class ScriptedLanguageModel final : public LanguageModel,
                                    public std::enable_shared_from_this<ScriptedLanguageModel> {
  public:
    struct ToolCall {
        std::string tool;
        nlohmann::json arguments;
    };
    struct Turn {
        std::vector<ToolCall> calls;
        LanguageModelAnswer finish{std::string()};
    };
    // One session as it was opened, and what it did.
    struct SessionRecord {
        std::string instructions;
        std::vector<std::string> toolNames;
        std::vector<std::string> toolDescriptions;
        std::vector<ToolSchema> toolSchemas;
        std::vector<std::string> prompts;
        std::vector<GenerationOptions> options;
        // Each call made: the tool, its arguments, and its text or the error's description.
        struct Made {
            std::string tool;
            nlohmann::json arguments;
            ToolOutput output;
        };
        std::vector<Made> calls;
    };

    bool present = true;
    LanguageModelAvailability available{true, {}};
    std::deque<Turn> script;

    const std::vector<SessionRecord>& sessions() const { return *sessions_; }

    bool frameworkPresent() const override { return present; }
    LanguageModelAvailability availability() const override { return available; }
    std::unique_ptr<LanguageModelSession> makeSession(
        std::vector<std::shared_ptr<LanguageModelTool>> tools, std::string instructions) override;

    // Whether `arguments` decode against `schema`: an object holding every argument, each of its
    // type. Nothing when they do; else why not.
    static std::optional<std::string> decodingFailure(const ToolSchema& schema,
                                                      const nlohmann::json& arguments);

  private:
    class Session;
    std::shared_ptr<std::vector<SessionRecord>> sessions_ =
        std::make_shared<std::vector<SessionRecord>>();
};

}  // namespace BrantelRuntime::testing
