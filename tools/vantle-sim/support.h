// SPDX-License-Identifier: MIT
/* Small pieces the simulator's objects share: a GLib timer,
 * and the variants BlueZ's properties are made of. */
#ifndef VANTLE_SIM_SUPPORT_H
#define VANTLE_SIM_SUPPORT_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "glib_bytes.h"
#include "glib_handles.h"
#include "scenario.h"

namespace vantle_sim {

using vantle_glib::Owned;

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
    bool active() const { return bool(source_); }

private:
    void start(double seconds, std::function<void()> fn, bool repeat);
    static gboolean fire(gpointer self);
    vantle_glib::SourceId source_;
    bool repeat_ = false;
    std::function<void()> fn_;
};

using vantle_glib::bytes_variant;
using vantle_glib::variant_bytes;
/* A floating array of the texts: `type` "as" (strings) or "ao" (object
 * paths). */
GVariant *list_variant(const char *type, const std::vector<std::string> &list);

/* Stores a property of a skeleton made by presence_skeleton_new(); a
 * failure (a bug of the simulator) is logged. */
void store(GDBusInterfaceSkeleton *iface, const char *name, GVariant *value);

/* BlueZ's answer to a method it does not serve. */
gboolean return_not_supported(GDBusMethodInvocation *invocation);

} // namespace vantle_sim

#endif
