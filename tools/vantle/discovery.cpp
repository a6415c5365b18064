// SPDX-License-Identifier: MIT
/* One discovery through the entry points, as the scan and connect commands
 * run it.
 *
 * vantle_start_discovery() blocks the main thread for up to 30 seconds and
 * calls the device-found callback on it.  Everything that ends a discovery
 * early (the --seconds limit, Ctrl-C, the wanted device being found) is
 * handled on the tool's event thread, which calls vantle_stop_discovery()
 * from there: a plain thread, never a signal handler.
 *
 * A stop only ends a discovery whose loop is already running; one sent
 * before would be lost and the discovery would run its full 30 seconds.  So
 * an idle source is put on GLib's global default context before the
 * discovery starts: the discovery loop dispatches it as soon as it runs, and
 * it tells the event thread, which sends any stop that is waiting.  After
 * vantle_start_discovery() returns, a synchronous fence on the event thread
 * makes sure no stop is sent any more, so no stop can overlap a later call
 * such as vantle_connect() or vantle_close_adapter(). */
#include <cmath>

#include "cli.h"
#include "vantle/bluez_names.h"

namespace vantle_cli {

namespace {

constexpr int kLibraryDiscoverySeconds = 30;
constexpr unsigned kStatusRedrawMs = 100;

struct DiscoveryState {
    DiscoveryState(EventThread &e, const DiscoveryRequest &r) : events(e), request(r) {}

    EventThread &events;
    const DiscoveryRequest request;
    gint64 startUs = 0;
    int limitSeconds = kLibraryDiscoverySeconds;

    /* Touched only on the event thread (and read by the main thread after
     * the fence in run_discovery). */
    bool loopRunning = false;
    bool stopWanted = false;
    bool stopSent = false;
    bool finished = false;
    bool interrupted = false;
    AttachedSource limitTimer;
    AttachedSource statusTimer;
    Owned<GDBusConnection> bus;            /* for stopOnDevice */
    vantle_glib::Subscription deviceAdded; /* of stopOnDevice */

    /* found_lock guards `devices` and `shown`: appended on the discovering
     * thread, read by the event thread for the live line. */
    std::mutex found_lock;
    std::vector<__vantle_device> devices;
    size_t shown = 0; /* devices printed */
};

using StatePtr = std::shared_ptr<DiscoveryState>;

/* Event thread. */
void try_stop(DiscoveryState &state)
{
    if (!state.stopWanted || !state.loopRunning || state.finished || state.stopSent)
        return;
    state.stopSent = true;
    vantle_stop_discovery();
}

/* Any thread. */
void request_stop(const StatePtr &state)
{
    state->events.invoke([state] {
        state->stopWanted = true;
        try_stop(*state);
    });
}

std::string status_text(DiscoveryState &state, size_t found)
{
    const double elapsed = (g_get_monotonic_time() - state.startUs) / 1e6;
    const double left = std::max(0.0, state.limitSeconds - elapsed);
    g_autofree gchar *text = g_strdup_printf("%s... %.1f s elapsed, %.1f s left, %zu found",
                                             state.request.status.c_str(), elapsed, left, found);
    return text;
}

/* Redraws the live line; found_lock is held over the drawing, so a device
 * line and its count cannot pass each other (lock order: found_lock, then
 * output_lock). */
void draw_status(DiscoveryState &state)
{
    std::lock_guard<std::mutex> guard(state.found_lock);
    Output::setStatus(status_text(state, state.shown));
}

/* The device-found callback: the discovering thread, inside
 * vantle_start_discovery().  The record is a temporary: it is copied. */
void on_device_found(__vantle_device *device, void *userData)
{
    const StatePtr &state = *static_cast<StatePtr *>(userData);
    const std::string line = state->request.line ? state->request.line(*device) : std::string();
    {
        std::lock_guard<std::mutex> guard(state->found_lock);
        state->devices.push_back(*device);
        /* The live line drawn under the device counts it already. */
        if (!line.empty()) {
            state->shown++;
            Output::line(line, Output::live() ? status_text(*state, state->shown) : std::string());
        }
    }
    if (state->request.wanted && state->request.wanted(*device))
        request_stop(state);
}

/* On GLib's global default context: the first thing the discovery loop
 * dispatches. */
gboolean on_loop_running(gpointer data)
{
    StatePtr state = *static_cast<StatePtr *>(data);
    state->events.invoke([state] {
        state->loopRunning = true;
        try_stop(*state);
    });
    return G_SOURCE_REMOVE;
}

void free_state_ref(gpointer data)
{
    delete static_cast<StatePtr *>(data);
}

/* Event thread: BlueZ announced an object; the one of stopOnDevice ends
 * the discovery. */
void on_interfaces_added(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                         GVariant *parameters, gpointer data)
{
    auto *state = static_cast<DiscoveryState *>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})")))
        return;
    const char *object = nullptr;
    g_autoptr(GVariant) interfaces = nullptr;
    g_variant_get(parameters, "(&o@a{sa{sv}})", &object, &interfaces);
    g_autoptr(GVariant) device = g_variant_lookup_value(interfaces, bluez::kDeviceInterface, nullptr);
    /* A named one is the library's to report: a stop now could end the
     * discovery before the library has registered it. */
    if (!device || state->request.stopOnDevice != object || g_variant_lookup(device, "Name", "&s", nullptr))
        return;
    state->stopWanted = true;
    try_stop(*state);
}

/* Event thread: the timers and the Ctrl-C handler of this discovery. */
void arm(const StatePtr &state)
{
    if (!state->request.stopOnDevice.empty()) {
        state->bus.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
        if (state->bus)
            state->deviceAdded =
                subscribe_signal(state->bus.get(), bluez::kBusName, bluez::kObjectManagerInterface,
                                 "InterfacesAdded", nullptr, nullptr, on_interfaces_added, state.get());
    }
    state->stopWanted = state->request.stopAtOnce;
    state->events.onInterrupt([state] {
        state->interrupted = true;
        state->stopWanted = true;
        try_stop(*state);
    });
    if (state->request.seconds < kLibraryDiscoverySeconds) {
        state->limitTimer = state->events.addTimeout(state->request.seconds * 1000, [state] {
            state->stopWanted = true;
            try_stop(*state);
            return false;
        });
    }
    if (Output::live()) {
        state->statusTimer = state->events.addTimeout(kStatusRedrawMs, [state] {
            draw_status(*state);
            return true;
        });
    }
}

/* Event thread: after this no stop is sent any more. */
void disarm(DiscoveryState &state)
{
    state.finished = true;
    state.events.onInterrupt({});
    state.limitTimer.reset();
    state.statusTimer.reset();
    state.deviceAdded.reset();
    state.bus.reset();
}

} // namespace

DiscoveryResult run_discovery(EventThread &events, const DiscoveryRequest &request)
{
    auto state = std::make_shared<DiscoveryState>(events, request);
    state->limitSeconds = std::min(request.seconds, kLibraryDiscoverySeconds);
    state->startUs = g_get_monotonic_time();
    events.invokeSync([&state] { arm(state); });
    if (Output::live())
        draw_status(*state);

    AttachedSource running(g_idle_source_new());
    g_source_set_callback(running.get(), on_loop_running, new StatePtr(state), free_state_ref);
    g_source_attach(running.get(), nullptr);

    /* The callback's user data: a reference to the state, valid for the whole
     * call. */
    StatePtr callbackRef = state;
    DiscoveryResult result;
    result.started = vantle_start_discovery(on_device_found, &callbackRef);
    running.reset();
    events.invokeSync([&state] { disarm(*state); });
    Output::clearStatus();

    result.seconds = (g_get_monotonic_time() - state->startUs) / 1e6;
    result.interrupted = state->interrupted;
    std::lock_guard<std::mutex> guard(state->found_lock);
    result.devices = state->devices;
    return result;
}

} // namespace vantle_cli
