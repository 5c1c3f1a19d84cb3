#include "platform/secret_service/credentials_signal.hpp"

#include <gio/gio.h>

#include <cstdlib>

namespace brantel_platform {

bool postCredentialsUpdated() {
    // Without an address GIO would try to start a bus of its own; there is then no one to tell.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    const bool sent =
        g_dbus_connection_emit_signal(bus, nullptr, kCredentialsObjectPath, kCredentialsInterface,
                                      kCredentialsMember, nullptr, &error) &&
        g_dbus_connection_flush_sync(bus, nullptr, &error);
    g_clear_error(&error);
    g_object_unref(bus);
    return sent;
}

}  // namespace brantel_platform
