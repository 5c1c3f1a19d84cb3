/*
 * Puts the assistant into fixed states without sending a request. prepare() turns a seed into a
 * pending state in one process-wide slot, and stageNewWindowModel() takes it out and applies it
 * through stage(), so prepare() must come first; with the slot empty, the model is left as it was.
 * stage() appends to the messages already there, which is why it expects a fresh model.
 */
#include "app/shell/askvesk/askvesk_staging.hpp"

#include <utility>

#include "app/shell/askvesk/askvesk_copy.hpp"
#include "app/shell/snapshot/snapshot_seed.hpp"

namespace Brantel {

void AskVeskModel::stage(const DebugStaged& staged) {
    switch (staged.c) {
        case DebugStaged::Case::answer: {
            append(Message{QUuid::createUuid(), Message::Role::person,
                           AskVeskCopy::sampleQuestion(), {}, std::nullopt});
            std::vector<Citation> citations;
            for (const FileRow& row : staged.rows) citations.push_back(Citation::fromRow(row));
            std::optional<Citation> action;
            // The last row doubles as the action; it is copied before the citations are moved into
            // the message.
            if (!citations.empty()) action = citations.back();
            append(Message{QUuid::createUuid(), Message::Role::vesk, staged.text,
                           std::move(citations), std::move(action)});
            showConversation();
            break;
        }
        case DebugStaged::Case::fallback:
            storeFallback(AnswerState::rows(staged.rows));
            showFallback();
            break;
        case DebugStaged::Case::notFound:
            append(Message{QUuid::createUuid(), Message::Role::person,
                           AskVeskCopy::sampleQuestion(), {}, std::nullopt});
            append(Message{QUuid::createUuid(), Message::Role::vesk, AskVeskCopy::notFound(), {},
                           std::nullopt});
            showConversation();
            break;
    }
}

namespace AskVeskSnapshotStaging {

std::optional<AskVeskModel::DebugStaged>& prepared() {
    static std::optional<AskVeskModel::DebugStaged> state;
    return state;
}

void prepare(const SnapshotSeed& seed, std::vector<FileRow> rows) {
    using C = SnapshotSeed::Case;
    switch (seed.c) {
        case C::askveskAnswer:
            prepared() = AskVeskModel::DebugStaged::answer(std::move(rows),
                                                           "I found 1 file in your backups:");
            break;
        case C::askveskNotFound:
            prepared() = AskVeskModel::DebugStaged::notFound();
            break;
        case C::askveskFallback:
            prepared() = AskVeskModel::DebugStaged::fallback(std::move(rows));
            break;
        // Any other seed clears the slot, so a state left from an earlier seed cannot reach the
        // next window.
        default:
            prepared().reset();
    }
}

bool stageNewWindowModel(AskVeskModel& model) {
    // Taking the state empties the slot, so one prepare() stages one model and later ones are left
    // alone.
    const auto state = std::exchange(prepared(), std::nullopt);
    if (!state) return false;
    model.stage(*state);
    // stage() does not touch cloud, so the fallback state switches it off here.
    if (state->c == AskVeskModel::DebugStaged::Case::fallback) model.cloud.set(false);
    return true;
}

}  // namespace AskVeskSnapshotStaging
}  // namespace Brantel
