/*
 * Shares one process-wide model that starts as the unavailable one, whose sessions fail each
 * prompt with the same reason its availability reports.
 */
#include "app/runtime/language_model.hpp"

namespace BrantelRuntime {
namespace {

constexpr const char* kNoModel = "this system offers no on-device language model";

class UnavailableSession final : public LanguageModelSession {
  public:
    BrantelRuntime::Task<LanguageModelAnswer> respond(std::string, GenerationOptions) override {
        co_return BrantelKit::Err{LanguageModelError{kNoModel}};
    }
};

std::shared_ptr<LanguageModel>& installed() {
    // Made on first use, so a caller running during static initialisation still finds a model.
    static std::shared_ptr<LanguageModel> model = std::make_shared<UnavailableLanguageModel>();
    return model;
}

}  // namespace

std::shared_ptr<LanguageModel> systemLanguageModel() {
    return installed();
}

void setSystemLanguageModelForTesting(std::shared_ptr<LanguageModel> model) {
    // Callers that already took the earlier model keep it alive through their own pointer; later
    // calls get the new one.
    installed() = std::move(model);
}

LanguageModelAvailability UnavailableLanguageModel::availability() const {
    return {false, kNoModel};
}

std::unique_ptr<LanguageModelSession> UnavailableLanguageModel::makeSession(
    std::vector<std::shared_ptr<LanguageModelTool>>, std::string) {
    return std::make_unique<UnavailableSession>();
}

}  // namespace BrantelRuntime
