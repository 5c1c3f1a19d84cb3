/*
 * Plays back a script to whoever opens a session: makeSession appends a record of the session's
 * instructions and tools, and respond adds to that record as it takes turns. The script and the
 * records belong to the model, so sessions of one model draw from the same queue in the order they
 * are prompted. A session holds the model by shared pointer and finds its record by index.
 */
#include "app/runtime/testing/scripted_language_model.hpp"

namespace BrantelRuntime::testing {

class ScriptedLanguageModel::Session final : public LanguageModelSession {
  public:
    Session(std::shared_ptr<ScriptedLanguageModel> model,
            std::vector<std::shared_ptr<LanguageModelTool>> tools, size_t record)
        : model_(std::move(model)), tools_(std::move(tools)), record_(record) {}

    BrantelRuntime::Task<LanguageModelAnswer> respond(std::string prompt,
                                                      GenerationOptions options) override {
        // The record is looked up by index at each use, never kept as a reference across the
        // co_await, because a session opened meanwhile can grow the vector and move its records.
        auto sessions = model_->sessions_;
        (*sessions)[record_].prompts.push_back(prompt);
        (*sessions)[record_].options.push_back(options);
        if (model_->script.empty())
            co_return BrantelKit::Err{LanguageModelError{"no scripted turn left"}};
        // The turn leaves the queue before its calls run, so a turn that fails halfway is spent
        // and the next prompt gets the one after it.
        Turn turn = std::move(model_->script.front());
        model_->script.pop_front();
        for (auto& step : turn.calls) {
            std::shared_ptr<LanguageModelTool> tool;
            // The loop does not stop at a match, so of two tools with one name the last is called.
            for (auto& t : tools_)
                if (t->name() == step.tool) tool = t;
            if (!tool) co_return BrantelKit::Err{LanguageModelError{"no tool " + step.tool}};
            if (auto why = decodingFailure(tool->schema(), step.arguments))
                co_return BrantelKit::Err{LanguageModelError{*why}};
            auto pending = tool->call(step.arguments);
            auto output = co_await std::move(pending);
            (*sessions)[record_].calls.push_back({step.tool, step.arguments, output});
            // Checked after the call is recorded, so a failed call is in the record, while an
            // unknown tool or undecodable arguments leave none.
            if (!output.ok())
                co_return BrantelKit::Err{LanguageModelError{"tool failed: " + output.error().text()}};
        }
        co_return std::move(turn.finish);
    }

  private:
    std::shared_ptr<ScriptedLanguageModel> model_;
    std::vector<std::shared_ptr<LanguageModelTool>> tools_;
    size_t record_;
};

std::unique_ptr<LanguageModelSession> ScriptedLanguageModel::makeSession(
    std::vector<std::shared_ptr<LanguageModelTool>> tools, std::string instructions) {
    SessionRecord record;
    record.instructions = std::move(instructions);
    for (const auto& t : tools) {
        record.toolNames.push_back(t->name());
        record.toolDescriptions.push_back(t->description());
        record.toolSchemas.push_back(t->schema());
    }
    sessions_->push_back(std::move(record));
    // shared_from_this needs the model to be owned by a shared_ptr already; otherwise it throws
    // std::bad_weak_ptr.
    return std::make_unique<Session>(shared_from_this(), std::move(tools), sessions_->size() - 1);
}

std::optional<std::string> ScriptedLanguageModel::decodingFailure(const ToolSchema& schema,
                                                                   const nlohmann::json& arguments) {
    if (!arguments.is_object()) return "the arguments are not an object";
    for (const auto& a : schema) {
        auto it = arguments.find(a.name);
        if (it == arguments.end()) return "missing argument " + a.name;
        // An integer must be stored as one: 3 fits, 3.0 does not. Arguments the schema does not
        // name are ignored.
        const bool fits = a.type == ToolArgument::Type::string ? it->is_string()
                                                               : it->is_number_integer();
        if (!fits) return "argument " + a.name + " has the wrong type";
    }
    return std::nullopt;
}

}  // namespace BrantelRuntime::testing
