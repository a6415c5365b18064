// SPDX-License-Identifier: MIT
/* The library's loops.  Internal to libvantle; not installed. */
#ifndef VANTLE_LOOP_H
#define VANTLE_LOOP_H

#include <glib.h>

/* Iterates the loop's context on the calling thread until the loop is
 * quit, owning the context meanwhile as g_main_loop_run() does.  Unlike
 * g_main_loop_run(), it keeps a quit that came before the first iteration:
 * create the loop running (g_main_loop_new(context, TRUE)) and only a quit
 * ends it.  When another thread owns the context (a host's own loop), that
 * thread dispatches and this one waits for quit_loop(); should that thread
 * let the context go, this one takes it over within 50 ms. */
void run_until_quit(GMainLoop *loop);

/* Quits a loop that run_until_quit() may be running: every quit of such a
 * loop goes through here, so a thread waiting while another owns the
 * context is told at once. */
void quit_loop(GMainLoop *loop);

/* Adds a time-out of `seconds` on the loop's context that calls `func`
 * with the loop as its data.  The source holds a reference to the loop of
 * its own, dropped when the source goes, so it never outlives the loop.
 * Returns the source's id. */
guint add_loop_timeout(GMainLoop *loop, guint seconds, GSourceFunc func);

/* Dispatches what is queued on the default context now.  A thread that
 * can own the context iterates it once; while another thread owns it (a
 * host's own loop), the call waits until that thread has dispatched it all,
 * or until `deadline` (g_get_monotonic_time() microseconds).  False when
 * the deadline came first. */
bool dispatch_pending(gint64 deadline);

/* Dispatches what is queued on the default context now, at default
 * priority and above (where GDBus queues the signals it delivers), on a
 * thread that may own the context and is not inside one of its dispatches;
 * what comes meanwhile waits for the next iteration.  Elsewhere it returns
 * at once: the thread that owns the context, or the dispatch around the
 * caller, goes on with them. */
void dispatch_queued();

/* Marks the calling thread as a connection's event thread for the rest of
 * its life; running_on_event_thread() then answers true on it.  A call made
 * there must never wait for another call of the adapter, which may be the
 * one joining this very thread. */
void mark_as_event_thread();
bool running_on_event_thread();

#endif /* VANTLE_LOOP_H */
