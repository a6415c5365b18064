#include "vantle/loop.h"

void run_until_quit(GMainLoop *loop)
{
    GMainContext *context = g_main_loop_get_context(loop);
    const gboolean owner = g_main_context_acquire(context);
    while (g_main_loop_is_running(loop))
        g_main_context_iteration(context, TRUE);
    if (owner)
        g_main_context_release(context);
}

namespace {

thread_local bool event_thread = false;

} // namespace

void mark_as_event_thread()
{
    event_thread = true;
}

bool running_on_event_thread()
{
    return event_thread;
}
