/* The library's loops.  Internal to libvantle; not installed. */
#ifndef VANTLE_LOOP_H
#define VANTLE_LOOP_H

#include <glib.h>

/* Iterates the loop's context on the calling thread until the loop is
 * quit, owning the context meanwhile as g_main_loop_run() does.  Unlike
 * g_main_loop_run(), it keeps a quit that came before the first iteration:
 * create the loop running (g_main_loop_new(context, TRUE)) and only a quit
 * ends it.  When another thread owns the context, this thread waits and
 * that thread dispatches; a quit still ends the wait. */
void run_until_quit(GMainLoop *loop);

/* Marks the calling thread as a connection's event thread for the rest of
 * its life; running_on_event_thread() then answers true on it.  A call made
 * there must never wait for another call of the adapter, which may be the
 * one joining this very thread. */
void mark_as_event_thread();
bool running_on_event_thread();

#endif /* VANTLE_LOOP_H */
