// What the update framework's tests share: an Ed25519 key of the test, a user driver that
// records each callback, and answers handed over as the HTTPS transport hands them.
#pragma once

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "platform/desktop/feed_update_framework.hpp"
#include "platform/desktop/update_framework.hpp"

namespace brantel_shell_test {

using brantel_platform::UpdateChoice;

// An Ed25519 key pair made for the test, and signatures by it.
class TestKey {
  public:
    TestKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~TestKey() { EVP_PKEY_free(key_); }
    QString publicKey() const {
        unsigned char raw[32];
        std::size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &n);
        return QByteArray(reinterpret_cast<char*>(raw), static_cast<int>(n)).toBase64();
    }
    QString sign(const std::string& data) const {
        unsigned char sig[64];
        std::size_t n = sizeof sig;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
        EVP_MD_CTX_free(ctx);
        return QByteArray(reinterpret_cast<char*>(sig), static_cast<int>(n)).toBase64();
    }

  private:
    EVP_PKEY* key_ = nullptr;
};

// `answer` as the HTTPS transport gives it to the update framework's fetch: without a sink whole,
// none when its body is over `cap`; with one, the body handed to the sink in pieces of 64 KiB and
// none once the body passes `cap` or the sink stops it.
inline std::optional<brantel_platform::FeedUpdateFramework::Answer> asTheTransportGives(
    const brantel_platform::FeedUpdateFramework::Answer& answer, std::size_t cap,
    const brantel_platform::FeedUpdateFramework::Sink& sink) {
    if (!sink) {
        if (answer.body.size() > cap) return std::nullopt;
        return answer;
    }
    constexpr std::size_t kPiece = 64 * 1024;
    const std::string_view body = answer.body;
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
        const auto piece = body.substr(at, kPiece);
        if (at + piece.size() > cap || !sink(piece)) return std::nullopt;
    }
    return brantel_platform::FeedUpdateFramework::Answer{answer.status, {}};
}

// A driver that records each callback and answers install (`beforeInstall` runs just before it
// answers the install question).
struct RecordingDriver final : brantel_platform::UpdateUserDriver {
    std::vector<std::string> log;
    brantel_platform::UpdateItem found;
    brantel_platform::UpdateError error;
    bool installReady = true;
    std::function<void()> beforeInstall;
    void permissionRequest(std::function<void(bool, bool)> r) override {
        log.push_back("permission");
        r(false, false);
    }
    void userCheckStarted(std::function<void()>) override { log.push_back("checking"); }
    void updateFound(const brantel_platform::UpdateItem& item,
                     brantel_platform::UpdateReply reply) override {
        found = item;
        log.push_back("found " + item.displayVersion.toStdString());
        reply(UpdateChoice::install);
    }
    void noUpdateFound(const brantel_platform::UpdateError&, std::function<void()> a) override {
        log.push_back("none");
        a();
    }
    void updaterFailed(const brantel_platform::UpdateError& e, std::function<void()> a) override {
        error = e;
        log.push_back("failed " + std::to_string(e.code));
        a();
    }
    void downloadStarted(std::function<void()>) override { log.push_back("download"); }
    void readyToInstall(brantel_platform::UpdateReply reply) override {
        log.push_back("ready");
        if (!installReady) return;
        if (beforeInstall) beforeInstall();
        reply(UpdateChoice::install);
    }
    void installing(bool, std::function<void()>) override { log.push_back("installing"); }
    void installedAndRelaunched(bool, std::function<void()> a) override {
        log.push_back("installed");
        a();
    }
};

}  // namespace brantel_shell_test
