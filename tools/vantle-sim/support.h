/* Small pieces the simulator's objects share: owning handles, a GLib timer,
 * and the variants BlueZ's properties are made of. */
#ifndef VANTLE_SIM_SUPPORT_H
#define VANTLE_SIM_SUPPORT_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "scenario.h"

namespace vantle_sim {

struct GObjectUnref {
    void operator()(gpointer p) const
    {
        if (p)
            g_object_unref(p);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

/* One GLib time-out source, removed when the timer is restarted, cancelled
 * or destroyed.  The callback may destroy the timer's owner. */
class Timer {
public:
    Timer() = default;
    ~Timer() { cancel(); }
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;
    void once(double seconds, std::function<void()> fn) { start(seconds, std::move(fn), false); }
    void every(double seconds, std::function<void()> fn) { start(seconds, std::move(fn), true); }
    void cancel();
    bool active() const { return id_ != 0; }

private:
    void start(double seconds, std::function<void()> fn, bool repeat);
    static gboolean fire(gpointer self);
    guint id_ = 0;
    bool repeat_ = false;
    std::function<void()> fn_;
};

/* Floating references. */
GVariant *bytes_variant(const Bytes &bytes);
GVariant *strv_variant(const std::vector<std::string> &list);
GVariant *paths_variant(const std::vector<std::string> &list);
/* The bytes of an "ay" value, zeros included. */
Bytes variant_bytes(GVariant *value);

/* Stores a property of a skeleton made by presence_skeleton_new(); a
 * failure (a bug of the simulator) is logged. */
void store(GDBusInterfaceSkeleton *iface, const char *name, GVariant *value);

/* BlueZ's answer to a method it does not serve. */
gboolean return_not_supported(GDBusMethodInvocation *invocation);

} // namespace vantle_sim

#endif
