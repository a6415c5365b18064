// SPDX-License-Identifier: MIT
#include "vantle/loop.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

/* Orders quit_loop's quit against run_until_quit's look at the loop, so a
 * quit between that look and the wait is not lost; loop_quit tells the
 * waiters.  A leaf lock: nothing is called under it but GLib's quit. */
std::mutex quit_lock;
std::condition_variable loop_quit;

/* A host loop that ends hands the context back without a quit of ours, so
 * a waiter looks again at this pace to take the context over. */
const std::chrono::milliseconds OWNER_RETRY(50);

thread_local bool event_thread = false;

/* An idle queued behind what the default context holds; the owner's
 * dispatch of it tells the waiter that everything before it ran.  Shared by
 * the waiter and the source, which may outlive a wait that gave up. */
struct Marker {
    std::mutex lock;
    std::condition_variable passed_cv;
    bool passed = false; /* guarded by lock */
};

gboolean marker_passed(gpointer data)
{
    Marker &marker = **static_cast<std::shared_ptr<Marker> *>(data);
    {
        std::lock_guard<std::mutex> guard(marker.lock);
        marker.passed = true;
    }
    marker.passed_cv.notify_all();
    return G_SOURCE_REMOVE;
}

void release_marker(gpointer data)
{
    delete static_cast<std::shared_ptr<Marker> *>(data);
}

/* Waits until another thread owning `context` has dispatched what it
 * holds now, or until `deadline` (monotonic microseconds). */
bool wait_for_owner(GMainContext *context, gint64 deadline)
{
    auto marker = std::make_shared<Marker>();
    GSource *source = g_idle_source_new();
    /* The priority GDBus gives the idles that deliver signals: sources of
     * one priority run in the order they were attached. */
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, marker_passed, new std::shared_ptr<Marker>(marker), release_marker);
    g_source_attach(source, context);
    bool passed;
    {
        std::unique_lock<std::mutex> lock(marker->lock);
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::microseconds(MAX(deadline - g_get_monotonic_time(), 0));
        passed = marker->passed_cv.wait_until(lock, until, [&] { return marker->passed; });
    }
    g_source_destroy(source);
    g_source_unref(source);
    return passed;
}

} // namespace

bool dispatch_pending(gint64 deadline)
{
    GMainContext *context = g_main_context_default();
    if (g_main_context_acquire(context)) {
        g_main_context_iteration(context, FALSE);
        g_main_context_release(context);
        return true;
    }
    return wait_for_owner(context, deadline);
}

void dispatch_queued()
{
    GMainContext *context = g_main_context_default();
    if (g_main_depth() > 0 || !g_main_context_acquire(context))
        return;
    /* Sources of one priority run in the order they were attached: once
     * the marker has run, so has everything queued before it. */
    bool passed = false;
    GSource *marker = g_idle_source_new();
    g_source_set_priority(marker, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        marker,
        [](gpointer data) {
            *static_cast<bool *>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &passed, nullptr);
    g_source_attach(marker, context);
    while (!passed)
        g_main_context_iteration(context, FALSE);
    g_source_unref(marker);
    g_main_context_release(context);
}

guint add_loop_timeout(GMainLoop *loop, guint seconds, GSourceFunc func)
{
    GSource *source = g_timeout_source_new_seconds(seconds);
    g_source_set_callback(source, func, g_main_loop_ref(loop),
                          reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    const guint id = g_source_attach(source, g_main_loop_get_context(loop));
    g_source_unref(source);
    return id;
}

void quit_loop(GMainLoop *loop)
{
    {
        std::lock_guard<std::mutex> guard(quit_lock);
        g_main_loop_quit(loop);
    }
    loop_quit.notify_all();
}

void run_until_quit(GMainLoop *loop)
{
    GMainContext *context = g_main_loop_get_context(loop);
    /* Once owned, the context is kept until the loop ends, as
     * g_main_loop_run() keeps it: the loop's handlers run on this thread. */
    bool owner = false;
    while (g_main_loop_is_running(loop)) {
        if (owner || (owner = g_main_context_acquire(context))) {
            g_main_context_iteration(context, TRUE);
            continue;
        }
        std::unique_lock<std::mutex> lock(quit_lock);
        loop_quit.wait_for(lock, OWNER_RETRY, [loop] { return !g_main_loop_is_running(loop); });
    }
    if (owner)
        g_main_context_release(context);
}

void mark_as_event_thread()
{
    event_thread = true;
}

bool running_on_event_thread()
{
    return event_thread;
}
