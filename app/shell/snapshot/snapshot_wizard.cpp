/*
 * Puts a demo sign-in wizard on stage, with local answers in place of the provider, and lets it
 * run through to a minted key. stageDemo builds a manager and an engine over the private folder,
 * hands the wizard raw pointers to them and parks the owners in a process-long list. The walk is
 * posted to the GUI loop, so a caller on that thread has the wizard before its first step. Later
 * stagings share the folder, and one asked for after a removal is made anew.
 */
#include "app/shell/snapshot/snapshot_wizard.hpp"

// The connection kit's headers come before Qt's (its manager has a member named "emit").
#include "app/connect-ui/connect_wizard_model.hpp"

#include <QObject>
#include <QPointer>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/connect-ui/branch_steps_sheet.hpp"
#include "app/connect-ui/connect_wizard_model.hpp"
#include "app/connect/oauth_engine.hpp"
#include "app/runtime/task.hpp"
#include "app/shell/snapshot/snapshot_seed.hpp"

namespace Brantel::SnapshotWizard {

namespace {

using BrantelConnect::ConnectWizardModel;
namespace CK = ConnectKit;

// The private folder, made once per process and removed when the process ends.
struct PrivateFolder {
    std::optional<std::filesystem::path> path;
    ~PrivateFolder() { remove(); }
    // With the path empty a second call does nothing, which matters because the exit handler and
    // the destructor both come here. A failed deletion is ignored and the path forgotten all the
    // same.
    void remove() {
        if (!path) return;
        std::error_code ec;
        std::filesystem::remove_all(*path, ec);
        path.reset();
    }
};

PrivateFolder& folderState() {
    static PrivateFolder f;
    return f;
}

std::optional<std::filesystem::path> makeFolder() {
    PrivateFolder& f = folderState();
    if (f.path) return f.path;
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "brantel-snapshot-wizard-XXXXXX").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkdtemp makes a new folder of mode 0700 or fails; it never reuses what exists.
    if (::mkdtemp(buf.data()) == nullptr) return std::nullopt;
    f.path = std::filesystem::path(buf.data());
    // The handler is registered after the static folder object is built, so it runs before that
    // object's destructor and finds it alive. The static flag registers it once, even when the
    // folder is made again after a removal.
    static const bool registered = [] {
        std::atexit([] { folderState().remove(); });
        return true;
    }();
    (void)registered;
    return f.path;
}

// What one staged wizard works over; kept for the whole process, since a sheet may hold the
// wizard until the process ends.
struct Bench {
    std::unique_ptr<CK::ConnectionManager> manager;
    std::unique_ptr<CK::OAuthEngine> engine;
};

// The list is allocated and never freed, so no static destructor at exit can pull a manager or
// engine from under a wizard that still points to it.
std::vector<std::unique_ptr<Bench>>& benches() {
    static auto* v = new std::vector<std::unique_ptr<Bench>>();
    return *v;
}

// The wizard may be deleted while a step is awaited, so the guard is tested again before the next
// one. It is passed by value to live in the coroutine's own frame.
BrantelRuntime::Task<void> walk(QPointer<ConnectWizardModel> wizard) {
    if (!wizard) co_return;
    co_await wizard->run();
    if (!wizard) co_return;
    co_await wizard->continueToBuckets();
    if (!wizard) co_return;
    co_await wizard->mint();
}

}  // namespace

BrantelConnect::ConnectWizardModel* stageDemo() {
    const CK::OAuthGrant grant{SnapshotDemo::kAccessToken, SnapshotDemo::kRefreshToken,
                               CK::Date(std::chrono::seconds(64092211200)),
                               "read write", SnapshotDemo::kProviderUserID};
    const std::vector<CK::ProviderAccount> accounts{
        {SnapshotDemo::kFirstAccountID, "Snapshot account"},
        {SnapshotDemo::kSecondAccountID, "Second account"}};
    const ConnectWizardModel::Buckets buckets{{"brantel-tm", std::nullopt}};

    auto bench = std::make_unique<Bench>();
    CK::ConnectState state({}, {});
    // Without a private folder the state points where nothing can be made (never at the user's).
    state.stateDirectory =
        makeFolder().value_or(std::filesystem::path("/dev/null/brantel-snapshot-wizard"));
    bench->manager =
        std::make_unique<CK::ConnectionManager>(std::move(state), CK::ConnectionManager::Options{});
    bench->engine = std::make_unique<CK::OAuthEngine>(
        CK::OAuthEngine::Config{SnapshotDemo::kClientID, ""}, CK::OAuthEngine::Options{});

    ConnectWizardModel::Context context;
    context.manager = bench->manager.get();
    context.engine = bench->engine.get();
    // The callbacks copy the grant, accounts and buckets, since they are called after this
    // function's locals are gone.
    auto* wizard = new ConnectWizardModel(
        CK::Provider::r2, context, [grant] { return BrantelConnect::WizardResult<CK::OAuthGrant>(grant); },
        [accounts](const CK::OAuthGrant&) {
            return BrantelConnect::WizardResult<std::vector<CK::ProviderAccount>>(accounts);
        },
        [buckets](const CK::OAuthGrant&, const CK::ProviderAccount&) {
            return BrantelConnect::WizardResult<ConnectWizardModel::Buckets>(buckets);
        },
        [](const ConnectWizardModel::MintInputs&) {
            return BrantelConnect::WizardResult<std::string>(std::string(SnapshotDemo::kAccessKeyID));
        });
    // The choices a user would make are set beforehand, so the walk needs no input.
    wizard->setSelectedAccount(accounts.front());
    wizard->setSelectedBucket(ConnectWizardModel::BucketInfo{"brantel-tm", std::nullopt});
    benches().push_back(std::move(bench));

    QPointer<ConnectWizardModel> guarded(wizard);
    BrantelRuntime::postToGui([guarded] { BrantelRuntime::spawn(walk(guarded)); });
    BrantelConnect::SnapshotWizardStore::stage(wizard);
    return wizard;
}

void clear() { BrantelConnect::SnapshotWizardStore::stage(nullptr); }

std::optional<std::filesystem::path> folder() { return folderState().path; }

void removeFolder() { folderState().remove(); }

// An existing folder of that name is reused. Errors are dropped, so the caller gets the path
// whether or not it could be made.
std::filesystem::path privateFolder(const std::string& name) {
    const auto root = makeFolder();
    if (!root) return std::filesystem::path("/dev/null/brantel-snapshot") / name;
    std::error_code ec;
    std::filesystem::create_directory(*root / name, ec);
    return *root / name;
}

}  // namespace Brantel::SnapshotWizard
