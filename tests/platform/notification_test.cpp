// Notifications through a private session bus: a small notification server of the test's own (GDBus on
// a thread of its own) receives what qmos_show_notification sends: title and text in UTF-8 from either
// script encoding, and the hint that keeps it silent.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "charset/encoding.h"
#include "platform/qmos_platform.h"

namespace {

// GDBus checks incoming calls against these signatures before passing them on, so they must agree
// with the format strings used in call().
const char kIntrospection[] = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>)";

// The parts of one Notify call that the test checks, copied out of the message.
struct Received {
    std::string summary, body;
    bool silent;
};

// Serves on the thread that calls run(), while the test's thread watches state and later calls
// stop(). The lock guards got while calls may still arrive; once the serving thread is joined, the
// test reads it without locking.
class Server {
  public:
    std::mutex lock;
    std::vector<Received> got;
    std::atomic<int> state{0}; // 1 serving, -1 failed

    // Blocks until stop() is called, or returns early with state -1 if the connection or the
    // registration fails.
    void run(const std::string &address) {
        GMainContext *context = g_main_context_new();
        // Must come before the registration and the name request: GDBus delivers their callbacks
        // to the context that is the thread's default at that moment, and this loop runs that
        // context.
        g_main_context_push_thread_default(context);
        loop = g_main_loop_new(context, FALSE);
        GError *error = nullptr;
        GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // After a failed connection info stays null, which leads to the failure branch with the
        // first error still in place.
        GDBusNodeInfo *info = bus ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
        static const GDBusInterfaceVTable vtable = {call, nullptr, nullptr, {}};
        // The object is registered before the name is requested, so a client that finds the name
        // also finds the object behind it.
        if (info && g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                      info->interfaces[0], &vtable, this, nullptr, &error)) {
            g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                         owned, nullptr, this, nullptr);
            g_main_loop_run(loop);
        } else {
            // Releases the test from its wait for a state other than 0.
            state = -1;
        }
        if (error) g_error_free(error);
        if (info) g_dbus_node_info_unref(info);
        if (bus) g_object_unref(bus);
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    // Meant for a server that has reached state 1. After a failed start the loop has been
    // released, and the test joins the thread without calling this.
    void stop() {
        while (!loop)
            std::this_thread::yield();
        g_main_loop_quit(loop);
    }

  private:
    GMainLoop *loop = nullptr;

    // Runs once the bus has granted the name, so state 1 means that clients can reach the server
    // by it.
    static void owned(GDBusConnection *, const char *, gpointer self) {
        static_cast<Server *>(self)->state = 1;
    }
    // Runs on the serving thread. The interface declares three methods, so whatever is not one of
    // the two queries is Notify.
    static void call(GDBusConnection *, const char *, const char *, const char *, const char *method,
                     GVariant *params, GDBusMethodInvocation *invocation, gpointer self) {
        auto *server = static_cast<Server *>(self);
        const std::string m = method;
        if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "test", "test", "1", "1.2"));
        } else if (m == "GetCapabilities") {
            // The ^as format reads up to the terminating null.
            const char *caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else {
            const char *app, *icon, *summary, *body;
            guint32 id;
            GVariant *actions, *hints;
            gint32 timeout;
            // The & strings are borrowed from params and last as long as it does, while the @
            // values are new references that must be released below.
            g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &id, &icon, &summary, &body, &actions,
                          &hints, &timeout);
            // The lookup leaves this untouched when the hint is absent or is not a boolean, so a
            // missing hint counts as not silent.
            gboolean silent = FALSE;
            g_variant_lookup(hints, "suppress-sound", "b", &silent);
            {
                std::lock_guard<std::mutex> hold(server->lock);
                server->got.push_back({summary, body, silent != FALSE});
            }
            g_variant_unref(actions);
            g_variant_unref(hints);
            // The reply carries a notification id, as the declared result type u requires.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        }
    }
};

TEST(Notification, ReachesTheServerOnTheSessionBus) {
    FILE *p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    char address[512] = "", pid[64] = "";
    // The daemon prints its address and then its process id, one per line, and the reads follow
    // that order.
    if (!p || !std::fgets(address, sizeof address, p) || !std::fgets(pid, sizeof pid, p)) {
        if (p) pclose(p);
        GTEST_SKIP() << "no dbus-daemon";
    }
    pclose(p);
    // Stops the forked daemon on every way out of the test, including the early returns of FAIL
    // and ASSERT.
    struct Daemon {
        pid_t pid;
        ~Daemon() { kill(pid, SIGTERM); }
    } daemon{pid_t(std::atoi(pid))};
    std::string bus = address;
    // fgets keeps the line end, which is not part of the address.
    while (!bus.empty() && (bus.back() == '\n' || bus.back() == '\r'))
        bus.pop_back();
    // Set before the first notification, so that the sender finds this private bus instead of the
    // user's.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    Server server;
    std::thread serving([&] { server.run(bus); });
    while (server.state == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (server.state != 1) {
        // A std::thread destroyed while still joinable ends the program, so it is joined before
        // FAIL returns.
        serving.join();
        FAIL() << "the test's notification server did not start";
    }

    // The same word is sent in both encodings: é is the bytes C3 A9 in UTF-8 mode and the single
    // byte E9 otherwise. Both must arrive as C3 A9.
    text_utf8_mode = 1;
    EXPECT_EQ(qmos_show_notification("Caf\xc3\xa9", "one", nullptr, 0, 1), 0);
    text_utf8_mode = 0;
    EXPECT_EQ(qmos_show_notification("Caf\xe9", "two", "icon", 5000, 0), 0);
    text_utf8_mode = 1;

    // The loop must be told to quit first, or the join would wait forever.
    server.stop();
    serving.join();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_EQ(server.got.size(), 2u);
    EXPECT_EQ(server.got[0].summary, "Caf\xc3\xa9");
    EXPECT_EQ(server.got[0].body, "one");
    // The last argument of the first call was 1 and that of the second 0, which is what the hint
    // has to reflect.
    EXPECT_TRUE(server.got[0].silent);
    EXPECT_EQ(server.got[1].summary, "Caf\xc3\xa9");
    EXPECT_EQ(server.got[1].body, "two");
    EXPECT_FALSE(server.got[1].silent);
}

} // namespace
