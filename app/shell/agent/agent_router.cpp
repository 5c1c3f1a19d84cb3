/*
 * Carries out agent requests inside the running application. The handle coroutine parses a
 * request, finds its command in the table, collects the string arguments and awaits the operation
 * that run chooses; the operations work on the AppModel and give a JSON result or an AgentError,
 * which handle turns into the reply text. Arguments are checked before the model is asked to
 * change anything. AgentSocket::listen at the end ties the socket to this path, and surfaces()
 * holds the replaceable functions that "open" calls.
 */
#include "app/shell/agent/agent_router.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/shell/agent/agent_socket.hpp"
#include "app/shell/app_model.hpp"
#include "app/shell/launch_hooks.hpp"

namespace Brantel {

using brantel_engine::Err;
using BrantelRuntime::Task;

namespace AgentCommands {
namespace {

// The verify operation knows a passed check only by this beginning of the model's sentence, so the
// two wordings must change together.
const char* const kDurablePrefix = "Durable. The bucket answered in ";

Task<AgentResult<Json>> status(std::shared_ptr<AppModel> model) {
    const auto reading = model->status();
    co_return Json{{"running", true},
                   {"phase", model->phase().pillTitle().toStdString()},
                   {"daemon", model->readings()().hasReading()},
                   {"version", reading ? reading->version : std::string("unknown")},
                   {"destinations", model->destinations().size()}};
}

AgentResult<int64_t> count(const Args& args, const std::string& name, int64_t fallback) {
    auto value = args.integer(name, fallback);
    // A negative number can only be one the caller gave, because the fallbacks passed here are 50
    // and 0. That is why values.at finds the entry; with a negative fallback it would throw for an
    // absent argument.
    if (value && value.value() < 0)
        return Err{AgentError::usage("--" + name + " must be a whole number, not \"" +
                                     args.values.at(name) + "\"")};
    return value;
}

Task<AgentResult<Json>> list(Args args, std::shared_ptr<AppModel> model) {
    auto limit = count(args, "limit", 50);
    if (!limit) co_return Err{limit.error()};
    auto offset = count(args, "offset", 0);
    if (!offset) co_return Err{offset.error()};
    const auto& all = model->destinations();
    const auto total = static_cast<int64_t>(all.size());
    Json page = Json::array();
    // Comparing the distance i - offset with the limit avoids the sum offset + limit, which could
    // overflow for a huge limit. An offset past the end gives an empty page.
    for (int64_t i = offset.value(); i < total && i - offset.value() < limit.value(); ++i)
        page.push_back(agentJSON(all[static_cast<size_t>(i)]));
    Json result{{"destinations", page}, {"total", total}};
    // With 120 destinations and a limit of 50, offset 50 gives next = 100 and a nextOffset; offset
    // 100 gives 20 entries and next = 120, so nextOffset is left out and the caller knows the list
    // has ended.
    const int64_t next = offset.value() + static_cast<int64_t>(page.size());
    if (next < total) result["nextOffset"] = next;
    co_return result;
}

// Gives a copy of the destination, so an operation can go on using it after a co_await even if the
// model's list has changed meanwhile.
AgentResult<ControlWire::Destination> lookup(const Args& args, const AppModel& model,
                                             bool exact = false) {
    auto bucket = args.required("bucket");
    if (!bucket) return Err{bucket.error()};
    return find(bucket.value(), model.destinations(), exact);
}

Task<AgentResult<Json>> budgetGet(Args args, std::shared_ptr<AppModel> model) {
    auto found = lookup(args, *model);
    if (!found) co_return Err{found.error()};
    co_return agentJSON(found.value());
}

Task<AgentResult<Json>> budgetSet(Args args, std::shared_ptr<AppModel> model) {
    auto found = lookup(args, *model);
    if (!found) co_return Err{found.error()};
    auto gb = args.integer("gb", 0);
    if (!gb) co_return Err{gb.error()};
    // The limit is 2^33 - 1: times 2^30 that is 2^63 - 2^30, which still fits, while one more
    // would reach 2^63. The fallback 0 never gets here, so values.at finds "gb".
    if (gb.value() > kMaxBudgetGb)
        co_return Err{AgentError::usage("--gb must be at most " + std::to_string(kMaxBudgetGb) +
                                        ", not \"" + args.values.at("gb") + "\"")};
    // Anything below 1 lifts the budget, which the model is told with an empty text instead of a
    // number. The reply then has no budgetGb.
    const bool lift = gb.value() < 1;
    auto set = model->setBudget(lift ? std::string() : std::to_string(gb.value()), found.value());
    const bool accepted = co_await std::move(set);
    if (!accepted)
        co_return Err{AgentError::invalid(
            "the daemon refused the storage budget. Check the number (whole GB, or 0 to remove "
            "the budget)")};
    Json result{{"bucket", found.value().bucket}, {"lifted", lift}};
    if (!lift) result["budgetGb"] = gb.value();
    co_return result;
}

Task<AgentResult<Json>> verify(Args args, std::shared_ptr<AppModel> model) {
    auto found = lookup(args, *model);
    if (!found) co_return Err{found.error()};
    auto check = model->verify(found.value());
    const std::string sentence = co_await std::move(check);
    // A check that does not pass is still a successful command: the caller has to read "verified",
    // and finds the reason in "detail".
    co_return Json{{"bucket", found.value().bucket},
                   {"verified", sentence.rfind(kDurablePrefix, 0) == 0},
                   {"detail", sentence}};
}

// The first three surfaces are opened through perform, which reports nothing back, so success
// means the request was passed on. Only time-machine can report that it is unavailable.
Task<AgentResult<Json>> open(Args args, std::shared_ptr<AppModel> model) {
    auto surface = args.required("surface");
    if (!surface) co_return Err{surface.error()};
    const std::string& s = surface.value();
    if (s == "popover") {
        surfaces().perform(AppCommand::show, model);
    } else if (s == "settings") {
        surfaces().perform(AppCommand::settings, model);
    } else if (s == "connect") {
        surfaces().perform(AppCommand::changeStorage, model);
    } else if (s == "time-machine") {
        if (!surfaces().openTimeMachine())
            co_return Err{AgentError::invalid(
                "Time Machine settings are not available on this system")};
    } else {
        co_return Err{AgentError::usage("no surface \"" + s +
                                        "\". Surfaces: popover, settings, connect, time-machine")};
    }
    co_return Json{{"surface", s}};
}

Task<AgentResult<Json>> remove(Args args, std::shared_ptr<AppModel> model) {
    // A destructive command acts only on a bucket named in full.
    auto found = lookup(args, *model, true);
    if (!found) co_return Err{found.error()};
    const Json object = agentJSON(found.value());
    // Only an explicit word confirms: an empty "yes" is no answer.
    const auto given = args.values.find("yes");
    if (given != args.values.end() && given->second.empty())
        co_return Err{AgentError::usage("--yes must be true or false, not \"\"")};
    auto yes = args.boolean("yes");
    if (!yes) co_return Err{yes.error()};
    // Absent or false, "yes" makes this a dry run: the model is not touched, and the reply is a
    // success that describes what would go.
    if (!yes.value().value_or(false))
        co_return Json{{"removed", false}, {"wouldRemove", object}, {"hint", "add --yes to remove it"}};
    auto removal = model->remove(found.value());
    const bool gone = co_await std::move(removal);
    // The model's own connection error is preferred as the reason; the general sentence serves
    // when it has none.
    if (!gone)
        co_return Err{AgentError::invalid(model->connectionError().value_or(
            "the destination " + found.value().bucket + " is still there"))};
    co_return Json{{"removed", true}, {"destination", object}};
}

}  // namespace

// Sizes are in units of 10^9 bytes, so 1500000000 used bytes give 1.5. Unknown usage is shown as
// 0, but a missing quota is null, which keeps "no budget" distinct from a budget of 0.
Json agentJSON(const ControlWire::Destination& d) {
    return {{"bucket", d.bucket},
            {"provider", std::string(BrantelKit::ControlWire::rawValue(d.provider))},
            {"connected", d.connected},
            {"usedGb", static_cast<double>(d.usedBytes.value_or(0)) / 1e9},
            {"budgetGb", d.quotaBytes ? Json(static_cast<double>(*d.quotaBytes) / 1e9) : Json()}};
}

AgentResult<ControlWire::Destination> find(const std::string& bucket,
                                           const std::vector<ControlWire::Destination>& list,
                                           bool exact) {
    // The whole list is searched for an equal name before prefixes count. With "photos" and
    // "photos-old", the word "photos" finds the first, "photos-" the second, and "pho" is refused
    // as ambiguous.
    for (const auto& d : list)
        if (d.bucket == bucket) return d;
    std::vector<const ControlWire::Destination*> starts;
    if (!exact)
        for (const auto& d : list)
            if (d.bucket.rfind(bucket, 0) == 0) starts.push_back(&d);
    if (starts.size() == 1) return *starts.front();
    if (starts.size() > 1)
        return Err{AgentError::usage(std::to_string(starts.size()) + " destinations start with \"" +
                                     bucket + "\". Use the full bucket name")};
    std::string names;
    for (const auto& d : list) names += (names.empty() ? "" : ", ") + d.bucket;
    return Err{AgentError::notFound("no destination with bucket " + bucket + ". Destinations: " +
                                    (names.empty() ? "(none)" : names))};
}

Surfaces Surfaces::production() {
    return {[](AppCommand command, const std::shared_ptr<AppModel>& model) {
                AppCommands::perform(command, model);
                // For scripts: which surface the agent opened.
                if (std::getenv("BRANTEL_DEBUG") != nullptr) {
                    std::printf("SURFACE %s\n", std::string(rawValue(command)).c_str());
                    std::fflush(stdout);
                }
            },
            AppCommands::openTimeMachine};
}

Surfaces& surfaces() {
    // Built on the first call and kept for the life of the process; the reference lets a caller
    // replace the functions for later "open" commands.
    static Surfaces current = Surfaces::production();
    return current;
}

// This is a plain function, not a coroutine, so `command` is read only before it returns, while
// the operations receive their own copies of the arguments.
Task<AgentResult<Json>> run(const AgentCommand& command, Args args,
                            std::shared_ptr<AppModel> model) {
    const std::string& name = command.name;
    if (name == "status") return status(std::move(model));
    if (name == "destinations list") return list(args, std::move(model));
    if (name == "budget get") return budgetGet(args, std::move(model));
    if (name == "budget set") return budgetSet(args, std::move(model));
    if (name == "verify") return verify(args, std::move(model));
    if (name == "open") return open(args, std::move(model));
    // Whatever name was not matched above ends in remove, so a command added to the table needs
    // its own line before this one.
    return remove(args, std::move(model));
}

}  // namespace AgentCommands

namespace AgentRouter {

Task<std::string> handle(std::string request) {
    // The global model is read anew for each request, so requests succeed as soon as it has been
    // set.
    return handle(std::move(request), AgentRouter::model);
}

Task<std::string> handle(std::string request, std::shared_ptr<AppModel> model) {
    auto reply = [](const AgentError& e) { return JSON::data(e.json()); };
    Json parsed;
    try {
        parsed = Json::parse(request);
    } catch (const Json::parse_error& e) {
        co_return reply(AgentError::invalid(e.what()));
    }
    // The reader takes only an object or an array at the top.
    if (!parsed.is_object() && !parsed.is_array())
        co_return reply(AgentError::invalid("the request is not a JSON object or array"));
    // An array passes the check above and is turned away here, with a usage error instead of an
    // invalid one.
    if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string())
        co_return reply(AgentError::usage("bad request"));
    const std::string name = parsed["command"].get<std::string>();
    const AgentCommand* command = AgentCommands::named(name);
    if (command == nullptr)
        co_return reply(
            AgentError::usage("unknown command \"" + name + "\". Run `brantel help`"));
    // Checked after the command lookup, so a mistyped command is reported as such even while the
    // application is starting.
    if (!model) co_return reply(AgentError::unavailable("the app is still starting. Try again"));
    Args args;
    if (parsed.contains("args") && parsed["args"].is_object()) {
        for (const auto& [key, value] : parsed["args"].items()) {
            // Arguments are taken all or none: {"bucket":"a","gb":5} leaves an empty map, and the
            // command runs as if it had been given no arguments.
            if (!value.is_string()) {
                args.values.clear();
                break;
            }
            args.values[key] = value.get<std::string>();
        }
    }
    auto run = AgentCommands::run(*command, std::move(args), std::move(model));
    auto result = co_await std::move(run);
    if (!result) co_return reply(result.error());
    co_return JSON::data(Json{{"ok", true}, {"result", std::move(result).value()}});
}

}  // namespace AgentRouter

void AgentSocket::listen() {
    // The static makes later calls do nothing and holds the Listener until the process ends. A
    // failed attempt is kept as well, as a null pointer, and is not repeated.
    static std::shared_ptr<Listener> listening =
        listen(path(), [](std::string request) { return AgentRouter::handle(std::move(request)); });
    (void)listening;
}

}  // namespace Brantel
