#include "desktop/single_instance.hpp"

#include "base/glib_ptr.hpp"
#include "base/identity.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace vantel::desktop {
namespace {

constexpr const char* kInterface = "org.SingleInstance.DBus";
constexpr const char* kMethod = "ExecuteCallback";
constexpr const char* kIntrospection = "<node>"
                                       " <interface name='org.SingleInstance.DBus'>"
                                       "  <method name='ExecuteCallback'>"
                                       "   <arg type='as' name='args' direction='in'/>"
                                       "   <arg type='s' name='cwd' direction='in'/>"
                                       "  </method>"
                                       " </interface>"
                                       "</node>";

// Replies of org.freedesktop.DBus.RequestName.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr guint32 kDoNotQueue = 4;

// D-Bus strings must be UTF-8; a path or argument in another encoding is sent repaired.
GVariant* utf8_string(const char* s) {
    if (g_utf8_validate(s, -1, nullptr)) return g_variant_new_string(s);
    GCharPtr fixed(g_utf8_make_valid(s, -1));
    return g_variant_new_string(fixed.get());
}

// The session bus normally admits only its own user; check the caller anyway, since a call
// makes this program show its window.
bool caller_is_same_user(GDBusConnection* conn, const char* sender) {
    if (!sender) return false;
    GVariantPtr reply(g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply) return false;
    guint32 uid = 0;
    g_variant_get(reply.get(), "(u)", &uid);
    return uid == getuid();
}

std::optional<guint32> request_name(GDBusConnection* conn, const std::string& name) {
    GVariantPtr reply(g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (!reply) return std::nullopt;
    guint32 code = 0;
    g_variant_get(reply.get(), "(u)", &code);
    return code;
}

// Hands this launch over to the owner of `name`.
Result<void> forward(GDBusConnection* conn, const std::string& name,
                     const std::vector<std::string>& argv) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& a : argv)
        g_variant_builder_add_value(&args, utf8_string(a.c_str()));
    GCharPtr cwd(g_get_current_dir());
    GVariant* params[] = {g_variant_builder_end(&args), utf8_string(cwd.get())};

    GErrorPtr err;
    GVariantPtr reply(
        g_dbus_connection_call_sync(conn, name.c_str(), object_path_for(name).c_str(), kInterface,
                                    kMethod, g_variant_new_tuple(params, 2), nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, out(err)));
    if (!reply) return failure(err ? err->message : "unknown error");
    return {};
}

} // namespace

std::string single_instance_bus_name() {
    return std::string(identity::kAppId) + ".SingleInstance";
}

std::string object_path_for(std::string_view bus_name) {
    std::string path = "/";
    for (char c : bus_name)
        path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

// Serves ExecuteCallback on a private connection, from a thread of its own, so a later
// launch gets its answer whatever the UI thread is doing.
struct SingleInstance::Impl {
    GRef<GDBusConnection> conn;
    MainContextPtr ctx{g_main_context_new()};
    MainLoopPtr loop{g_main_loop_new(ctx.get(), FALSE)};
    OnLaunch on_launch;
    guint registration = 0;
    std::thread server;

    ~Impl() {
        if (registration) g_dbus_connection_unregister_object(conn.get(), registration);
        if (server.joinable()) {
            // An idle source rather than g_main_loop_quit: the loop may not be running yet.
            SourcePtr stop(g_idle_source_new());
            g_source_set_callback(
                stop.get(),
                [](gpointer loop) {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop.get(), nullptr);
            g_source_attach(stop.get(), ctx.get());
            server.join();
        }
        if (conn) g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
    }

    bool register_object(const std::string& path) {
        static const GDBusInterfaceVTable vtable = {&Impl::on_method_call, nullptr, nullptr, {}};
        NodeInfoPtr node(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
        // Calls are dispatched on the thread-default context at registration: our own.
        g_main_context_push_thread_default(ctx.get());
        registration = g_dbus_connection_register_object(
            conn.get(), path.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_main_context_pop_thread_default(ctx.get());
        return registration != 0;
    }

    void start_serving() {
        server = std::thread([this] {
            g_main_context_push_thread_default(ctx.get());
            g_main_loop_run(loop.get());
            g_main_context_pop_thread_default(ctx.get());
        });
    }

    static void on_method_call(GDBusConnection* conn, const gchar* sender, const gchar*,
                               const gchar*, const gchar*, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer user_data) {
        // The interface has one method and GDBus has checked its arguments' types.
        auto* self = static_cast<Impl*>(user_data);
        if (!caller_is_same_user(conn, sender)) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.AccessDenied", "caller is another user");
            return;
        }
        // Of the later launch's arguments only the restart mark is used (a screen started again
        // asks only that one runs, while a person's launch, hidden or not, asks to see it); its
        // directory is not.
        Launch launch;
        GVariantPtr args(g_variant_get_child_value(parameters, 0));
        if (const gsize n = g_variant_n_children(args.get()); n > 1) {
            GVariantPtr last(g_variant_get_child_value(args.get(), n - 1));
            launch.restart =
                std::string_view(g_variant_get_string(last.get(), nullptr)) == kRestartMark;
        }
        if (self->on_launch && !self->on_launch(launch)) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "the running instance is ending");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
};

Result<SingleInstance::Claim> SingleInstance::claim(const std::vector<std::string>& argv,
                                                    OnLaunch on_launch) {
    // A connection of our own: the name goes when this object does, and tests can run
    // several claimants in one process.
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!address) return Claim{};
    auto conn = GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (!conn) return Claim{};

    const std::string name = single_instance_bus_name();
    std::unique_ptr<SingleInstance> self(new SingleInstance);
    self->impl_ = std::make_unique<Impl>();
    Impl& impl = *self->impl_;
    impl.conn = conn;
    impl.on_launch = std::move(on_launch);

    // The object is in place before the name is ours, so no forwarded call can miss it.
    if (!impl.register_object(object_path_for(name))) return Claim{};
    const auto reply = request_name(conn.get(), name);
    if (!reply) return Claim{}; // a bus that will not answer: start as if there were none

    if (*reply == kPrimaryOwner || *reply == kAlreadyOwner) {
        impl.start_serving();
        return Claim{Role::Primary, std::move(self)};
    }
    // Forwarded only when the running instance took the launch; a failed hand-over is a
    // failed start.
    if (auto forwarded = forward(conn.get(), name, argv); !forwarded)
        return failure("failed to forward arguments to the running instance: " +
                       forwarded.error().text);
    return Claim{Role::Forwarded, nullptr};
}

SingleInstance::~SingleInstance() = default;

} // namespace vantel::desktop
