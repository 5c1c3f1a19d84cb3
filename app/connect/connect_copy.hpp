// The sentences, button titles and link titles of the connection screens and the sentences of the
// disconnect ledger. The constant texts are looked up once per process, on first use, and kept;
// the ledger writer and reader both use them, so a stored ledger line is recognised again.
#pragma once

#include <string>
#include <string_view>

#include "app/connect/provider.hpp"

namespace ConnectKit::ConnectCopy {

const std::string& headline();
const std::string& bucketClause();
const std::string& trustLine();
const std::string& oauthSentence();
// Looked up anew on every call.
std::string signInButton(Provider provider);
const std::string& advancedLine();
const std::string& useKeysButton();
const std::string& keysHelpLine();
const std::string& endpointHelp();
const std::string& endpointLinkTitle();
const std::string& accessKeyHelp();
const std::string& keysLinkTitle();
const std::string& secretHelp();
const std::string& bucketHelp();
const std::string& regionHelp();
const std::string& waitLine();
const std::string& passwordRotatedLine();
const std::string& passwordRotationFailedLine();
const std::string& retryRotationButton();

// What earlier versions stored for a failed password change. Never localized and never written;
// only recognised when a stored ledger is read.
inline constexpr std::string_view legacyRotationFailedLine =
    "The backup password could not be rotated \u2014 run `brantel-daemon rotate-password` to "
    "rotate it.";

}  // namespace ConnectKit::ConnectCopy
