// One running instance per state folder. A lock file in the folder decides which launch is the
// instance; the instance listens on the Unix socket "instance.sock" beside it, and later launches
// hand it one short line ("reopen", or a link to open) and exit. Only peers with our own user id
// are heard, and a line is read against a 2-second bound and a length bound.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

class QSocketNotifier;

namespace brantel_platform {

inline constexpr const char* kInstanceSocket = "instance.sock";
inline constexpr const char* kInstanceLock = "instance.lock";
inline constexpr std::size_t kInstanceLineLimit = 2048;
inline constexpr std::chrono::milliseconds kInstanceReadBound{2000};

// The exclusive lock that makes a launch the instance; held while the object lives.
class InstanceLock {
  public:
    // None when another process holds the lock (or the lock file cannot be opened).
    static std::optional<InstanceLock> tryAcquire(const std::filesystem::path& folder);
    InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    InstanceLock& operator=(InstanceLock&&) = delete;
    ~InstanceLock();

  private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

enum class SendOutcome { delivered, noInstance };

// Hands `line` to the instance listening in `folder` and waits (at most the read bound) for its
// acknowledgement.
SendOutcome sendToInstance(const std::filesystem::path& folder, std::string_view line);

class InstanceServer : public QObject {
    Q_OBJECT
  public:
    enum class ListenError { folderNotPrivate, notASocket, bindFailed };

    explicit InstanceServer(QObject* parent = nullptr);
    ~InstanceServer() override;

    // Listens on "instance.sock" in `folder`, which must be ours and private (0700). A socket
    // left there by an instance that has gone is replaced; any other file at that path is never
    // removed (and the channel stays closed). Call while holding the InstanceLock.
    std::optional<ListenError> listen(const std::filesystem::path& folder);
    void close();

    // Tests: the user id admitted (our own effective id by default).
    void setAdmittedUidForTesting(uid_t uid) { admitted_ = uid; }

  signals:
    // One line from an admitted peer, without its line break.
    void received(QString line);

  private:
    void acceptOne();
    void serve(int fd);

    int listen_fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::filesystem::path path_;
    uid_t admitted_;
};

}  // namespace brantel_platform
