#include "daemon/service/mount.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>
#include <type_traits>

#include "daemon/adoption/adoption.hpp"
#include "daemon/adoption/adoption_routes.hpp"
#include "daemon/service/cli.hpp"
#include "daemon/control/stored_destination.hpp"
#include "daemon/service/storage_settings.hpp"
#include "base/durable_file.hpp"
#include "engine/durability/durability_retry.hpp"
#include "engine/log.hpp"

namespace brantel_daemon {
namespace {

namespace fs = std::filesystem;
using brantel_engine::log::Level;
constexpr std::string_view kTarget = "brantel_daemon";

void emit(Level level, const std::string& message) { brantel_engine::log::emit(level, kTarget, message); }

fs::path serving_mark(const fs::path& root) { return root / "r2" / "serving"; }

// How long a stop waits for the bucket to take the usage counter's last count.
constexpr std::chrono::milliseconds kStopSettleBound{10'000};

}  // namespace

DrainBudget::DrainBudget(std::shared_ptr<std::atomic<bool>> flag, std::chrono::milliseconds budget)
    : flag_(std::move(flag)), timer_([this, budget](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          woken_.wait_for(lock, stop, budget, [] { return false; });
          if (!stop.stop_requested())
              emit(Level::info, "brantel: the drain's budget of bucket time is spent; the bucket calls "
                                "still under way end now");
          flag_->store(true);
      }) {}

QuotaParse parse_quota(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return {std::nullopt, "cannot parse integer from empty string"};
    for (char c : digits)
        if (c < '0' || c > '9') return {std::nullopt, "invalid digit found in string"};
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return {std::nullopt, "number too large to fit in target type"};
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return {std::nullopt, "invalid digit found in string"};
    return {value, std::nullopt};
}

Mount mount_bands(const fs::path& root, const std::string& machine, const fs::path& share_folder, bool require_r2,
                  std::shared_ptr<brantel_engine::handles::NameLocks> names) {
    Mount mount;
    const auto settings = storage::complete_settings();
    if (!settings) {
        if (require_r2) {
            emit(Level::error,
                 "brantel: --require-r2 is set but the BRANTEL_R2_* environment is incomplete; refusing to serve a "
                 "disk share that cannot guarantee durable storage");
            mount.refuse = true;
            return mount;
        }
        emit(Level::warn,
             "brantel: WARNING: R2 backing disabled - writes are acknowledged from local disk only; your backups are "
             "NOT durable in cloud storage");
        emit(Level::warn,
             "brantel: R2 credentials not found (keychain rows brantel-r2-access/-secret, or "
             "BRANTEL_R2_ACCESS_KEY/SECRET_KEY for development)");
        return mount;
    }

    using namespace brantel_engine::durability;
    const std::string prefix = adoption::bound_prefix_or(root, machine);
    std::error_code ignored;
    fs::create_directories(root / "r2" / "tm" / machine / "bands", ignored);

    // The mark of a run under way: still there at the next start, it says this run did not stop
    // cleanly, and the counter may be off by what the crash cut short.
    const fs::path serving = serving_mark(root);
    mount.recount = fs::exists(serving, ignored);
    if (auto marked = brantel_platform::durable_file::write(serving, "serving\n"); !marked.ok())
        emit(Level::warn, "brantel: cannot mark the run under way: " + marked.error().text());

    // The ordinary calls (commits, the retries, the drain's) end once the drain's budget is
    // spent (`mount.halted`): what they leave waits on local disk for the next start.
    BandStore store(storage::client_for(*settings, mount.halted), prefix, root / "r2" / "usage.txt", std::make_shared<AckLog>());
    // The start's own calls are small: they give up when a small call counts as unanswered,
    // and at once when serving ends.
    const auto start_client = storage::start_client_for(*settings, kAnswerBound, mount.stopping);
    store.set_start_client(start_client);
    store.seed_local();
    store.ack()->cap_at(kAckCapacity);
    auto bands = std::make_shared<Bands>(std::move(store));

    // The budget: the one set through the control interface, else BRANTEL_QUOTA_BYTES.
    // A budget removed through the control interface stays removed.
    std::optional<std::uint64_t> quota = control::read_stored_budget(root);
    if (!quota && !control::stored_budget_removed(root)) {
        if (auto text = env_text("BRANTEL_QUOTA_BYTES")) {
            auto parsed = parse_quota(*text);
            if (parsed.value) quota = parsed.value;
            else
                emit(Level::warn, "brantel: BRANTEL_QUOTA_BYTES=" + brantel_daemon::quoted(*text) + " is not a byte count (" +
                                      *parsed.error + "); ignoring");
        }
    }
    if (quota) bands->store().set_quota(*quota);

    // Renames an earlier run left under way keep their names, and files it left open are owed
    // to the bucket from their local copies, before anything is served: the bucket follows
    // behind the listener (`mount_in_bucket`).
    bands->share_names(std::move(names));
    bands->keep_intents_in(root / "r2" / "intents");
    bands->owe_left_open(share_folder);
    // Earlier histories are looked for before anything of this run lands in its own prefix,
    // which then holds a history of its own and is never offered another. A look the bucket did
    // not answer is tried again before the next commit (a CLOSE's, the retries', the count's).
    // The first look gives up as the start's other calls do; the later ones take the time the
    // ordinary calls take, so that a bucket that answers, however slowly, is looked at once and
    // then committed to. Both end at once when serving ends.
    const auto look_client = storage::client_for(*settings, mount.stopping);
    auto looks = std::make_shared<std::atomic<std::uint64_t>>(0);
    bands->run_before_commits([root, machine, quick = start_client, patient = look_client, looks] {
        const auto& client = looks->fetch_add(1) == 0 ? *quick : *patient;
        const auto refused = adoption::detect(root, machine, client, adoption::unix_now());
        return !refused || !refused->unanswered;
    });

    mount.bands = bands;
    mount.summary.endpoint = settings->endpoint;
    mount.summary.bucket = settings->bucket;
    mount.summary.prefix = prefix;
    mount.summary.quota = quota;
    return mount;
}

namespace {

// One step on the blocking pool: a stalled bucket holds only its thread. Steps and jobs are named
// and moved: the compiler this system is built with destroys a temporary inside an awaited
// expression twice.
template <class Step>
asio::awaitable<std::invoke_result_t<Step>> on_pool(brantel_engine::BlockingPool& blocking, Step step) {
    auto job = [step = std::move(step)]() -> asio::awaitable<std::invoke_result_t<Step>> { co_return step(); };
    auto executor = blocking.get_executor();
    auto result = co_await asio::co_spawn(executor, std::move(job), asio::use_awaitable);
    co_return result;
}

}  // namespace

asio::awaitable<void> mount_in_bucket(Mount mount, brantel_engine::BlockingPool& blocking) {
    using namespace brantel_engine::durability;
    const auto bands = mount.bands;
    if (!bands) co_return;
    // The first call tells the status whether the bucket answers; then the look for earlier
    // histories, before anything of this run is committed.
    auto reach = [bands] { return bands->store().reach_bucket(); };
    co_await on_pool(blocking, std::move(reach));
    auto detect = [bands] { return bands->ready_to_commit(); };
    co_await on_pool(blocking, std::move(detect));
    auto prune = [bands] { return bands->prune_stale_uploads(); };
    co_await on_pool(blocking, std::move(prune));
    // The changes of names cut short and the files left open, at once; what the bucket does not
    // take now waits for the retries.
    auto commit = [bands] { return bands->retry_commits().committed; };
    co_await on_pool(blocking, std::move(commit));
    auto executor = co_await asio::this_coro::executor;
    auto retries = commit_retry_loop(bands, blocking, RetrySchedule{});
    asio::co_spawn(executor, std::move(retries), asio::detached);

    // The counter, from the bucket; tried again until the bucket answers.
    const RetrySchedule schedule;
    asio::steady_timer timer(executor);
    auto pause = schedule.first;
    std::optional<bool> said;  // the active line logged, and whether it said connected
    for (;;) {
        auto learn = [bands, recount = mount.recount] {
            // The count's object is this run's too: it waits for the look for earlier histories.
            if (!bands->ready_to_commit()) return Bands::Recount::BucketAway;
            return recount ? bands->recount_usage() : bands->learn_usage();
        };
        const Bands::Recount outcome = co_await on_pool(blocking, std::move(learn));
        const bool learned = outcome == Bands::Recount::Done;
        if (outcome != Bands::Recount::Again && said != learned) {
            emit(Level::info, "brantel: R2 bands active: bucket " + *mount.summary.bucket + ", prefix " +
                                  *mount.summary.prefix + ", connected to object storage" +
                                  (learned ? "" : " NOT (verification failed)"));
            said = learned;
        }
        if (learned) co_return;
        // A recount waits for the changes of names left to finish: it looks again soon.
        pause = outcome == Bands::Recount::Again ? schedule.look : next_pause(pause, schedule);
        timer.expires_after(pause);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

void end_start_calls_at(brantel_engine::server::ShutdownSignal& shutdown, const Mount& mount) {
    shutdown.on_trigger([stopping = mount.stopping] { stopping->store(true); });
}

void stopped_cleanly(const fs::path& root, const Mount& mount) {
    if (!mount.bands) return;
    // A count the bucket has not taken, or one never learned from it (a run that never reached
    // the bucket, its count a guess from the local file), leaves the next start to count again.
    if (!mount.bands->store().settle_usage(kStopSettleBound)) return;
    std::error_code ignored;
    fs::remove(serving_mark(root), ignored);
}

}  // namespace brantel_daemon
