// The desktop-wide announcement that the connection kit's stored credentials changed: the
// session bus signal CredentialsUpdated (no arguments) of interface "com.brantel.Connect" on
// object path "/com/brantel/Connect", which other processes of the person (a second instance,
// the command line) watch. Without a session bus nothing is sent and nothing fails.
#pragma once

namespace brantel_platform {

inline constexpr const char* kCredentialsObjectPath = "/com/brantel/Connect";
inline constexpr const char* kCredentialsInterface = "com.brantel.Connect";
inline constexpr const char* kCredentialsMember = "CredentialsUpdated";

// True when the signal went out on the session bus.
bool postCredentialsUpdated();

}  // namespace brantel_platform
