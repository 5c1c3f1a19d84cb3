// Whose this computer's setup is. The installation belongs to one account: the one that installed
// it (the account the bless tool names: the one pkexec or sudo ran it for, or the one it was
// told), recorded in a file of root's in the helper's own folder. The helper serves root and that
// account; another account's call is served only when polkit says that account may manage the
// setup (the action kAction, which asks for an administrator by default), and is otherwise
// refused with a sentence naming the owner. While no owner is recorded (a helper put in place by
// hand, or one installed before owners were recorded) every account but root is such another
// account, and the first activation that polkit allowed and that succeeded records its account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/activation/command_runner.hpp"
#include "base/result.hpp"

namespace BrantelActivation {

enum class HelperCall : uint8_t { probe, activate, release, removeComponents };

namespace HelperOwnership {

enum class Standing : uint8_t {
    served,         // root or the owner
    asksAuthority,  // another account's call: served only when polkit authorizes it
};

// Pure.
Standing judge(uint32_t caller, std::optional<uint32_t> owner);

// Whether the caller's account becomes the owner once its call has succeeded: an activation by
// an account other than root while the record, read (`known`), names nobody. Pure.
bool claimsOnSuccess(uint32_t caller, bool known, std::optional<uint32_t> owner, HelperCall call);

// Whether polkit may ask a person for an administrator's password for this call: the calls a
// person starts (probe, activate, removal) may; the release, which the application sends on its
// own at quit and after a failed activation, never does.
bool mayPrompt(HelperCall call);

}  // namespace HelperOwnership

// The owner record: the owner's user id as decimal text and a line feed, in a regular file that
// root owns and nobody else may write. The helper's folder is root's; a file that is anything
// else is not trusted and reads as an error.
class OwnerRecord {
  public:
    explicit OwnerRecord(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    // None when no owner is recorded.
    brantel_engine::Result<std::optional<uint32_t>, std::string> read() const;
    // Records `uid` when no owner is recorded yet (of two claims at once, one wins); answers
    // the owner recorded afterwards.
    brantel_engine::Result<uint32_t, std::string> claim(uint32_t uid) const;
    // Records `uid`, replacing any owner.
    brantel_engine::Result<void, std::string> record(uint32_t uid) const;
    // Removes the record; true when none is left.
    bool clear() const;

    // The record's text for `uid`, and the user id a text names. Pure.
    static std::string text(uint32_t uid);
    static std::optional<uint32_t> parse(std::string_view text);

  private:
    std::string path_;
};

// The account name of `uid`, or the number as text when it has none.
std::string accountNameOrNumber(uint32_t uid);

namespace Authority {

inline constexpr std::string_view kAction = "com.brantel.helper.manage";

// A process as polkit names it: its id, its start time (so a reused id is told apart) and its
// user.
struct Subject {
    int32_t pid = 0;
    uint64_t startTime = 0;
    uint32_t uid = 0;
};

enum class Answer : uint8_t {
    authorized,
    refused,      // polkit said no, or the person dismissed its prompt
    unavailable,  // polkit could not be asked (no polkitd, pkcheck missing or failing)
};

// pkcheck's arguments for a subject. Pure.
std::vector<std::string> pkcheckArguments(const Subject& subject, bool prompt);
// What pkcheck's outcome means: 0 authorized; 1, 2 and 3 (not authorized, a prompt was needed
// but not allowed or had no agent, dismissed) refused; anything else unavailable. Pure.
Answer answerOf(const RunOutcome& ran);

// Asks polkit through pkcheck at `pkcheck` (an absolute path).
Answer ask(CommandRunner& runner, const std::string& pkcheck, const Subject& subject, bool prompt);

// The action's policy file, installed beside the helper's units.
std::string policy();

}  // namespace Authority

}  // namespace BrantelActivation
