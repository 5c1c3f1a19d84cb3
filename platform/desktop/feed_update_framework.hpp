// The update framework on Linux: a signed update feed of our own over HTTPS.
//
// The feed is a small XML document, one <release> a release:
//   <updates><release><version>1.2.4</version><build>124</build><title>Brantel 1.2.4</title>
//   <archive url="https://..." length="1234" signature="BASE64"/></release></updates>
// The update is the newest release whose build is above the running build. Its archive, a
// compressed tar of the signed application bundle, is written into the private "updates" folder
// as it arrives (never past the length the feed announces, so never held in memory) and reported
// ready only when its length and its Ed25519 signature (by the bundle's public key) hold; an
// archive that fails is deleted. "Install" unpacks and checks the bundle beside the running one,
// swaps it in (bundle_install.hpp), asks for the new bundle's executable to start once this
// process has ended, and quits. The process that starts next reports the install: as installed
// when it runs the installed build (the old bundle is then removed), as failed when it still runs
// the old one (the old bundle is put back). A copy that does not run from a bundle it can replace,
// in a folder no other account can write, refuses to install; any failure leaves the running
// bundle as it was, or, when it cannot be moved back, keeps it beside and says where.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/bundle_install.hpp"
#include "platform/desktop/update_framework.hpp"

namespace brantel_platform {

// One release of the feed.
struct FeedRelease {
    QString version;
    std::int64_t build = 0;
    QString title;
    QString archiveURL;
    std::int64_t length = 0;
    QString signature;  // base64 of the 64-byte Ed25519 signature
};

// The feed's releases; none when the document is not a feed.
std::optional<std::vector<FeedRelease>> parseUpdateFeed(const QByteArray& document);
// Whether `signature` (base64) is a good Ed25519 signature of `data` by `publicKey` (base64 of the
// 32-byte key).
bool verifyArchiveSignature(std::string_view data, const QString& signature,
                            const QString& publicKey);

class FeedUpdateFramework final : public QObject, public UpdateFramework {
    Q_OBJECT
  public:
    struct Answer {
        int status = 0;
        std::string body;
    };
    // A piece of a body as it arrives; answering false stops the request.
    using Sink = std::function<bool(std::string_view piece)>;
    // A request's bounds: no byte moving for `stall` ends it, and so does `whole` passing since
    // it began (zero: no such bound); the body never grows past `bodyCap`.
    struct Bounds {
        std::chrono::milliseconds stall;
        std::chrono::milliseconds whole;
        std::size_t bodyCap;
    };
    // One blocking HTTPS GET within its bounds; none when no whole answer came (also when the
    // sink stopped it). With a sink, the body goes to it piece by piece and the answer's body
    // stays empty.
    using Fetch = std::function<std::optional<Answer>(const std::string& url, const Bounds& bounds,
                                                      const Sink& sink)>;
    // Runs `wake` after `delay` (on the GUI thread), counting time the machine sleeps.
    using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()>)>;

    struct Config {
        std::string feedURL;
        QString publicKey;
        std::int64_t runningBuild = 0;
        std::filesystem::path updatesFolder;  // "updates" in the state folder
        Fetch fetch;
        Schedule schedule;
        std::function<void()> quit;  // ends the application after a relaunch was asked for
        // The running executable (the bundle it lies in is the one an update replaces) and that
        // bundle's identifier.
        std::filesystem::path executable;
        std::string bundleIdentifier;
        std::int64_t unpackedCap = bundle_install::kUnpackedCap;
        // bundle_install's renamePath and exchangePaths, and requestRelaunch (detached_start.hpp),
        // unless a test names others.
        bundle_install::Rename rename;
        bundle_install::Rename exchange;
        std::function<void(std::string program, std::function<void()> notStarted)> relaunch;
        // An archive download may take as long as the link needs, but fails once no byte has
        // arrived for this long.
        std::chrono::milliseconds downloadStall = kRequestTimeout;
    };

    static constexpr std::chrono::seconds kRequestTimeout{60};
    static constexpr std::size_t kFeedCap = 256 * 1024;
    static constexpr std::int64_t kArchiveCap = 512LL * 1024 * 1024;
    static constexpr std::chrono::hours kCheckInterval{24};
    static constexpr const char* kErrorDomain = "BrantelUpdate";
    enum ErrorCode {
        noUpdate = 1,
        feedUnreachable = 2,
        feedStatus = 3,
        feedInvalid = 4,
        archiveFailed = 5,
        archiveUnsigned = 6,
        folderFailed = 7,
        notReplaceable = 8,
        archiveRefused = 9,
        bundleRefused = 10,
        installFailed = 11
    };

    FeedUpdateFramework(Config config, UpdateUserDriver& driver, UpdateDelegate* delegate);

    bool start() override;
    void setAutomaticChecks(bool on) override;
    bool automaticChecks() const override { return automatic_; }
    void checkForUpdates() override;
    void checkForUpdateInformation() override;

  private:
    enum class Mode { user, background, information };
    struct FeedResult {
        std::optional<UpdateError> error;
        std::optional<FeedRelease> release;
    };
    FeedResult readFeed() const;
    void beginCycle(Mode mode);
    void feedArrived(Mode mode, FeedResult result);
    void download(FeedRelease release);
    void archiveArrived(FeedRelease release, std::optional<UpdateError> error,
                        std::filesystem::path file);
    void install(const FeedRelease& release, const std::filesystem::path& file);
    void swapIn(const bundle_install::Place& place, const bundle_install::Unpacked& unpacked);
    // The record of an install that a previous process made, reported by this one.
    void reportInstall();
    void fail(const UpdateError& error);
    void endCycle();
    void clearFolder() const;
    void armTimer();
    // Runs `work` off the GUI thread and `then` with its result on it.
    template <class T>
    void offThread(std::function<T()> work, std::function<void(T)> then);

    Config config_;
    UpdateUserDriver& driver_;
    UpdateDelegate* delegate_;
    bool automatic_ = false;
    bool busy_ = false;
    int timerGeneration_ = 0;
};

}  // namespace brantel_platform
