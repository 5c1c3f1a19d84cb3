#include "app/connect/connect_copy.hpp"

#include "app/connect/connect_strings.hpp"

namespace ConnectKit::ConnectCopy {

// Each constant text is looked up on first use (thread-safe static initialisation) and kept.
#define CONNECT_COPY_TEXT(member, key)                  \
    const std::string& member() {                       \
        static const std::string text = localized(key); \
        return text;                                    \
    }

CONNECT_COPY_TEXT(headline, "connect.headline")
CONNECT_COPY_TEXT(bucketClause, "connect.bucket.clause")
CONNECT_COPY_TEXT(trustLine, "connect.trust.line")
CONNECT_COPY_TEXT(oauthSentence, "connect.oauth.sentence")
CONNECT_COPY_TEXT(advancedLine, "connect.advanced.line")
CONNECT_COPY_TEXT(useKeysButton, "connect.usekeys.button")
CONNECT_COPY_TEXT(keysHelpLine, "connect.keys.help")
CONNECT_COPY_TEXT(endpointHelp, "connect.endpoint.help")
CONNECT_COPY_TEXT(endpointLinkTitle, "connect.endpoint.link")
CONNECT_COPY_TEXT(accessKeyHelp, "connect.accesskey.help")
CONNECT_COPY_TEXT(keysLinkTitle, "connect.keys.link")
CONNECT_COPY_TEXT(secretHelp, "connect.secret.help")
CONNECT_COPY_TEXT(bucketHelp, "connect.bucket.help")
CONNECT_COPY_TEXT(regionHelp, "connect.region.help")
CONNECT_COPY_TEXT(waitLine, "connect.wait.line")
CONNECT_COPY_TEXT(passwordRotatedLine, "connect.password.rotated")
CONNECT_COPY_TEXT(passwordRotationFailedLine, "connect.password.failed")
CONNECT_COPY_TEXT(retryRotationButton, "connect.retry.rotation.button")

#undef CONNECT_COPY_TEXT

std::string signInButton(Provider provider) {
    return formatted("connect.signin.button", {provider.title()});
}

}  // namespace ConnectKit::ConnectCopy
