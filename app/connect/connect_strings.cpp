/*
 * Supplies the user-visible English texts of the connection screens from one constant table and
 * passes lookups to the application's string catalogue. A caller names a text by its dotted key;
 * the key and this table go together to the shared functions, which choose the wording. Nothing
 * here changes at run time, so the functions keep no state between calls. A text with a slot such
 * as {0} needs the formatting call to have it filled.
 */
#include "app/connect/connect_strings.hpp"

#include <array>

#include "app/kit/strings.hpp"

namespace ConnectKit {
namespace {

// Key and English default of every localized text of the kit.
constexpr std::array<BrantelKit::Strings::Entry, 30> kTable{{
    {"connect.headline", "Pick where your backups live."},
    {"connect.bucket.clause",
     "Your backups go in a storage bucket \u2014 a private folder on your provider's site."},
    {"connect.trust.line",
     "Your provider password stays with your provider. Brantel keeps one key that works on your "
     "backup bucket only \u2014 in this Mac's keychain, never synced \u2014 and you can revoke it "
     "any time."},
    {"connect.oauth.sentence",
     "Brantel opens your browser, you approve access once, and your bucket is connected."},
    {"connect.signin.button", "Sign in with {0}"},
    {"connect.advanced.line", "Prefer access keys? Use them instead"},
    {"connect.usekeys.button", "Use access keys"},
    {"connect.keys.help",
     "Access key and secret \u2014 two long passwords your provider gives you for this app."},
    {"connect.endpoint.help", "Endpoint \u2014 the web address of your provider's storage."},
    {"connect.endpoint.link", "Find my endpoint"},
    {"connect.accesskey.help",
     "Access key \u2014 copy this from your provider's page called API keys."},
    {"connect.keys.link", "Open the API keys page"},
    {"connect.secret.help",
     "Secret \u2014 the second password, shown once when you create the access key."},
    {"connect.bucket.help", "The folder your backups will live in."},
    {"connect.region.help", "Region \u2014 where your provider keeps your bucket."},
    {"connect.wait.line",
     "One-click sign-in isn't available for this provider yet \u2014 your keys work today."},
    {"connect.password.rotated", "Brantel changed this Mac's backup password."},
    {"connect.password.failed",
     "Brantel couldn't change this Mac's backup password yet \u2014 the old one still works for "
     "now. Click Try again and Brantel will change it for you."},
    {"connect.retry.rotation.button", "Try again"},
    {"provider.kind.default", "object storage"},
    {"provider.kind.minio", "self-hosted storage"},
    {"provider.kind.other", "any provider"},
    {"preconsent.do.title", "Sign in to DigitalOcean"},
    {"preconsent.do.body",
     "DigitalOcean's page opens in your browser. Keep the Spaces permissions ticked \u2014 "
     "deselecting one stops the connection. Brantel creates one Spaces key named brantel-\u2026 "
     "with read and write on your bucket."},
    {"preconsent.open.digitalocean", "Open DigitalOcean"},
    {"preconsent.r2.title", "One tick to make on Cloudflare's screen"},
    {"preconsent.r2.body",
     "Cloudflare's page opens in your browser. Find the Sensitive scopes section and tick Account "
     "API Tokens: Edit \u2014 the connect fails without it. Brantel then creates one token named "
     "brantel-\u2026 that works on one bucket only. Your password stays with Cloudflare; Brantel "
     "never sees it."},
    {"preconsent.open.cloudflare", "Open Cloudflare"},
    {"preconsent.watch", "Watch for {0} in the address bar."},
    {"common.cancel", "Cancel"},
}};

}  // namespace

// The array type states 30 entries and must follow the rows when one is added or removed. A 31st
// row without a new count does not compile; a missing row does compile and leaves an empty entry
// at the end of the table.
BrantelKit::Strings::Table stringTable() {
    return kTable;
}

// Binds the lookup to this table, so a text needs its row above before code asks for its key.
std::string localized(std::string_view key) {
    return BrantelKit::Strings::localized(kTable, key);
}

// With "connect.signin.button" and the single value "Cloudflare", the English result is "Sign in
// with Cloudflare". The values are views, so their characters must stay alive until the call
// returns; a temporary string written in the call itself does.
std::string formatted(std::string_view key, std::initializer_list<std::string_view> values) {
    return BrantelKit::Strings::formatted(kTable, key, values);
}

}  // namespace ConnectKit
