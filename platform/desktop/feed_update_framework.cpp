/*
 * Finds, downloads, verifies and installs a newer build of the running application, then has it
 * started. A check runs beginCycle, readFeed and feedArrived; if the driver answers install,
 * download, archiveArrived, install and swapIn follow, with network, signature and unpacking work
 * on threads started by offThread and the results handed back through the event loop. busy_ stays
 * set across these steps and admits one cycle at a time, so each way out must clear it. swapIn
 * leaves a record in the updates folder, from which start and reportInstall in the next process
 * tell whether the new build came up.
 */
#include "platform/desktop/feed_update_framework.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>
#include <cerrno>
#include <fstream>
#include <thread>

#include <openssl/evp.h>

#include "platform/app/bundle_info.hpp"
#include "platform/desktop/detached_start.hpp"

namespace brantel_platform {
namespace {

constexpr const char* kInstalledRecord = "installed";

UpdateError error(int code, QString description) {
    return {FeedUpdateFramework::kErrorDomain, code, std::move(description)};
}

UpdateError failureError(const bundle_install::Failure& f) {
    using Kind = bundle_install::Failure::Kind;
    switch (f.kind) {
        case Kind::notReplaceable:
            return error(FeedUpdateFramework::notReplaceable, f.sentence);
        case Kind::archiveRefused:
            return error(FeedUpdateFramework::archiveRefused, f.sentence);
        case Kind::bundleRefused:
            return error(FeedUpdateFramework::bundleRefused, f.sentence);
        case Kind::installFailed:
            break;
    }
    return error(FeedUpdateFramework::installFailed, f.sentence);
}

bool isHttps(const QString& url) {
    const QUrl u(url);
    return u.isValid() && u.scheme() == "https" && !u.host().isEmpty();
}

// The folder exists as a real directory of ours with mode 0700.
bool ensurePrivateFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The result of create_directories is not looked at, because this check decides: lstat does
    // not follow a link, so a symbolic link to a directory is refused, as is a folder of another
    // user. The chmod then narrows a folder that existed with wider rights.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    return ::chmod(folder.c_str(), 0700) == 0;
}

// write may take only part: of 4096 bytes it might accept 1000, and the loop goes on with the
// remaining 3096. A return of 0 counts as failure, so the loop cannot spin without progress.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Whether the archive in `file`, `length` bytes long, carries `signature`: the check reads it
// through one mapping of the file (the signature covers the whole archive at once).
bool verifyArchiveFile(const std::filesystem::path& file, std::int64_t length,
                       const QString& signature, const QString& publicKey) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // A length of 0 is refused here too, since mmap fails on an empty range. The sizes must agree
    // exactly, so the mapping covers the whole file and no byte past its end.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != length || length <= 0) {
        ::close(fd);
        return false;
    }
    const auto size = static_cast<std::size_t>(length);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return false;
    ::madvise(map, size, MADV_SEQUENTIAL);
    const bool good = verifyArchiveSignature(std::string_view(static_cast<const char*>(map), size),
                                             signature, publicKey);
    ::munmap(map, size);
    return good;
}

}  // namespace

// One release with a missing version, a build or length that is no number, or a length of 0 or
// less makes the whole feed invalid, not just that entry. Unknown elements are skipped, so a feed
// can gain new ones. A missing URL, signature or title is let through; download refuses the first
// two later, by its address check and its signature check.
std::optional<std::vector<FeedRelease>> parseUpdateFeed(const QByteArray& document) {
    QXmlStreamReader xml(document);
    std::vector<FeedRelease> releases;
    if (!xml.readNextStartElement() || xml.name() != u"updates") return std::nullopt;
    while (xml.readNextStartElement()) {
        if (xml.name() != u"release") {
            xml.skipCurrentElement();
            continue;
        }
        FeedRelease r;
        bool buildOk = false;
        bool lengthOk = false;
        while (xml.readNextStartElement()) {
            if (xml.name() == u"version") {
                r.version = xml.readElementText().trimmed();
            } else if (xml.name() == u"build") {
                r.build = xml.readElementText().trimmed().toLongLong(&buildOk);
            } else if (xml.name() == u"title") {
                r.title = xml.readElementText().trimmed();
            } else if (xml.name() == u"archive") {
                // Attributes belong to the current start element, so they are read before
                // skipCurrentElement moves the reader on.
                const auto a = xml.attributes();
                r.archiveURL = a.value("url").toString();
                r.length = a.value("length").toLongLong(&lengthOk);
                r.signature = a.value("signature").toString();
                xml.skipCurrentElement();
            } else {
                xml.skipCurrentElement();
            }
        }
        if (r.version.isEmpty() || !buildOk || !lengthOk || r.length <= 0) return std::nullopt;
        releases.push_back(std::move(r));
    }
    // The loops end the same way at the closing tag and on malformed XML; only this check tells a
    // short list from a broken document. An empty but well-formed list returns an empty vector,
    // not nullopt.
    if (xml.hasError()) return std::nullopt;
    return releases;
}

// Key and signature are Base64 of the raw Ed25519 values: 32 bytes, or 44 characters, for the key
// and 64 bytes, or 88 characters, for the signature. Text that does not decode strictly or has
// another size gives false before OpenSSL is involved.
bool verifyArchiveSignature(std::string_view data, const QString& signature,
                            const QString& publicKey) {
    const auto key = QByteArray::fromBase64Encoding(publicKey.trimmed().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    const auto sig = QByteArray::fromBase64Encoding(signature.trimmed().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    if (!key || !sig || key.decoded.size() != 32 || sig.decoded.size() != 64) return false;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.decoded.constData()), 32);
    if (pkey == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool good = false;
    // Ed25519 does its own hashing, so no digest is named, and the whole message goes into one
    // EVP_DigestVerify call instead of a series of updates. Only 1 means a match; 0 and negative
    // values are both failures.
    if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
        good = EVP_DigestVerify(
                   ctx, reinterpret_cast<const unsigned char*>(sig.decoded.constData()), 64,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return good;
}

FeedUpdateFramework::FeedUpdateFramework(Config config, UpdateUserDriver& driver,
                                         UpdateDelegate* delegate)
    : config_(std::move(config)), driver_(driver), delegate_(delegate) {
    // Filled in once here so that reportInstall and swapIn can pass them on without a test;
    // schedule, relaunch and quit may stay empty and are tested where they are used.
    if (!config_.rename) config_.rename = bundle_install::renamePath;
    if (!config_.exchange) config_.exchange = bundle_install::exchangePaths;
}

// work runs on a new thread, then runs on the thread of the application object. The QPointer is
// tested there, just before the call, so a result that arrives after this object is gone is
// dropped. The result is moved from one thread to the other, not shared.
template <class T>
void FeedUpdateFramework::offThread(std::function<T()> work, std::function<void(T)> then) {
    QPointer<FeedUpdateFramework> self(this);
    std::thread([work = std::move(work), then = std::move(then), self]() mutable {
        T result = work();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [then = std::move(then), self, result = std::move(result)]() mutable {
                if (self) then(std::move(result));
            },
            Qt::QueuedConnection);
    }).detach();
}

bool FeedUpdateFramework::start() {
    if (!isHttps(QString::fromStdString(config_.feedURL))) return false;
    driver_.permissionRequest([](bool, bool) {});
    // A previous process installed an update and asked for this one: report it once.
    std::error_code ec;
    // Posted rather than called, so the report reaches the driver after start has returned; with
    // this as context, the timer is dropped if the object goes first.
    if (std::filesystem::exists(config_.updatesFolder / kInstalledRecord, ec))
        QTimer::singleShot(0, this, [this] { reportInstall(); });
    return true;
}

void FeedUpdateFramework::reportInstall() {
    namespace bi = brantel_platform::bundle_install;
    const auto file = config_.updatesFolder / kInstalledRecord;
    const auto record = bi::readRecord(file);
    std::error_code ec;
    if (!record) {
        std::filesystem::remove(file, ec);
        return;
    }
    // The record is for the bundle it names: the new one in its place, or the old one beside it.
    // Another copy of the application that shares this state folder leaves it alone.
    const auto bundle = app_bundle::rootOf(config_.executable);
    if (!bundle || (*bundle != record->bundle && *bundle != record->folder / bi::kPreviousName))
        return;
    std::filesystem::remove(file, ec);
    // Success needs both the build and the place to match. If build 42 replaced 41 and this
    // process still runs 41, or runs from the folder beside it, putBack is tried and the failure
    // reported.
    if (config_.runningBuild == record->build && *bundle == record->bundle) {
        driver_.installedAndRelaunched(true, [] {});
        bi::removeFolder(*record);  // the old bundle, now that the new one has reported
        return;
    }
    const auto kept = bi::putBack(*record, config_.rename, config_.exchange);
    fail(error(installFailed, QString("The update to version %1 (build %2) did not start; the "
                                      "installed build is still %3.")
                                      .arg(record->version)
                                      .arg(record->build)
                                      .arg(record->fromBuild) +
                                  (kept ? " " + bi::keptSentence(*kept) : QString())));
}

void FeedUpdateFramework::setAutomaticChecks(bool on) {
    const bool was = automatic_;
    automatic_ = on;
    if (on && !was) armTimer();
    // Turning checks off does not cancel the pending callback but makes it stale: armed as
    // generation 5, it finds 6 and returns. Turning them on again arms generation 7, so the old
    // callback cannot start a second chain.
    if (!on) ++timerGeneration_;
}

void FeedUpdateFramework::armTimer() {
    if (!config_.schedule) return;
    const int generation = ++timerGeneration_;
    config_.schedule(kCheckInterval, [this, generation] {
        if (generation != timerGeneration_ || !automatic_) return;
        beginCycle(Mode::background);
        armTimer();
    });
}

void FeedUpdateFramework::checkForUpdates() {
    beginCycle(Mode::user);
}

void FeedUpdateFramework::checkForUpdateInformation() {
    beginCycle(Mode::information);
}

void FeedUpdateFramework::beginCycle(Mode mode) {
    if (busy_) return;  // one cycle at a time
    busy_ = true;
    if (mode == Mode::user) driver_.userCheckStarted([] {});
    offThread<FeedResult>([this] { return readFeed(); },
                          [this, mode](FeedResult r) { feedArrived(mode, std::move(r)); });
}

FeedUpdateFramework::FeedResult FeedUpdateFramework::readFeed() const {
    if (!config_.fetch) return {error(feedUnreachable, "No way to reach the update feed."), {}};
    const auto answer = config_.fetch(config_.feedURL, {kRequestTimeout, kRequestTimeout, kFeedCap}, {});
    if (!answer) return {error(feedUnreachable, "The update feed could not be reached."), {}};
    if (answer->status != 200)
        return {error(feedStatus,
                      QString("The update feed answered with status %1.").arg(answer->status)),
                {}};
    const auto releases = parseUpdateFeed(QByteArray::fromStdString(answer->body));
    if (!releases) return {error(feedInvalid, "The update feed could not be read."), {}};
    std::optional<FeedRelease> best;
    // Feed order does not matter: with build 41 running and 42, 44, 43 offered, 44 wins. The
    // running build itself and older ones never qualify, and of two equal builds the first stays.
    for (const auto& r : *releases)
        if (r.build > config_.runningBuild && (!best || r.build > best->build)) best = r;
    return {std::nullopt, best};
}

void FeedUpdateFramework::feedArrived(Mode mode, FeedResult result) {
    if (mode == Mode::information) {
        // Such a cycle ends here whatever was found, so busy_ is cleared before the delegate is
        // called and even without one. On an error neither found nor not-found is reported, only
        // cycleFinished with the error.
        busy_ = false;
        if (delegate_ == nullptr) return;
        if (result.release) {
            delegate_->foundValidUpdate(
                {result.release->version, result.release->title, result.release->build});
        } else if (!result.error) {
            delegate_->didNotFindUpdate();
        }
        delegate_->cycleFinished(result.error);
        return;
    }
    if (result.error) return fail(*result.error);
    if (!result.release) {
        busy_ = false;
        driver_.noUpdateFound(error(noUpdate, "No update is available."), [] {});
        return;
    }
    FeedRelease release = *result.release;
    driver_.updateFound({release.version, release.title, release.build},
                        [this, release](UpdateChoice choice) {
                            if (choice == UpdateChoice::install) {
                                download(release);
                            } else {
                                endCycle();
                            }
                        });
}

void FeedUpdateFramework::download(FeedRelease release) {
    if (!isHttps(release.archiveURL))
        return fail(error(archiveFailed, "The update's address is not an HTTPS address."));
    if (release.length > kArchiveCap)
        return fail(error(archiveFailed, "The update is larger than allowed."));
    if (!ensurePrivateFolder(config_.updatesFolder))
        return fail(error(folderFailed, "The updates folder could not be made private."));
    // Comes after the folder is known to be ours, and makes room for the O_EXCL open below, which
    // fails if a file of that name remains.
    clearFolder();
    driver_.downloadStarted([] {});
    driver_.expectedDownloadLength(release.length);
    using Outcome = std::pair<std::optional<UpdateError>, std::filesystem::path>;
    // The worker gets its own copy of the configuration and the release, so it does not touch this
    // object. fetch is set by now: without it, readFeed would have ended the cycle with an error.
    const auto config = config_;
    offThread<Outcome>(
        [config, release]() -> Outcome {
            const auto name = QUrl(release.archiveURL).fileName().toStdString();
            const auto file = config.updatesFolder /
                              (name.empty() || name.front() == '.' ? "update.archive" : name);
            // The archive goes to its file as it arrives, never past the announced length (the
            // transport's own bound is the cap); whatever is refused takes its file along.
            const auto refused = [&file](int code, const char* why) -> Outcome {
                std::error_code ec;
                std::filesystem::remove(file, ec);
                return {error(code, why), {}};
            };
            const int fd =
                ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) return {error(folderFailed, "The update could not be kept."), {}};
            const auto length = static_cast<std::size_t>(release.length);
            std::size_t received = 0;
            bool longer = false;
            bool unwritten = false;
            const Sink sink = [&](std::string_view piece) {
                // received never exceeds length, so the subtraction cannot wrap. With 1000
                // announced and 900 written, a piece of 150 is refused whole, as only 100 are
                // left; a piece of exactly 100 passes.
                if (piece.size() > length - received) {
                    longer = true;
                    return false;
                }
                if (!writeAll(fd, piece)) {
                    unwritten = true;
                    return false;
                }
                received += piece.size();
                return true;
            };
            const Bounds bounds{config.downloadStall, std::chrono::milliseconds::zero(),
                                static_cast<std::size_t>(kArchiveCap)};
            const auto answer = config.fetch(release.archiveURL.toStdString(), bounds, sink);
            const bool synced = ::fsync(fd) == 0;
            // The order of the tests picks the message: a sink that returns false is the cause,
            // and a failed fetch may only be its result, so the write and length failures come
            // before the answer. close can itself report a late write error.
            if (::close(fd) != 0 || unwritten)
                return refused(folderFailed, "The update could not be kept.");
            if (longer)
                return refused(archiveFailed, "The update's length does not match the feed.");
            if (!answer || answer->status != 200)
                return refused(archiveFailed, "The update could not be downloaded.");
            if (received != length)
                return refused(archiveFailed, "The update's length does not match the feed.");
            if (!synced) return refused(folderFailed, "The update could not be kept.");
            if (!verifyArchiveFile(file, release.length, release.signature, config.publicKey))
                return refused(archiveUnsigned,
                               "The update's signature does not match this build's key.");
            return {std::nullopt, file};
        },
        [this, release](Outcome o) { archiveArrived(release, o.first, o.second); });
}

void FeedUpdateFramework::archiveArrived(FeedRelease release, std::optional<UpdateError> err,
                                         std::filesystem::path file) {
    if (err) {
        clearFolder();
        return fail(*err);
    }
    driver_.downloadDataReceived(release.length);
    driver_.readyToInstall([this, release, file](UpdateChoice choice) {
        if (choice == UpdateChoice::install) {
            install(release, file);
        } else {
            clearFolder();
            endCycle();
        }
    });
}

void FeedUpdateFramework::install(const FeedRelease&, const std::filesystem::path& file) {
    namespace bi = brantel_platform::bundle_install;
    const auto place = bi::replaceable(config_.executable);
    if (!place.ok()) {
        clearFolder();
        return fail(failureError(place.error()));
    }
    const bi::Checks checks{config_.bundleIdentifier, config_.runningBuild, config_.unpackedCap};
    using Prepared = brantel_engine::Result<bi::Unpacked, bi::Failure>;
    offThread<Prepared>([place = *place, file, checks] { return bi::prepare(place, file, checks); },
                        [this, place = *place](Prepared prepared) {
                            clearFolder();  // the archive has served
                            if (!prepared.ok()) return fail(failureError(prepared.error()));
                            swapIn(place, *prepared);
                        });
}

void FeedUpdateFramework::swapIn(const bundle_install::Place& place,
                                 const bundle_install::Unpacked& unpacked) {
    namespace bi = brantel_platform::bundle_install;
    const bi::Record record{unpacked.version, unpacked.build, config_.runningBuild, place.bundle,
                            unpacked.folder};
    const auto recordFile = config_.updatesFolder / kInstalledRecord;
    std::error_code ec;
    // Written before the swap, so there is no moment when the new bundle is in place without a
    // record. If the swap then fails, the record goes too; otherwise the next start would report
    // on an install that did not happen.
    if (!bi::writeRecord(recordFile, record)) {
        bi::removeFolder(record);
        return fail(error(installFailed, "The update could not be recorded."));
    }
    // A failed swap has put the running bundle back and removed the private folder, or, when it
    // could not, kept the folder with the old bundle in it and says where.
    if (auto swapped = bi::swapIn(place, unpacked, config_.rename, config_.exchange);
        !swapped.ok()) {
        std::filesystem::remove(recordFile, ec);
        return fail(failureError(swapped.error()));
    }
    driver_.installing(true, [] {});
    // The new bundle's executable starts once this process has ended; when it cannot, the old
    // bundle goes back and starts instead (and reports the install as failed).
    const std::string program = (place.bundle / "Contents/MacOS" / place.executable).string();
    // Holds copies, not this, since it may run when the application has ended and this object is
    // gone. Without a path from putBack it starts the program at the usual place; with one, the
    // executable under that path.
    auto notStarted = [record, program, executable = place.executable,
                       rename = config_.rename, exchange = config_.exchange] {
        const auto kept = bi::putBack(record, rename, exchange);
        startDetached(kept ? (*kept / "Contents/MacOS" / executable).string() : program, {});
    };
    if (config_.relaunch)
        config_.relaunch(program, std::move(notStarted));
    else
        requestRelaunch(program, std::move(notStarted));
    busy_ = false;
    if (config_.quit) config_.quit();
}

void FeedUpdateFramework::fail(const UpdateError& err) {
    // Cleared before the driver is told, so a new check begun from inside that call is not turned
    // away.
    busy_ = false;
    driver_.updaterFailed(err, [] {});
}

void FeedUpdateFramework::endCycle() {
    busy_ = false;
    driver_.dismissInstallation();
}

void FeedUpdateFramework::clearFolder() const {
    std::error_code ec;
    // The record stays because it has to survive until the next start; a folder that cannot be
    // opened leaves the loop with nothing to do.
    for (const auto& entry : std::filesystem::directory_iterator(config_.updatesFolder, ec)) {
        if (entry.path().filename() == kInstalledRecord) continue;
        std::filesystem::remove_all(entry.path(), ec);
    }
}

}  // namespace brantel_platform
