#include "daemon/service/mount.hpp"

#include <charconv>

#include "daemon/adoption/adoption.hpp"
#include "daemon/service/cli.hpp"
#include "daemon/control/stored_destination.hpp"
#include "daemon/service/storage_settings.hpp"
#include "engine/log.hpp"

namespace brantel_daemon {
namespace {

namespace fs = std::filesystem;
using brantel_engine::log::Level;
constexpr std::string_view kTarget = "brantel_daemon";

void emit(Level level, const std::string& message) { brantel_engine::log::emit(level, kTarget, message); }

}  // namespace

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

    BandStore store(storage::client_for(*settings), prefix, root / "r2" / "usage.txt", std::make_shared<AckLog>());
    store.prune_stale_uploads();
    const auto seed = store.seed_usage();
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

    // Renames an earlier run left under way are finished, and files it left open committed,
    // before anything is served; what waits for the bucket keeps its names meanwhile.
    bands->share_names(std::move(names));
    bands->keep_intents_in(root / "r2" / "intents");
    bands->recover(share_folder);

    emit(Level::info, "brantel: R2 bands active: bucket " + settings->bucket + ", prefix " + prefix +
                          ", connected to object storage" + (seed.learned ? "" : " NOT (verification failed)"));
    mount.bands = bands;
    mount.summary.endpoint = settings->endpoint;
    mount.summary.bucket = settings->bucket;
    mount.summary.prefix = prefix;
    mount.summary.quota = quota;
    mount.summary.used = seed.learned ? seed.used : 0;
    mount.summary.connected = seed.learned;
    return mount;
}

}  // namespace brantel_daemon
