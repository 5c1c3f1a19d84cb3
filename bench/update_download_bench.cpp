// The memory an update's download takes: the signed-feed framework fetches a feed and an archive
// of the given size over HTTPS on 127.0.0.1 (the feed test server with a certificate authority of
// the bench), checks its length and signature and reports it ready. Prints the process's peak
// resident memory, and the peaks of its anonymous and file-backed parts sampled every 5 ms; it is
// a figure to steer by, not a test.
//
//   update_download_bench [MiB, default 200]
//
// The download runs in a fresh process (this program started again), so that making and signing
// the archive does not count in its figures.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include "app/kit/release_policy.hpp"
#include "platform/desktop/feed_update_framework.hpp"

namespace {

namespace fs = std::filesystem;
using brantel_platform::FeedUpdateFramework;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t MiB = 1024 * 1024;

std::string base64(const unsigned char* data, std::size_t n) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(n))
        .toBase64()
        .toStdString();
}

// A line of /proc/self/status in KiB ("VmHWM", "RssAnon", "RssFile").
std::uint64_t statusKiB(const std::string& text, const std::string& field) {
    const auto at = text.find("\n" + field + ":");
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + field.size() + 2, nullptr, 10);
}

std::string ownStatus() {
    std::ifstream in("/proc/self/status");
    std::stringstream s;
    s << in.rdbuf();
    return "\n" + s.str();
}

// Answers install to the update found and stops at the question whether to install it.
struct Driver final : brantel_platform::UpdateUserDriver {
    std::string outcome;
    void permissionRequest(std::function<void(bool, bool)> r) override { r(false, false); }
    void userCheckStarted(std::function<void()>) override {}
    void updateFound(const brantel_platform::UpdateItem&,
                     brantel_platform::UpdateReply reply) override {
        reply(brantel_platform::UpdateChoice::install);
    }
    void noUpdateFound(const brantel_platform::UpdateError&, std::function<void()>) override {
        end("no update found");
    }
    void updaterFailed(const brantel_platform::UpdateError& e, std::function<void()>) override {
        end("failed: " + e.description.toStdString());
    }
    void downloadStarted(std::function<void()>) override {}
    void readyToInstall(brantel_platform::UpdateReply) override { end("ready"); }
    void installing(bool, std::function<void()>) override {}
    void installedAndRelaunched(bool, std::function<void()>) override {}
    void end(std::string what) {
        outcome = std::move(what);
        QCoreApplication::quit();
    }
};

// The measured process: one check that downloads the archive, with the figures it took.
int measure(int argc, char** argv) {
    const std::string port = argv[2];
    const fs::path work = argv[3];
    const QString publicKey = argv[4];
    const std::uint64_t mib = std::strtoull(argv[5], nullptr, 10);
    QCoreApplication app(argc, argv);

    std::atomic<bool> done{false};
    std::uint64_t anonPeak = 0;
    std::uint64_t filePeak = 0;
    std::thread sampler([&] {
        while (!done) {
            const std::string s = ownStatus();
            anonPeak = std::max(anonPeak, statusKiB(s, "RssAnon"));
            filePeak = std::max(filePeak, statusKiB(s, "RssFile"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    FeedUpdateFramework::Config config;
    config.feedURL = "https://127.0.0.1:" + port + "/feed";
    config.publicKey = publicKey;
    config.runningBuild = 1;
    config.updatesFolder = work / "updates";
    const std::string caFile = (work / "feed/ca.pem").string();
    // The application's own fetch (the update framework's factory), over the bench's authority.
    config.fetch =
        [caFile](const std::string& url, const FeedUpdateFramework::Bounds& bounds,
                 const FeedUpdateFramework::Sink& sink) -> std::optional<FeedUpdateFramework::Answer> {
        const BrantelKit::ReleasePolicy::Bounds get{bounds.stall, bounds.stall, bounds.whole,
                                                    bounds.bodyCap};
        const auto answer = BrantelKit::ReleasePolicy::httpsGet(url, caFile, get, sink);
        if (!answer) return std::nullopt;
        return FeedUpdateFramework::Answer{answer->status, answer->body};
    };
    Driver driver;
    FeedUpdateFramework framework(config, driver, nullptr);
    if (!framework.start()) return 1;
    const auto t0 = Clock::now();
    QTimer::singleShot(0, &framework, [&] { framework.checkForUpdates(); });
    app.exec();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    sampler.join();
    const std::uint64_t hwm = statusKiB(ownStatus(), "VmHWM");
    std::printf("update download of %llu MiB: %s in %.2f s\n", static_cast<unsigned long long>(mib),
                driver.outcome.c_str(), seconds);
    std::printf("  peak resident %.1f MiB (sampled peaks: anonymous %.1f MiB, file-backed %.1f MiB)\n",
                hwm / 1024.0, anonPeak / 1024.0, filePeak / 1024.0);
    return driver.outcome == "ready" ? 0 : 1;
}

// The archive: `mib` MiB of pseudo-random bytes, written a block at a time.
bool writeArchive(const fs::path& file, std::uint64_t mib) {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(42);
    std::string block(MiB, '\0');
    for (std::uint64_t i = 0; i < mib; ++i) {
        for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
            const std::uint64_t v = rng();
            std::memcpy(block.data() + j, &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return static_cast<bool>(out);
}

// The Ed25519 signature of `file` by a key made here, and the key's public half, both base64.
bool signArchive(const fs::path& file, std::string& signature, std::string& publicKey) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    unsigned char raw[32];
    std::size_t rawSize = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &rawSize);
    publicKey = base64(raw, rawSize);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    unsigned char sig[64];
    std::size_t sigSize = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = map != MAP_FAILED &&
                    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, sig, &sigSize, static_cast<const unsigned char*>(map),
                                   static_cast<std::size_t>(st.st_size)) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (map != MAP_FAILED) ::munmap(map, static_cast<std::size_t>(st.st_size));
    signature = base64(sig, sigSize);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--measure") return measure(argc, argv);
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    if (mib == 0) {
        std::fprintf(stderr, "usage: update_download_bench [MiB, default 200]\n");
        return 2;
    }
    std::string tmpl = "/var/tmp/brantel-update-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path work = tmpl;
    // The folder goes on every way out (it can hold the whole archive).
    struct RemovedAtEnd {
        fs::path path;
        ~RemovedAtEnd() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } removed{work};
    const fs::path feed = work / "feed";
    fs::create_directories(feed);
    const std::string source = BRANTEL_SOURCE_DIR;
    if (std::system(("sh '" + source + "/tests/peer/lib/test_ca.sh' '" + feed.string() + "'")
                        .c_str()) != 0)
        return 1;
    std::string signature;
    std::string publicKey;
    if (!writeArchive(feed / "archive.body", mib) ||
        !signArchive(feed / "archive.body", signature, publicKey))
        return 1;

    // The feed server prints its port; the feed names the archive it serves.
    int out[2];
    if (::pipe(out) != 0) return 1;
    const pid_t server = ::fork();
    if (server == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        const std::string script = source + "/tests/peer/lib/feed_server.py";
        ::execl("/usr/bin/python3", "python3", script.c_str(), (feed / "server.pem").c_str(),
                (feed / "server.key").c_str(), feed.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (line.size() < 16) {
        const ssize_t n = ::read(out[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    const std::string port = std::to_string(std::atoi(line.c_str()));
    if (port == "0") {
        std::fprintf(stderr, "update_download_bench: the feed server did not start\n");
        ::kill(server, SIGTERM);
        return 1;
    }
    std::ofstream(feed / "feed.body")
        << "<updates><release><version>9.9</version><build>99</build><title>Bench</title>"
           "<archive url='https://127.0.0.1:"
        << port << "/archive' length='" << mib * MiB << "' signature='" << signature
        << "'/></release></updates>";

    const pid_t child = ::fork();
    if (child == 0) {
        const std::string size = std::to_string(mib);
        ::execl("/proc/self/exe", argv[0], "--measure", port.c_str(), work.c_str(),
                publicKey.c_str(), size.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ::close(out[0]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
