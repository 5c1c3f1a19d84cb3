/*
 * Holds the sentences of the connection screens in one constant table of key and English text, and
 * answers lookups from it. uiText returns a sentence as it stands and uiFormat fills its numbered
 * places; both pass the same table to the runtime's string functions, so a key used on a screen
 * has to have its entry here.
 */
#include "app/connect-ui/connect_ui_strings.hpp"

#include <array>

#include "app/runtime/strings.hpp"

namespace BrantelConnect {

namespace {

// The array's size is written out: adding a line without raising 49 does not compile, while a size
// above the number of lines leaves blank entries at the end. Titles keep a single "&", as in
// "Verify & connect", because the button helpers double it; doubled here as well, it would show
// twice.
constexpr std::array<BrantelKit::Strings::Entry, 49> kTable{{
    {"common.cancel", "Cancel"},
    {"common.continue", "Continue"},
    {"common.none", "None"},
    {"format.error.fallback", "That didn't work \u2014 try again."},
    {"panel.disconnect", "Disconnect"},
    {"panel.forget.keepkey", "Forget (keep provider key)"},
    {"panel.status.reauth", "Sign-in expired \u2014 reconnect"},
    {"panel.status.keysverified", "Keys verified"},
    {"panel.status.renews", "Signed in \u00b7 renews {0}"},
    {"panel.retry.working", "Trying\u2026"},
    {"panel.done", "Done"},
    {"panel.done.cleanedup", "All cleaned up"},
    {"panel.row.accessibility", "{0}, {1}, {2}"},
    {"branch.account.doteam", "DigitalOcean team"},
    {"branch.account.picker", "Account"},
    {"branch.alt.keys.button", "Enter keys instead"},
    {"branch.alt.keys.question", "Prefer your own keys?"},
    {"branch.bucket.picker", "Bucket"},
    {"branch.connected.key.verified", "Connected. Key {0} verified."},
    {"branch.makenew.toggle", "Make a new one"},
    {"branch.newname.button", "New name"},
    {"branch.region.picker", "Region"},
    {"branch.step.account", "Pick the account"},
    {"branch.step.bucket", "Pick the bucket"},
    {"branch.step.makekey", "Brantel makes a key that works only there"},
    {"branch.step.signin.cloudflare", "Sign in at Cloudflare"},
    {"branch.step.signin.digitalocean", "Sign in at DigitalOcean"},
    {"branch.write.missing", "The sign-in didn't include write access. Reconnect to grant it."},
    {"branch.browser.failed", "No browser could be opened. Open this address to sign in:"},
    {"branch.copy.address", "Copy address"},
    {"guidedkeys.back.button.help", "Back to the provider rows"},
    {"guidedkeys.clear.clipboard.button", "Clear clipboard"},
    {"guidedkeys.connect", "Connect"},
    {"guidedkeys.verifyconnect", "Verify & connect"},
    {"guidedkeys.connected.ready", "Connected \u2014 {0} is ready for backups."},
    {"guidedkeys.policy.copied", "Copied"},
    {"guidedkeys.policy.copy", "Copy"},
    {"guidedkeys.policy.ready", "The one-bucket policy is ready to copy."},
    {"guidedkeys.policy.needsbucket", "Name the bucket above to make its one-bucket policy."},
    {"guidedkeys.probe.line", "Writing a test file and reading it back\u2026"},
    {"guidedkeys.secret.placeholder", "secret"},
    {"guidedkeys.use1click.button", "Use one-click instead"},
    {"guidedkeys.endpoint.missing.host", "The endpoint needs a host name, such as s3.example.com."},
    {"guidedkeys.missing", "Still needed to connect: {0}."},
    {"guidedkeys.missing.region", "a valid region"},
    {"guidedkeys.missing.endpoint", "a valid endpoint"},
    {"guidedkeys.missing.bucket", "the bucket"},
    {"guidedkeys.missing.accesskey", "the access key"},
    {"guidedkeys.missing.secret", "the secret"},
}};

}  // namespace

// The table has static storage, so a result that refers to it stays valid for the whole run.
BrantelKit::Strings::Table connectUiTable() { return kTable; }

QString uiText(std::string_view key) { return BrantelRuntime::localized(kTable, key); }

// Values go in the order of the numbered places: "panel.row.accessibility" has {0}, {1} and {2}
// and so takes three, "panel.status.renews" takes one. The views need to live only until the call
// returns, since the result is a QString with its own text.
QString uiFormat(std::string_view key, std::initializer_list<std::string_view> values) {
    return BrantelRuntime::formatted(kTable, key, values);
}

}  // namespace BrantelConnect
