// SPDX-License-Identifier: MIT
#include "harness.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "control_names.h"
#include "glib_handles.h"
#include "private_daemon.h"
#include "vantle/bluez_names.h"

/* The host's log stream, which libvantle writes to; tests are the host. */
FILE *kestlog_fd = stderr;

namespace vantle_test {

namespace {

using vantle_sim::kControlBusName;
using vantle_sim::kControlInterface;
using vantle_sim::kControlPath;

// Deadlines are absolute times on GLib's monotonic clock in microseconds, so 5000 ms becomes now +
// 5,000,000. A loop that wakes many times thus spends one budget instead of restarting the
// time-out at each round.
gint64 deadline_of(std::chrono::milliseconds ms)
{
    return g_get_monotonic_time() + static_cast<gint64>(ms.count()) * 1000;
}

/* One blocking iteration of `context`, which the caller owns or has
 * acquired: it returns after a dispatch there, or after `ms` at the latest. */
void iterate_once(GMainContext *context, gint64 ms)
{
    // The clamp matters for callers that wait with G_MAXINT64 as deadline: their millisecond count
    // does not fit a guint and would wrap in the cast. A timer that fires early is harmless, since
    // the caller's loop tests its condition and starts another round.
    vantle_glib::AttachedSource wake(
        g_timeout_source_new(static_cast<guint>(std::min<gint64>(ms, G_MAXUINT))));
    // The callback does nothing but remove its source. Its dispatch is what ends the blocking
    // iteration when no other source fires.
    g_source_set_callback(
        wake.get(), [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake.get(), context);
    g_main_context_iteration(context, TRUE);
}

/* Iterates `context`, which the caller owns or can acquire, until `done`
 * holds or the deadline passes: woken by each dispatch there, and once more
 * at the deadline. */
bool iterate_until(GMainContext *context, const std::function<bool()> &done, gint64 deadline)
{
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // deadline in the past, and a dispatch that lands right at the deadline still counts.
    while (!done()) {
        gint64 left = deadline - g_get_monotonic_time();
        if (left <= 0)
            return false;
        // Rounds up to the next millisecond: 400 µs left gives 1 ms, where plain division would
        // give 0 and make the loop spin until the deadline.
        iterate_once(context, left / 1000 + 1);
    }
    return true;
}

/* A main context of the harness's own, thread-default while it lives, so
 * that waiting for the bus never dispatches the library's sources. */
class PrivateContext {
public:
    // GLib delivers the callbacks of asynchronous calls, name watches and signal subscriptions to
    // the context that is thread-default when they are set up. So an instance must exist before
    // any of these is created, and be the one that is iterated afterwards.
    PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
    ~PrivateContext()
    {
        // Dispatches what is already queued, without blocking, while the context is still the
        // thread default. Functions that also hold a watch or a subscription declare the context
        // first, so those are gone before this runs.
        while (g_main_context_iteration(context_.get(), FALSE)) {
        }
        // Pushes and pops pair up like a stack on one thread: an instance has to be destroyed on
        // the thread that made it, and nested ones in reverse order.
        g_main_context_pop_thread_default(context_.get());
    }
    PrivateContext(const PrivateContext &) = delete;
    PrivateContext &operator=(const PrivateContext &) = delete;

    /* Iterates until `done` holds or the deadline passes. */
    bool iterateUntil(const std::function<bool()> &done, gint64 deadline)
    {
        return iterate_until(context_.get(), done, deadline);
    }

private:
    vantle_glib::Owned<GMainContext> context_;
};

// The first answer of a name watch arrives asynchronously. `known` tells "no answer yet" from "no
// owner"; without it, a wait for a name to go away would succeed at once, because `owned` starts
// as false.
struct NameState {
    bool known = false;
    bool owned = false;
};

/* Waits until `name` is owned (or gone) on `connection`; stops early when
 * `exited` turns true. */
bool wait_for_name(
    GDBusConnection *connection, const char *name, bool owned, gint64 deadline,
    const std::function<bool()> &exited = [] { return false; })
{
    PrivateContext context;
    NameState state;
    // Created after the context is pushed, so both handlers run inside iterateUntil on this thread
    // and `state` needs no lock.
    vantle_glib::NameWatch watch(g_bus_watch_name_on_connection(
        connection, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, gpointer data) {
            auto *s = static_cast<NameState *>(data);
            s->known = s->owned = true;
        },
        [](GDBusConnection *, const gchar *, gpointer data) {
            auto *s = static_cast<NameState *>(data);
            s->known = true;
            s->owned = false;
        },
        &state, nullptr));
    bool ok =
        context.iterateUntil([&] { return (state.known && state.owned == owned) || exited(); }, deadline);
    // A true `ok` may come from `exited` alone, so the state is looked at again. If the process
    // ended before any answer came, `ok` is true but `known` is false, and the result is false.
    return ok && state.known && state.owned == owned;
}

/* Waits for a child's exit with a deadline; true when it exited. */
bool wait_for_exit(GSubprocess *process, gint64 deadline)
{
    PrivateContext context;
    struct Wait {
        bool done = false;
    } wait;
    g_autoptr(GCancellable) cancel = g_cancellable_new();
    // The callback writes to `wait` on this stack frame, so the function must not return before
    // the callback has run, whether or not the child has exited.
    g_subprocess_wait_async(
        process, cancel,
        [](GObject *, GAsyncResult *, gpointer data) { static_cast<Wait *>(data)->done = true; }, &wait);
    bool exited = context.iterateUntil([&] { return wait.done; }, deadline);
    if (!exited) {
        g_cancellable_cancel(cancel);
        // Cancelling only asks the pending wait to end; its callback still comes through the
        // context. This round has no deadline because returning earlier would leave the callback a
        // pointer to a dead frame. The result stays false, as `exited` was taken before.
        context.iterateUntil([&] { return wait.done; }, G_MAXINT64);
    }
    return exited;
}

/* A connection of its own to the bus at `address`.  Connections made this
 * way, unlike the shared singleton, do not exit the process when the bus
 * closes. */
GDBusConnection *open_bus_connection(const std::string &address, GError **error)
{
    // The first flag makes this side the client in the authentication, the second performs the bus
    // greeting that gives the connection its unique name. The caller owns the returned reference.
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

// For set-up failures after which no test could run. It ends the process instead of recording a
// test failure, and takes a null `error` where the failing call gives none.
[[noreturn]] void harness_abort(const char *what, const GError *error)
{
    fprintf(stderr, "harness: %s: %s\n", what, error ? error->message : "failed");
    std::abort();
}

} // namespace

/* ---------------------------------------------------------------- waits */

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds deadline)
{
    gint64 end = deadline_of(deadline);
    GMainContext *context = g_main_context_default();
    while (!condition()) {
        gint64 left = end - g_get_monotonic_time();
        if (left <= 0)
            return condition();
        /* Another thread may be running the default context (a library
         * loop): then only look, do not iterate. */
        if (!g_main_context_acquire(context)) {
            // Sleeps 1 ms, or less if the deadline is nearer, then tries both the condition and
            // the acquisition again.
            g_usleep(static_cast<gulong>(std::min<gint64>(left, 1000)));
            continue;
        }
        // Capped at 2 ms because the condition may change without any source firing. With 5 s
        // left, 5001 is cut to 2; with 300 µs left the wait is 1 ms.
        iterate_once(context, std::min<gint64>(left / 1000 + 1, 2));
        // Released after each round, so a loop on another thread can take the context over between
        // two looks.
        g_main_context_release(context);
    }
    return true;
}

bool iterateUntil(const std::function<bool()> &condition, std::chrono::milliseconds deadline)
{
    GMainContext *context = g_main_context_default();
    /* Another thread running the default context dispatches there, not
     * here: then only the looking wait is left. */
    if (!g_main_context_acquire(context))
        return waitUntil(condition, deadline);
    // The context stays acquired for the whole wait, unlike in waitUntil: no other thread can run
    // the default context until the release below.
    bool held = iterate_until(context, condition, deadline_of(deadline));
    g_main_context_release(context);
    return held;
}

bool waitUntilNoIterate(const std::function<bool()> &condition, std::chrono::milliseconds deadline)
{
    gint64 end = deadline_of(deadline);
    while (!condition()) {
        gint64 left = end - g_get_monotonic_time();
        if (left <= 0)
            return condition();
        g_usleep(static_cast<gulong>(std::min<gint64>(left, 1000)));
    }
    return true;
}

bool waitForName(GDBusConnection *connection, const std::string &name, bool owned,
                 std::chrono::milliseconds deadline)
{
    return wait_for_name(connection, name.c_str(), owned, deadline_of(deadline));
}

void Latch::set()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set under the lock so that it cannot fall between a waiter's test of the flag and its
        // going to sleep, where the wake-up would be lost.
        set_ = true;
    }
    // Wakes all waiters, since several threads may wait on one latch. The flag is never cleared,
    // so a wait that starts later returns at once.
    changed_.notify_all();
}

bool Latch::isSet() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return set_;
}

bool Latch::wait(std::chrono::milliseconds deadline) const
{
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate is tested before sleeping and after each wake-up, which covers both a latch
    // set earlier and spurious wake-ups.
    return changed_.wait_for(guard, deadline, [this] { return set_; });
}

/* ----------------------------------------------------------- PrivateBus */

struct PrivateBus::State {
    // Declared first and therefore destroyed last, after both connections to it.
    vantle_sim::PrivateDaemon daemon;
    vantle_glib::Owned<GDBusConnection> systemBus; /* GLib's shared singleton, one reference */
    vantle_glib::Owned<GDBusConnection> control;   /* the harness's own */
};

// PrivateBus has a private destructor; this friend is what lets a unique_ptr delete it.
struct PrivateBusDeleter {
    void operator()(PrivateBus *bus) const { delete bus; }
};

PrivateBus &PrivateBus::instance()
{
    // Built by the first caller, with concurrent first calls serialised by the language, and
    // destroyed at normal process exit. std::abort skips that destruction.
    static std::unique_ptr<PrivateBus, PrivateBusDeleter> bus(new PrivateBus);
    return *bus;
}

PrivateBus::PrivateBus() : state_(std::make_unique<State>())
{
    g_autoptr(GError) error = nullptr;
    if (!state_->daemon.start(&error))
        harness_abort("cannot start dbus-daemon", error);
    // Both variables replace inherited values, and must be set before g_bus_get_sync below: GLib
    // looks the address up when it creates the shared connection. The daemon has to be running by
    // then, since the address comes from it.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", state_->daemon.address().c_str(), TRUE);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", state_->daemon.address().c_str(), TRUE);
    /* Take the shared system-bus connection before the library does: when
     * the daemon stops at exit it must not raise SIGTERM in this process. */
    state_->systemBus.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
    if (!state_->systemBus)
        harness_abort("cannot connect to the private bus", error);
    g_dbus_connection_set_exit_on_close(state_->systemBus.get(), FALSE);
    state_->control.reset(open_bus_connection(state_->daemon.address(), &error));
    if (!state_->control)
        harness_abort("cannot open the harness's connection", error);
}

PrivateBus::~PrivateBus()
{
    // Takes down in the reverse order of the constructor: both connections are closed
    // synchronously before the daemon goes, so neither sees its bus vanish. Errors are ignored, as
    // nothing is left to report them to.
    g_dbus_connection_close_sync(state_->control.get(), nullptr, nullptr);
    state_->control.reset();
    g_dbus_connection_close_sync(state_->systemBus.get(), nullptr, nullptr);
    state_->systemBus.reset();
    state_->daemon.stop();
}

const std::string &PrivateBus::address() const
{
    return state_->daemon.address();
}

GDBusConnection *PrivateBus::connection() const
{
    return state_->control.get();
}

GDBusConnection *PrivateBus::openConnection(GError **error) const
{
    return open_bus_connection(state_->daemon.address(), error);
}

std::string PrivateBus::systemBusName() const
{
    return g_dbus_connection_get_unique_name(state_->systemBus.get());
}

/* ------------------------------------------------------------ Simulator */

struct Simulator::State {
    // Null until the spawn succeeds and again after stop(); stop() and running() both rely on
    // that.
    vantle_glib::Owned<GSubprocess> process;
    // True when the constructor's own wait ended with the process's exit; stop() then sends no
    // signal.
    bool exited = false;
    std::string scenario;

    // Blocks for up to 10 s. The call takes over floating `parameters`, and the caller owns the
    // returned value. An error reply, a time-out or a reply not of type `reply` gives null and a
    // non-fatal test failure, so callers must handle null and the test goes on.
    GVariant *call(const char *method, GVariant *parameters, const GVariantType *reply = nullptr)
    {
        g_autoptr(GError) error = nullptr;
        GVariant *result = g_dbus_connection_call_sync(PrivateBus::instance().connection(), kControlBusName,
                                                       kControlPath, kControlInterface, method, parameters,
                                                       reply, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!result)
            ADD_FAILURE() << "simulator control " << method << ": " << error->message;
        return result;
    }

    void callVoid(const char *method, GVariant *parameters)
    {
        g_autoptr(GVariant) r = call(method, parameters);
    }

    /* Stops the process and waits until it has left the bus. */
    void stop(int signal, bool checkStatus)
    {
        // Makes a second stop a no-op. After kill() the destructor's stop returns here, so a
        // deliberate SIGKILL is not reported as a bad ending.
        if (!process)
            return;
        if (!exited) {
            g_subprocess_send_signal(process.get(), signal);
            if (!wait_for_exit(process.get(), deadline_of(5000ms))) {
                ADD_FAILURE() << "vantle-sim did not stop within 5 s; killing it";
                g_subprocess_force_exit(process.get());
                // No deadline is needed here, because the forced exit is a SIGKILL, which a
                // process cannot catch or ignore.
                wait_for_exit(process.get(), G_MAXINT64);
            }
        }
        // Only a normal exit with status 0 passes. A simulator that dies of the SIGTERM itself is
        // reported as "signal 15", so it has to catch that signal and exit by itself.
        if (checkStatus &&
            !(g_subprocess_get_if_exited(process.get()) && g_subprocess_get_exit_status(process.get()) == 0))
            ADD_FAILURE() << "vantle-sim (" << scenario << ") ended badly: "
                          << (g_subprocess_get_if_signaled(process.get())
                                  ? "signal " + std::to_string(g_subprocess_get_term_sig(process.get()))
                                  : "status " + std::to_string(g_subprocess_get_exit_status(process.get())));
        // The child's exit alone is not enough: the daemon gives the name up only once it notices
        // the closed connection. Without this wait, a simulator started next could take the old
        // owner for its own.
        if (!wait_for_name(PrivateBus::instance().connection(), bluez::kBusName, false, deadline_of(5000ms)))
            ADD_FAILURE() << "org.bluez still owned after vantle-sim stopped";
        process.reset();
    }
};

Simulator::Simulator(const std::string &scenario) : state_(std::make_unique<State>())
{
    PrivateBus &bus = PrivateBus::instance();
    // The qualification is needed because the parameter `scenario` hides the function of the same
    // name.
    state_->scenario = vantle_test::scenario(scenario);
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_set_child_setup(launcher, vantle_sim::die_with_parent, nullptr, nullptr);
    g_autoptr(GError) error = nullptr;
    state_->process.reset(g_subprocess_launcher_spawn(launcher, &error, VANTLE_SIM_PATH, "--scenario",
                                                      state_->scenario.c_str(), "--address",
                                                      bus.address().c_str(), nullptr));
    if (!state_->process) {
        // The object is still constructed, with a null `process`: running() is false and the
        // destructor has nothing to stop.
        ADD_FAILURE() << "cannot start vantle-sim: " << error->message;
        return;
    }
    /* Watch for an early exit (a bad scenario) while waiting for the name. */
    struct Exit {
        // `done` says that the callback ran, for whatever reason. `exited` comes from the result
        // of the wait, and stays false when cancellation ended it.
        bool done = false;
        bool exited = false;
    } exit;
    PrivateContext context;
    g_autoptr(GCancellable) cancel = g_cancellable_new();
    g_subprocess_wait_async(
        state_->process.get(), cancel,
        [](GObject *process, GAsyncResult *result, gpointer data) {
            auto *e = static_cast<Exit *>(data);
            e->done = true;
            e->exited = g_subprocess_wait_finish(G_SUBPROCESS(process), result, nullptr);
        },
        &exit);
    bool up = wait_for_name(bus.connection(), bluez::kBusName, true, deadline_of(10000ms),
                            [&] { return exit.done; });
    g_cancellable_cancel(cancel);
    // The callback writes to `exit` on this stack frame, so it must have run before the
    // constructor returns. Having cancelled the wait, this needs no deadline.
    context.iterateUntil([&] { return exit.done; }, G_MAXINT64);
    state_->exited = exit.exited;
    if (!up || exit.exited) {
        ADD_FAILURE() << "vantle-sim did not come up with " << state_->scenario;
        // The failure is already recorded, so the exit status is not checked a second time.
        state_->stop(SIGKILL, false);
        return;
    }
    /* Each call the simulator records is told to the harness's connection
     * from now on (CallRecorded): waitForCalls listens. */
    state_->callVoid("WatchCalls", nullptr);
}

Simulator::~Simulator()
{
    // Checking the status here makes a crash of the simulator fail a test whose own assertions all
    // passed.
    state_->stop(SIGTERM, true);
}

void Simulator::kill()
{
    state_->stop(SIGKILL, false);
}

bool Simulator::running() const
{
    // GLib returns a null identifier once the process has ended, so this also notices an exit that
    // nobody asked for.
    return state_->process && g_subprocess_get_identifier(state_->process.get()) != nullptr;
}

std::string Simulator::addDevice(const std::string &address, const std::string &name, int16_t rssi,
                                 bool known)
{
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    if (!name.empty())
        g_variant_builder_add(&options, "{sv}", "Name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&options, "{sv}", "RSSI", g_variant_new_int16(rssi));
    g_variant_builder_add(&options, "{sv}", "Known", g_variant_new_boolean(known));
    // Passing the builder's address for `a{sv}` ends and consumes it, so it needs no clearing
    // afterwards. On failure the method returns an empty path.
    g_autoptr(GVariant) r = state_->call("AddDevice", g_variant_new("(sa{sv})", address.c_str(), &options),
                                         G_VARIANT_TYPE("(o)"));
    if (!r)
        return "";
    const gchar *path = nullptr;
    // "&o" borrows the string from `r`. The returned std::string is copied from it before `r` is
    // released at the end of the scope.
    g_variant_get(r, "(&o)", &path);
    return path;
}

void Simulator::removeDevice(const std::string &address)
{
    state_->callVoid("RemoveDevice", g_variant_new("(s)", address.c_str()));
}

void Simulator::setProperty(const std::string &path, const std::string &interface, const std::string &name,
                            GVariant *value)
{
    // The "v" entry boxes the value and takes over a floating reference; a caller who passes a
    // full reference keeps it.
    state_->callVoid("SetProperty",
                     g_variant_new("(ossv)", path.c_str(), interface.c_str(), name.c_str(), value));
}

void Simulator::emitPropertiesChanged(const std::string &path, const std::string &interface,
                                      GVariant *changed)
{
    // Takes hold of a floating value at once, so it is freed on the early return as well as after
    // the call.
    g_autoptr(GVariant) owned = g_variant_ref_sink(changed);
    // Checked here because g_variant_new treats a value that does not fit "@a{sv}" as a fatal
    // error, which would end the process instead of failing one test.
    if (!g_variant_is_of_type(owned, G_VARIANT_TYPE("a{sv}"))) {
        ADD_FAILURE() << "emitPropertiesChanged needs an a{sv}, not " << g_variant_get_type_string(owned);
        return;
    }
    state_->callVoid("EmitPropertiesChanged",
                     g_variant_new("(os@a{sv})", path.c_str(), interface.c_str(), owned));
}

void Simulator::burst(uint32_t count, uint32_t devices)
{
    state_->callVoid("Burst", g_variant_new("(uu)", count, devices));
}

void Simulator::pushValue(const std::string &path, const std::vector<uint8_t> &value)
{
    // Copies the bytes, one per element, into a floating variant that "@ay" then takes over.
    GVariant *bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
    state_->callVoid("PushValue", g_variant_new("(o@ay)", path.c_str(), bytes));
}

void Simulator::notifyBurst(const std::string &path, uint32_t count, double rate, bool stamp)
{
    state_->callVoid("NotifyBurst", g_variant_new("(oudb)", path.c_str(), count, rate, stamp));
}

void Simulator::dropConnection(const std::string &address)
{
    state_->callVoid("DropConnection", g_variant_new("(s)", address.c_str()));
}

void Simulator::removeGattObject(const std::string &path)
{
    state_->callVoid("RemoveGattObject", g_variant_new("(o)", path.c_str()));
}

void Simulator::failNext(const std::string &method, const std::string &errorName, const std::string &message,
                         const std::string &path)
{
    // The message carries the path second, unlike this method's parameter order. All four entries
    // are strings, so the type check would not catch a swap.
    state_->callVoid("FailNext", g_variant_new("(ssss)", method.c_str(), path.c_str(), errorName.c_str(),
                                               message.c_str()));
}

void Simulator::delayNext(const std::string &method, uint32_t ms, const std::string &path)
{
    state_->callVoid("DelayNext", g_variant_new("(ssu)", method.c_str(), path.c_str(), ms));
}

void Simulator::ignoreNext(const std::string &method, const std::string &path)
{
    state_->callVoid("IgnoreNext", g_variant_new("(ss)", method.c_str(), path.c_str()));
}

std::vector<SimCall> Simulator::calls()
{
    std::vector<SimCall> out;
    // If the call fails the list is empty, which callers cannot tell from a record without calls
    // except by the recorded test failure.
    g_autoptr(GVariant) r = state_->call("GetCalls", nullptr, G_VARIANT_TYPE("(a(ssssd))"));
    if (!r)
        return out;
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(r, "(a(ssssd))", &iter);
    const gchar *method, *interface, *path, *sender;
    double time;
    // The "&s" strings point into `r`; building the SimCall copies them, so the list outlives the
    // reply.
    while (g_variant_iter_next(iter, "(&s&s&s&sd)", &method, &interface, &path, &sender, &time))
        out.push_back({method, interface, path, sender, time});
    return out;
}

uint32_t Simulator::callCount(const std::string &method, const std::string &path)
{
    uint32_t n = 0;
    // Fetches the whole record each time. The interface is not compared: "Get" counts calls of
    // that name on every interface.
    for (const auto &c : calls())
        if (c.method == method && (path.empty() || c.path == path))
            n++;
    return n;
}

void Simulator::clearCalls()
{
    state_->callVoid("ClearCalls", nullptr);
}

/* Reads the record again each time the simulator tells of a new call of
 * `method`.  The subscription comes first, so a call recorded after the
 * read is always told. */
bool Simulator::waitForCalls(const std::string &method, uint32_t count, std::chrono::milliseconds deadline,
                             const std::string &path)
{
    gint64 end = deadline_of(deadline);
    GDBusConnection *connection = PrivateBus::instance().connection();
    PrivateContext context;
    unsigned told = 0;
    // The method name is the filter on the signal's first argument, so calls of other methods do
    // not wake the wait. `told` counts signals only; the real count always comes from the record.
    vantle_glib::Subscription subscription(
        connection, g_dbus_connection_signal_subscribe(
                        connection, nullptr, kControlInterface, "CallRecorded", kControlPath, method.c_str(),
                        G_DBUS_SIGNAL_FLAGS_NONE,
                        [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                           GVariant *, gpointer data) { ++*static_cast<unsigned *>(data); },
                        &told, nullptr));
    bool reached = false;
    while (!(reached = callCount(method, path) >= count)) {
        // A signal that arrives during the read stays queued on `context` and raises `told` only
        // in the iteration below, so it is not missed. For a count of 2: the read gives 1,
        // `before` is 0, the signal makes `told` 1, and the next read gives 2.
        unsigned before = told;
        if (!context.iterateUntil([&] { return told != before; }, end))
            break;
    }
    return reached;
}

std::string Simulator::devicePath(const std::string &address)
{
    /* Scenarios take an address in any case and the simulator writes it in
     * capitals, as BlueZ does. */
    g_autofree gchar *upper = g_ascii_strup(address.c_str(), -1);
    return bluez::devicePath(upper);
}

/* ----------------------------------------------------------- LogCapture */

namespace {

/* "[2024-05-01 10:00:00.123]" at `pos`. */
bool is_stamp(const std::string &s, size_t pos)
{
    // In the pattern `d` stands for any digit and every other character for itself. It is 25
    // characters long without the terminator, the length normalise() skips.
    static const char pattern[] = "[dddd-dd-dd dd:dd:dd.ddd]";
    if (pos + sizeof(pattern) - 1 > s.size())
        return false;
    for (size_t i = 0; i + 1 < sizeof(pattern); i++) {
        char p = pattern[i], c = s[pos + i];
        if (p == 'd' ? !g_ascii_isdigit(c) : p != c)
            return false;
    }
    return true;
}

std::string normalise(const std::string &line)
{
    // Tries each bracket in turn and replaces only the first real stamp, so "[2024-05-01
    // 10:00:00.123] [x" becomes "[T] [x". A line without a stamp comes back unchanged.
    for (size_t pos = line.find('['); pos != std::string::npos; pos = line.find('[', pos + 1))
        if (is_stamp(line, pos))
            return line.substr(0, pos) + "[T]" + line.substr(pos + 25);
    return line;
}

/* A normalised line as "INFO: text" or "ERROR: text". */
std::string message_of(const std::string &line)
{
    size_t info = line.find("] [INFO ]: ");
    size_t error = line.find("] [ERROR]: ");
    // The earlier marker is the line's own level; a later one is part of the message and is kept.
    // Both markers are 11 characters long, so "[T] [a.cpp::f(1)] [INFO ]: up" gives "INFO: up". A
    // line with neither is returned whole.
    if (info != std::string::npos && (error == std::string::npos || info < error))
        return "INFO: " + line.substr(info + 11);
    if (error != std::string::npos)
        return "ERROR: " + line.substr(error + 11);
    return line;
}

/* "[T] [file::function(line)] [LEVEL]: text", after an error's "---- ---- ". */
LogRow row_of(const std::string &line)
{
    const size_t open = line.find("] [");
    const size_t sep = open == std::string::npos ? open : line.find("::", open);
    const size_t paren = sep == std::string::npos ? sep : line.find('(', sep);
    const size_t level = paren == std::string::npos ? paren : line.find(")] [", paren);
    const size_t colon = level == std::string::npos ? level : line.find("]: ", level);
    if (colon == std::string::npos)
        return LogRow{"", "", "", line};
    std::string name = line.substr(level + 4, colon - level - 4);
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return LogRow{line.substr(open + 3, sep - open - 3), line.substr(sep + 2, paren - sep - 2), name,
                  line.substr(colon + 3)};
}

} // namespace

void PrintTo(const LogRow &row, std::ostream *out)
{
    *out << "{" << row.file << ", " << row.function << ", " << row.level << ", \"" << row.text << "\"}";
}

struct LogCapture::State {
    FILE *stream = nullptr;   /* owned: kestlog_fd while the capture lives */
    FILE *previous = nullptr; /* the stream before this capture */

    /* lock guards text: the library writes from its threads, the test
     * reads from its own.  lineEnded is notified for each newline written. */
    std::mutex lock;
    std::condition_variable lineEnded;
    std::string text; /* every byte written since the last clear() */

    // Called by stdio on whichever thread writes to the stream, so `text` is touched only under
    // the lock.
    static ssize_t write(void *cookie, const char *buffer, size_t size)
    {
        auto *self = static_cast<State *>(cookie);
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->text.append(buffer, size);
        }
        /* One wake-up is enough however many lines ended: each waiter reads
         * every finished line it has not seen. */
        if (std::find(buffer, buffer + size, '\n') != buffer + size)
            self->lineEnded.notify_all();
        // Reports everything as taken; a smaller number would count as a write error in stdio.
        return static_cast<ssize_t>(size);
    }

    /* The finished lines of text from byte `from` on, normalised; `from`
     * moves past them.  Text after the last newline is a line still being
     * written, left for a later read.  lock held. */
    std::vector<std::string> lines_locked(size_t &from) const
    {
        std::vector<std::string> out;
        if (from > text.size()) /* cleared meanwhile */
            from = 0;
        // Leaves `from` just after the last newline. For "a\nb\nc" from 0 it yields "a" and "b"
        // and sets `from` to 4, so "c" is returned only once its newline has come.
        for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
            out.push_back(normalise(text.substr(from, end - from)));
        return out;
    }

    /* Waits until `count` messages for which `match` holds have been
     * written, looking at each finished line once. */
    bool waitCounting(const std::function<bool(const std::string &)> &match, size_t count,
                      std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> guard(lock);
        // Both live across wake-ups, so no line is counted twice. Starting at 0 means that lines
        // written before the call, since the last clear(), count too.
        size_t from = 0, seen = 0;
        return lineEnded.wait_for(guard, deadline, [&] {
            // `match` runs with the lock held, so it must not call back into the LogCapture: the
            // mutex is not recursive and the thread would block itself.
            for (const auto &line : lines_locked(from))
                seen += match(message_of(line));
            return seen >= count;
        });
    }
};

LogCapture::LogCapture() : state_(std::make_unique<State>())
{
    // Only writing is provided. With no close function, fclose leaves the cookie alone, and the
    // State stays owned by `state_`.
    const cookie_io_functions_t io = {nullptr, State::write, nullptr, nullptr};
    state_->stream = fopencookie(state_.get(), "w", io);
    if (!state_->stream)
        harness_abort("cannot open the log capture stream", nullptr);
    /* The library never flushes: every write must reach the capture at once. */
    setvbuf(state_->stream, nullptr, _IONBF, 0);
    // Swapped in only once the stream is ready. Captures may nest if they end in reverse order, as
    // each puts back the stream it found.
    state_->previous = kestlog_fd;
    kestlog_fd = state_->stream;
}

LogCapture::~LogCapture()
{
    // The old stream is put back before the close, so later log calls do not pick up a closed one.
    // The State outlives the fclose, because members are destroyed after this body.
    kestlog_fd = state_->previous;
    fclose(state_->stream);
}

std::string LogCapture::raw() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->text;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->text.clear();
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    // Starts from the beginning at each call, so reading does not consume lines and repeated calls
    // return them again.
    size_t from = 0;
    return state_->lines_locked(from);
}

std::vector<LogRow> LogCapture::rows() const
{
    std::vector<LogRow> out;
    for (const auto &line : lines())
        out.push_back(row_of(line));
    return out;
}

std::vector<std::string> LogCapture::messages() const
{
    std::vector<std::string> out;
    for (const auto &line : lines())
        out.push_back(message_of(line));
    return out;
}

bool LogCapture::waitForMessage(const std::string &message, std::chrono::milliseconds deadline) const
{
    return waitForMessages(message, 1, deadline);
}

bool LogCapture::waitForMessages(const std::string &message, size_t count,
                                 std::chrono::milliseconds deadline) const
{
    return state_->waitCounting([&](const std::string &m) { return m == message; }, count, deadline);
}

bool LogCapture::waitForMessageWith(const std::function<bool(const std::string &message)> &match,
                                    std::chrono::milliseconds deadline) const
{
    return state_->waitCounting(match, 1, deadline);
}

/* -------------------------------------------------------------- SimTest */

SimTest::SimTest()
{
    PrivateBus::instance();
}

void SimTest::TearDown()
{
    // Stops the simulator while `log_` is still capturing and the test can still record the
    // failures that stopping may find.
    sim_.reset();
}

Simulator &SimTest::startSim(const std::string &scenario)
{
    // The old simulator must be gone before the new one is built. Assigning directly would
    // construct the new one first, and its wait for the bus name would be met by the old owner.
    sim_.reset();
    sim_ = std::make_unique<Simulator>(scenario);
    return *sim_;
}

Simulator &SimTest::sim()
{
    // A reference has to be returned and there is no simulator to refer to, so the process ends
    // here with a message instead of on a null dereference.
    if (!sim_) {
        fprintf(stderr, "harness: sim() called before startSim()\n");
        std::abort();
    }
    return *sim_;
}

} // namespace vantle_test
