// AskVeskModel: the state and logic behind the assistant window. A question is one conversation
// turn: it is appended, then answered by the on-device language model with the five index tools
// (where the system offers one), or by a plain file-name search. A model answer is shown only with
// citations built from what the tools recorded; without any it reads "Not found in your backups."
// The model also runs the window's find field. Everything runs on the GUI thread; the control
// calls and the language model are awaited, and a turn or find whose model has been released in
// the meantime stops without touching it.
#pragma once

#include <QObject>
#include <QUuid>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/kit/control_client.hpp"
#include "app/runtime/observable.hpp"
#include "app/runtime/task.hpp"
#include "app/shell/askvesk/session_machine.hpp"
#include "app/shell/askvesk/tools.hpp"

namespace Brantel {

class AskVeskModel : public QObject {
    Q_OBJECT
  public:
    // Where Time Machine opens.
    struct TimeMachineTarget {
        std::string snapshot;
        std::string path;
        int64_t moment = 0;
        bool operator==(const TimeMachineTarget&) const = default;
    };

    // One source that backs an answer.
    struct Citation {
        std::string id;    // unique within one answer
        std::string name;  // first line
        std::string cite;  // second line: stamp and day, or a day
        bool openable = false;
        std::optional<TimeMachineTarget> target;
        bool operator==(const Citation&) const = default;

        // A file row: id "<stamp>|<path>", the file's name, "<stamp> · <day of mtime>".
        static Citation fromRow(const FileRow& row);
        // An opened target: id "open-<stamp>-<path>", the path's last component.
        static Citation opened(const std::string& snapshot, const std::string& path,
                               int64_t moment);
        // A recorded snapshot: id "snap-<stamp>", not openable.
        static Citation snapshot(const std::string& stamp, const std::string& day);
    };

    struct Message {
        enum class Role : uint8_t { person, vesk };
        QUuid id = QUuid::createUuid();
        Role role = Role::person;
        std::string text;
        std::vector<Citation> citations;
        std::optional<Citation> action;
        bool operator==(const Message&) const = default;
    };

    // The result of the last plain search.
    struct AnswerState {
        struct Rows {
            std::vector<FileRow> rows;
            bool more = false;
            bool operator==(const Rows&) const = default;
        };
        struct Refused {
            std::string text;
            bool operator==(const Refused&) const = default;
        };
        struct Empty {
            bool operator==(const Empty&) const = default;
        };
        struct NotFound {
            bool operator==(const NotFound&) const = default;
        };
        std::variant<Rows, Refused, Empty, NotFound> value{Empty{}};

        static AnswerState rows(std::vector<FileRow> r) { return {Rows{std::move(r), false}}; }
        static AnswerState refused(std::string text) { return {Refused{std::move(text)}}; }
        static AnswerState notFound() { return {NotFound{}}; }
        bool operator==(const AnswerState&) const = default;
    };

    // A fixed state for screenshots, put in place by stage() without any request.
    struct DebugStaged {
        enum class Case : uint8_t { answer, fallback, notFound };
        Case c = Case::notFound;
        std::vector<FileRow> rows;  // answer, fallback
        std::string text;           // answer
        static DebugStaged answer(std::vector<FileRow> rows, std::string text) {
            return {Case::answer, std::move(rows), std::move(text)};
        }
        static DebugStaged fallback(std::vector<FileRow> rows) {
            return {Case::fallback, std::move(rows), {}};
        }
        static DebugStaged notFound() { return {Case::notFound, {}, {}}; }
        bool operator==(const DebugStaged&) const = default;
    };
    // Puts a freshly made model into a staged state (app/shell/askvesk/askvesk_staging.cpp); the
    // turn and find phases, the error line and `cloud` stay as they are.
    void stage(const DebugStaged& staged);

    // Answers a turn in place of both lanes when installed (staged states only).
    using AnswerStep = std::function<BrantelRuntime::Task<void>(std::string question)>;

    explicit AskVeskModel(BrantelKit::ControlClient client, QObject* parent = nullptr);

    // One conversation turn; ends when the answer or the error line is in place, or at once when
    // the turn cannot start.
    BrantelRuntime::Task<void> ask(std::string question);
    // One search of the find field.
    BrantelRuntime::Task<void> runFind(std::string text);
    // A plain file-name search folded into an answer state; never fails.
    static BrantelRuntime::Task<AnswerState> search(std::string text,
                                                    BrantelKit::ControlClient client);

    // The model's instructions (seven lines, 586 bytes).
    static const std::string& instructions();

    // Observed by the window. `messages` and `fallbackState` tell on every assignment, the others
    // only when the value changes.
    BrantelRuntime::Observable<std::vector<Message>> messages;
    BrantelRuntime::Observable<AskVeskSessionMachine::State> machine;
    BrantelRuntime::Observable<std::optional<std::string>> errorLine;
    BrantelRuntime::Observable<bool> cloud{false};
    BrantelRuntime::Observable<AnswerState> fallbackState;

    const BrantelKit::ControlClient& client() const { return client_; }
    AnswerStep answerStep;

  private:
    bool showConversation();
    bool showFallback();
    BrantelRuntime::Task<void> askWithModel(std::string question);
    BrantelRuntime::Task<void> answerByStructuredFind(std::string question);
    static std::vector<Citation> collectCitations(const AskVeskToolSet& tools);
    void append(Message m);
    void storeFallback(AnswerState s);

    const BrantelKit::ControlClient client_;
};

}  // namespace Brantel
