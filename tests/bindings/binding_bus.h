// SPDX-License-Identifier: MIT
/*
 * Test support for the D-Bus binding layer: a private dbus-daemon per test
 * process, a server thread with a main context of its own that exports
 * skeletons or hand-written objects, and the client side in the test's
 * thread on GLib's global default main context.
 *
 * The server runs in its own thread because the bindings' `_sync` calls
 * (proxy construction included) block the calling thread: a server sharing
 * that thread's context could never answer.
 */
#ifndef VANTLE_TESTS_BINDING_BUS_H
#define VANTLE_TESTS_BINDING_BUS_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "glib_handles.h"

namespace binding_test {

using namespace std::chrono_literals;

/* ---- ownership: the shared handles ------------------------------------- */

using vantle_glib::Owned;
using vantle_glib::sink;

/* Parses GVariant text; the test fails on a syntax error. */
Owned<GVariant> parse(const char *type, const char *text);

/* The text form of a value, "(null)" for none. */
std::string print(GVariant *value);

/* A NULL-terminated string array as a vector; "(null)" marks a NULL array. */
std::vector<std::string> strings(const gchar *const *strv);

/* The one place a GError out-parameter lands; freed when reused or destroyed. */
class ErrorSlot {
public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot &) = delete;
    ErrorSlot &operator=(const ErrorSlot &) = delete;
    ~ErrorSlot() { g_clear_error(&error_); }
    GError **out()
    {
        g_clear_error(&error_);
        return &error_;
    }
    const GError *get() const { return error_; }
    std::string message() const { return error_ ? error_->message : "(no error)"; }

private:
    GError *error_ = nullptr;
};

/* ---- waiting ------------------------------------------------------------ */

/* Iterates the global default main context until `condition` holds or the
 * deadline passes; true when it held.  Each dispatch there wakes it; what
 * the server thread records (a RemoteObject's requests, a LogCapture's
 * entries) wakes the context itself. */
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds deadline = 5000ms);

/* ---- the bus ------------------------------------------------------------ */

/* A private dbus-daemon for this process, up for the object's lifetime. */
class TestBus {
public:
    TestBus();
    ~TestBus();
    TestBus(const TestBus &) = delete;
    TestBus &operator=(const TestBus &) = delete;

    const char *address() const;
    /* A new connection of its own to the bus (never a shared singleton). */
    Owned<GDBusConnection> connect() const;

private:
    Owned<GTestDBus> bus_;
};

/* A thread running a main context of its own with one bus connection.
 * Skeletons and objects made inside run() belong to that context, so their
 * handlers, property requests and idle sources are dispatched there. */
class ServerThread {
public:
    explicit ServerThread(const char *address);
    ~ServerThread();
    ServerThread(const ServerThread &) = delete;
    ServerThread &operator=(const ServerThread &) = delete;

    GDBusConnection *connection() const { return connection_; }
    GMainContext *context() const { return context_.get(); }
    /* The unique bus name of the server's connection. */
    const char *name() const;

    /* A task queued on the server context; finished() waits for it. */
    class Task {
    public:
        /* True when the task ran to its end within the deadline. */
        bool finished(std::chrono::milliseconds deadline = 10000ms);

    private:
        friend class ServerThread;
        std::function<void()> body_;
        std::mutex mutex_; /* guards done_ */
        std::condition_variable cond_;
        bool done_ = false;
    };

    /* Runs `body` in one dispatch of the server context and waits for it;
     * the test fails when it does not finish within the deadline. */
    void run(const std::function<void()> &body);
    /* Queues `body` without waiting. */
    std::shared_ptr<Task> post(std::function<void()> body);

    /* Keeps a reference to `object` until the thread stops; a skeleton is
     * unexported then.  Only to be called on the server thread. */
    template <typename T> T *keep(T *object)
    {
        kept_.emplace_back(G_OBJECT(object));
        return object;
    }

    /* Makes a skeleton on the server thread, exports it on the server's
     * connection at `path` and keeps it. */
    template <typename T> T *exportSkeleton(T *(*create)(), const char *path)
    {
        T *skeleton = nullptr;
        run([&] {
            skeleton = keep(create());
            exportOnServer(G_DBUS_INTERFACE_SKELETON(skeleton), path);
        });
        return skeleton;
    }
    /* Exports an existing skeleton; only on the server thread. */
    void exportOnServer(GDBusInterfaceSkeleton *skeleton, const char *path);

private:
    void main(std::string address);
    void stopOnThread();

    Owned<GMainContext> context_;
    Owned<GMainLoop> loop_;
    GDBusConnection *connection_ = nullptr; /* written before ready_, then read-only */
    std::vector<Owned<GObject>> kept_;      /* touched only on the server thread */
    std::mutex mutex_;                      /* guards ready_ */
    std::condition_variable cond_;
    bool ready_ = false;
    std::thread thread_;
};

/* ---- a hand-written remote object --------------------------------------- */

/* An object served on the server thread from an interface description
 * through GDBus's plain object registration, with values the test sets.
 * Unlike a skeleton it announces nothing by itself: a write is stored and
 * recorded, and only announce() sends the standard PropertiesChanged. */
class RemoteObject {
public:
    RemoteObject(ServerThread &server, const char *path, GDBusInterfaceInfo *info);
    ~RemoteObject();
    RemoteObject(const RemoteObject &) = delete;
    RemoteObject &operator=(const RemoteObject &) = delete;

    /* Stores a value served by Get and GetAll, without announcing it. */
    void set(const char *property, GVariant *value);
    /* Stores the changed values, drops the invalidated ones and emits
     * org.freedesktop.DBus.Properties.PropertiesChanged for them. */
    void announce(GVariant *changed, const std::vector<std::string> &invalidated = {});
    /* The reply tuple for a method (default: the empty tuple). */
    void setReply(const char *method, GVariant *reply);

    /* One request the object received: a method call (member = method name,
     * value = the parameter tuple) or a property write (member = "Set",
     * property and value set). */
    struct Request {
        std::string member;
        std::string property;
        Owned<GVariant> value;
    };
    size_t requestCount() const;
    /* A copy of request `index` (which must exist). */
    Request request(size_t index) const;

    const char *path() const { return path_.c_str(); }

private:
    static void onMethodCall(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                             GVariant *, GDBusMethodInvocation *, gpointer);
    static GVariant *onGetProperty(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                   const gchar *, GError **, gpointer);
    static gboolean onSetProperty(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                  const gchar *, GVariant *, GError **, gpointer);

    ServerThread &server_;
    std::string path_;
    GDBusInterfaceInfo *info_;
    guint registration_ = 0;
    mutable std::mutex mutex_; /* guards values_, replies_, requests_ */
    std::vector<std::pair<std::string, Owned<GVariant>>> values_;
    std::vector<std::pair<std::string, Owned<GVariant>>> replies_;
    std::vector<Request> requests_;
};

/* ---- the client side ---------------------------------------------------- */

/* Records every signal the client connection receives for one object path
 * (any interface, any member), dispatched in the test's main context. */
class SignalRecorder {
public:
    SignalRecorder(GDBusConnection *connection, const char *path);
    ~SignalRecorder();
    SignalRecorder(const SignalRecorder &) = delete;
    SignalRecorder &operator=(const SignalRecorder &) = delete;

    struct Signal {
        std::string interface;
        std::string member;
        Owned<GVariant> parameters;
    };
    const std::vector<Signal> &signals() const { return signals_; }
    /* Waits until at least `count` signals arrived. */
    bool waitFor(size_t count);

private:
    static void onSignal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                         GVariant *, gpointer);
    vantle_glib::Subscription subscription_;
    std::vector<Signal> signals_;
};

/* Captures GLib log messages without a log domain, the domain the binding
 * layer logs in, for the object's lifetime. */
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    struct Entry {
        GLogLevelFlags level;
        std::string message;
    };
    std::vector<Entry> entries() const;

private:
    static void onLog(const gchar *, GLogLevelFlags, const gchar *, gpointer);
    guint handler_;
    mutable std::mutex mutex_; /* guards entries_ */
    std::vector<Entry> entries_;
};

/* The host's log stream, pointed at a temporary file: the binding layer
 * reports only through GLib's logging and must leave it empty. */
std::string hostStreamContents();

/* A bus, a server thread and a client connection for one test. */
class BusTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_EQ(hostStreamContents(), "") << "the bindings wrote to the host's log stream";
    }

    /* A proxy built with one of the bindings' `_proxy_new_sync` constructors
     * on the client connection, for the object `path` of the server. */
    template <typename T>
    Owned<T> proxy(T *(*create)(GDBusConnection *, GDBusProxyFlags, const gchar *, const gchar *,
                                GCancellable *, GError **),
                   const char *path)
    {
        ErrorSlot error;
        T *made = create(client_.get(), G_DBUS_PROXY_FLAGS_NONE, server_.name(), path, nullptr, error.out());
        EXPECT_NE(made, nullptr) << "proxy for " << path << ": " << error.message();
        return Owned<T>(made);
    }
    /* The same, held as a plain GDBusProxy for tables over interfaces. */
    template <typename T>
    Owned<GDBusProxy> generic(T *(*create)(GDBusConnection *, GDBusProxyFlags, const gchar *, const gchar *,
                                           GCancellable *, GError **),
                              const char *path)
    {
        return Owned<GDBusProxy>(G_DBUS_PROXY(proxy(create, path).release()));
    }

    TestBus bus_;
    ServerThread server_{bus_.address()};
    Owned<GDBusConnection> client_ = bus_.connect();
};

} // namespace binding_test

#endif /* VANTLE_TESTS_BINDING_BUS_H */
