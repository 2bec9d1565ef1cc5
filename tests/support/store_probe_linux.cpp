// The Linux tool's store: the Secret Service, through secret-tool; locked and unlocked as the
// session and the PAM module at login do.
#include "shell.h"
#include "store_probe.h"

#include <cstdio>
#include <libsecret/secret.h>
#include <memory>
#include <stdexcept>

namespace storeProbe {

namespace {

std::string address(const std::string& service, const std::string& account) {
    return " service '" + service + "' account '" + account + "'";
}

template <typename Object> using GOwned = std::unique_ptr<Object, decltype(&g_object_unref)>;

bool lockDefaultCollection() {
    const GOwned<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr), g_object_unref);
    const GOwned<SecretCollection> collection(
        service ? secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                   SECRET_COLLECTION_NONE, nullptr, nullptr)
                : nullptr,
        g_object_unref);
    if (!collection) {
        return false;
    }
    GList* objects = g_list_append(nullptr, collection.get());
    const gint locked = secret_service_lock_sync(service.get(), objects, nullptr, nullptr, nullptr);
    g_list_free(objects);
    return locked == 1;
}

// What the PAM module does at login: unlocks the login keyring with its password, no prompt.
bool unlockLoginCollection() {
    const GOwned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr),
                                      g_object_unref);
    GVariant* opened =
        bus ? g_dbus_connection_call_sync(
                  bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                  "org.freedesktop.Secret.Service", "OpenSession",
                  g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)
            : nullptr;
    if (opened == nullptr) {
        return false;
    }
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    const std::string password = "throwaway"; // scripts/private-session's
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
        "text/plain");
    GVariant* unlocked = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    const bool done = unlocked != nullptr;
    if (done) {
        g_variant_unref(unlocked);
    }
    g_variant_unref(output);
    g_variant_unref(opened);
    return done;
}

} // namespace

void remove(const std::string& service, const std::string& account) {
    shellOutput("secret-tool clear" + address(service, account));
}

std::optional<Item> item(const std::string& service, const std::string& account) {
    const std::string found = shellOutput("secret-tool search" + address(service, account) +
                                          " 2>&1 | sed -n 's/^label = //p'");
    if (found.empty()) {
        return std::nullopt;
    }
    return Item{found.substr(0, found.size() - 1), // without its newline
                shellOutput("secret-tool lookup" + address(service, account))};
}

void put(const std::string& service, const std::string& account, const Item& item) {
    const std::string command =
        "secret-tool store --label='" + item.label + "'" + address(service, account);
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "w"), pclose);
    if (pipe) {
        std::fwrite(item.data.data(), 1, item.data.size(), pipe.get());
    }
}

bool lock(bool locked) {
    if (!(locked ? lockDefaultCollection() : unlockLoginCollection())) {
        throw std::runtime_error(locked ? "the keyring did not lock"
                                        : "the keyring did not unlock");
    }
    return true;
}

bool distrust(const std::string& /*service*/, const std::string& /*account*/) {
    return false; // every program of the session may read every item
}

} // namespace storeProbe
