// SPDX-License-Identifier: MIT
#include "support.h"

#include "presence.h"
#include "vantle/bluez_names.h"

namespace vantle_sim {

// Runs callbacks from GLib time-outs and builds the variants and replies that the simulator's
// objects hand to GDBus. A timer owns at most one source: starting it replaces the previous one,
// and firing works on a copy of the callback, because that callback may restart or delete the
// timer.
void Timer::start(double seconds, std::function<void()> fn, bool repeat)
{
    cancel();
    fn_ = std::move(fn);
    repeat_ = repeat;
    // Rounds to the nearest millisecond: 0.0296 s gives 29.6 + 0.5, cut to 30.
    guint ms = static_cast<guint>(seconds * 1000 + 0.5);
    source_ = vantle_glib::SourceId(g_timeout_add(ms, fire, this));
}

void Timer::cancel()
{
    source_.reset();
}

gboolean Timer::fire(gpointer data)
{
    auto *self = static_cast<Timer *>(data);
    std::function<void()> fn = self->fn_;
    if (!self->repeat_) {
        // Gives up the id before the callback, since the return value removes this source and
        // source_ may hold a new one by then.
        self->source_.release();
        fn(); /* may delete the timer */
        return G_SOURCE_REMOVE;
    }
    fn(); /* may cancel or restart the timer, which destroys this source */
    return G_SOURCE_CONTINUE;
}

GVariant *list_variant(const char *type, const std::vector<std::string> &list)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE(type));
    const char *element = type + 1; /* "s" or "o" */
    for (const auto &s : list)
        g_variant_builder_add(&b, element, s.c_str());
    return g_variant_builder_end(&b);
}

void store(GDBusInterfaceSkeleton *iface, const char *name, GVariant *value)
{
    g_autoptr(GError) error = nullptr;
    if (!presence_set(iface, name, value, &error))
        g_warning("vantle-sim: %s", error->message);
}

gboolean return_not_supported(GDBusMethodInvocation *invocation)
{
    g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorNotSupported,
                                               "Operation is not supported");
    return TRUE;
}

} // namespace vantle_sim
