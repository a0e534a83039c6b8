/*
 * Asks the systemd user manager, over D-Bus, to put a process into a transient scope. Each request
 * opens its own bus connection, checks that the manager is present, makes sure this program has a
 * scope, and then starts the child's scope bound to that one. The outcome for the program's own
 * scope is kept for the life of the process without a lock, so calls must come from one thread.
 */
#include "systemd_scope.h"

#include <gio/gio.h>

#include <optional>
#include <unistd.h>

namespace tessaro {
namespace {

constexpr const char* MANAGER = "org.freedesktop.systemd1";
constexpr const char* MANAGER_PATH = "/org/freedesktop/systemd1";
constexpr const char* MANAGER_INTERFACE = "org.freedesktop.systemd1.Manager";
// A manager that does not answer soon is treated as absent: the child runs
// on in its process group.
constexpr int CALL_TIMEOUT_MS = 1000;

// Takes over the error: the message is copied out before the error is freed, so callers must not
// touch it afterwards.
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// Owns the connection, so that each early return closes it. The connection is made for an address
// and not shared within the process, so closing it disturbs no other user of GIO.
struct Session {
    GDBusConnection* bus = nullptr;
    ~Session() {
        if (bus == nullptr) return;
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
};

// Sends one StartTransientUnit call and waits for the answer. The reply is the path of a queued
// job, so success means the manager accepted the scope. The builders and the values put in them
// are consumed by the call's arguments and need no freeing here.
std::expected<void, std::string> start_scope(GDBusConnection* bus, const std::string& name, pid_t pid,
                                             const char* description, const std::string& bound_to) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a(sv)"));
    GVariantBuilder pids;
    g_variant_builder_init(&pids, G_VARIANT_TYPE("au"));
    g_variant_builder_add(&pids, "u", static_cast<guint32>(pid));
    g_variant_builder_add(&properties, "(sv)", "PIDs", g_variant_builder_end(&pids));
    g_variant_builder_add(&properties, "(sv)", "Description", g_variant_new_string(description));
    // Lets the manager unload the scope even when it ended as failed, so no dead unit lingers
    // under that name.
    g_variant_builder_add(&properties, "(sv)", "CollectMode", g_variant_new_string("inactive-or-failed"));
    // BindsTo stops this scope when the named one goes away; After orders the two, so on a shared
    // stop this one goes first.
    if (!bound_to.empty()) {
        const char* units[] = {bound_to.c_str(), nullptr};
        g_variant_builder_add(&properties, "(sv)", "BindsTo", g_variant_new_strv(units, -1));
        g_variant_builder_add(&properties, "(sv)", "After", g_variant_new_strv(units, -1));
    }
    // The method's signature demands a list of companion units; it stays empty.
    GVariantBuilder auxiliary;
    g_variant_builder_init(&auxiliary, G_VARIANT_TYPE("a(sa(sv))"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, MANAGER, MANAGER_PATH, MANAGER_INTERFACE, "StartTransientUnit",
        g_variant_new("(ssa(sv)a(sa(sv)))", name.c_str(), "fail", &properties, &auxiliary), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &error);
    if (reply == nullptr) return std::unexpected("systemd refused the scope " + name + ": " + take_error(error));
    g_variant_unref(reply);
    return {};
}

// Asks the bus itself, not the manager, so the question starts nothing. A failed or late answer
// counts as no manager.
bool manager_runs(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", MANAGER), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
    if (reply == nullptr) return false;
    // The "b" format writes a gboolean, which is an int, so a C++ bool would be too small.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// This program's own scope, made once: the children's scopes are bound to
// it. Only the launcher's one spawner thread gets here.
std::optional<std::expected<std::string, std::string>> own_scope;

}

std::expected<void, std::string> place_in_transient_scope(pid_t child) {
    // Only a bus that is there already: asking GIO for "the" session bus
    // would start one (autolaunch) where none runs.
    std::string address;
    // A set and non-empty address wins; otherwise the runtime folder is tried, where
    // /run/user/1000 gives unix:path=/run/user/1000/bus if that socket exists.
    if (const char* given = g_getenv("DBUS_SESSION_BUS_ADDRESS"); given != nullptr && *given != '\0') {
        address = given;
    } else if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        const std::string socket = std::string(runtime) + "/bus";
        if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) address = "unix:path=" + socket;
    }
    if (address.empty()) return std::unexpected("no session bus");
    GError* error = nullptr;
    Session session;
    session.bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (session.bus == nullptr) return std::unexpected("no session bus: " + take_error(error));
    if (!manager_runs(session.bus)) return std::unexpected("no systemd user manager on the session bus");

    // The outer optional says whether this was tried, the inner expected how it went. A refusal is
    // kept too, so later calls return the same error without asking again; a missing bus or
    // manager returns earlier and is looked for afresh.
    if (!own_scope) {
        const std::string name = "tessaro-" + std::to_string(::getpid()) + ".scope";
        auto made = start_scope(session.bus, name, ::getpid(), "Tessaro", "");
        own_scope = made ? std::expected<std::string, std::string>(name) : std::unexpected(made.error());
    }
    if (!*own_scope) return std::unexpected(own_scope->error());
    return start_scope(session.bus, "tessaro-server-" + std::to_string(child) + ".scope", child, "Tessaro's server",
                       **own_scope);
}

}
