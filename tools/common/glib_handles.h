// SPDX-License-Identifier: MIT
/* Owning handles for what the programs around the library hold of GLib: the
 * simulator, the command-line host, the tests, bench and e2e share them (the
 * library itself keeps raw pointers in its fixed class layout).
 *
 * A local that ends with its scope is g_autoptr / g_autofree; these are for
 * what outlives a scope: members, return values, containers.  Every handle
 * is move-only and releases what it holds exactly once:
 *
 *   Owned<GDBusConnection> bus(g_bus_get_sync(...));   // g_object_unref
 *   Owned<GVariant> reply(g_dbus_connection_call_sync(...));
 *   AttachedSource timer(g_timeout_source_new(100));   // destroyed and unref'd
 *   SourceId watch(g_unix_fd_add(fd, G_IO_IN, ready, this));
 *   SignalHandler h(proxy, g_signal_connect(proxy, "g-signal", ...));
 *   Subscription s(bus, g_dbus_connection_signal_subscribe(bus, ...));
 *   MessageFilter f(bus, g_dbus_connection_add_filter(bus, ...));
 *   OwnedName name(g_bus_own_name_on_connection(bus, ...));
 *
 * A source whose callback returns G_SOURCE_REMOVE is gone already: its
 * callback calls release() on its SourceId first. */
#ifndef VANTLE_GLIB_HANDLES_H
#define VANTLE_GLIB_HANDLES_H

#include <memory>
#include <utility>

#include <gio/gio.h>

namespace vantle_glib {

/* ---- references --------------------------------------------------------- */
/* The release of each type a handle may own.  Any pointer type not named
 * here must be a GObject: a boxed type of another library (JsonNode, ...)
 * gets its own overload beside these, or stays a g_autoptr local. */
struct Unref {
    void operator()(GVariant *value) const { g_variant_unref(value); }
    void operator()(GVariantIter *iter) const { g_variant_iter_free(iter); }
    void operator()(GVariantType *type) const { g_variant_type_free(type); }
    void operator()(GBytes *bytes) const { g_bytes_unref(bytes); }
    void operator()(GMainContext *context) const { g_main_context_unref(context); }
    void operator()(GMainLoop *loop) const { g_main_loop_unref(loop); }
    void operator()(GSource *source) const { g_source_unref(source); }
    void operator()(GError *error) const { g_error_free(error); }
    void operator()(gchar *text) const { g_free(text); }
    void operator()(gchar **strv) const { g_strfreev(strv); }
    void operator()(GHashTable *table) const { g_hash_table_unref(table); }
    void operator()(GPtrArray *array) const { g_ptr_array_unref(array); }
    void operator()(GAsyncQueue *queue) const { g_async_queue_unref(queue); }
    void operator()(GKeyFile *file) const { g_key_file_unref(file); }
    void operator()(GOptionContext *context) const { g_option_context_free(context); }
    void operator()(GDBusNodeInfo *info) const { g_dbus_node_info_unref(info); }
    void operator()(GDBusInterfaceInfo *info) const { g_dbus_interface_info_unref(info); }
    template <typename T> void operator()(T *object) const { g_object_unref(object); }
};

/* One full reference (or an allocation) owned: Owned<GDBusConnection>,
 * Owned<GVariant>, Owned<gchar>, Owned<gchar *> (a string array), ... */
template <typename T> using Owned = std::unique_ptr<T, Unref>;

/* Holds a value that may be floating (what g_variant_new returns). */
inline Owned<GVariant> sink(GVariant *value)
{
    return Owned<GVariant>(g_variant_ref_sink(value));
}

/* A source attached to a main context, owned whole: the handle going away
 * (or reset) removes it from its context and drops the reference. */
struct DestroySource {
    void operator()(GSource *source) const
    {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using AttachedSource = std::unique_ptr<GSource, DestroySource>;

/* ---- registrations by id ------------------------------------------------ */
/* An id GLib handed out for a registration on `target`, undone by
 * Remove(target, id) when the handle is reset or destroyed.  The target is
 * not referenced: whoever owns the handle keeps the target alive at least as
 * long (declare the handle after the target's owner). */
template <typename Target, typename Id, void (*Remove)(Target *, Id)> class Registration {
public:
    Registration() = default;
    Registration(Target *target, Id id) : target_(target), id_(id) {}
    /* For the registrations that need no target (sources on the global
     * default context, bus names). */
    explicit Registration(Id id) : id_(id) {}
    ~Registration() { reset(); }
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;
    Registration(Registration &&other) noexcept : target_(other.target_), id_(std::exchange(other.id_, Id{}))
    {
    }
    Registration &operator=(Registration &&other) noexcept
    {
        if (this != &other) {
            reset();
            target_ = other.target_;
            id_ = std::exchange(other.id_, Id{});
        }
        return *this;
    }

    /* Undoes the registration now, if there is one. */
    void reset()
    {
        if (id_ != Id{})
            Remove(target_, std::exchange(id_, Id{}));
    }
    /* Forgets the id without undoing anything (GLib already has). */
    Id release() { return std::exchange(id_, Id{}); }
    Id get() const { return id_; }
    explicit operator bool() const { return id_ != Id{}; }

private:
    Target *target_ = nullptr;
    Id id_{};
};

namespace detail {
/* g_source_remove for any context (null: GLib's global default one). */
inline void remove_source(GMainContext *context, guint id)
{
    if (GSource *source = g_main_context_find_source_by_id(context, id))
        g_source_destroy(source);
    else
        g_critical("source %u is gone already", id);
}
inline void unown_name(void *, guint id)
{
    g_bus_unown_name(id);
}
inline void unwatch_name(void *, guint id)
{
    g_bus_unwatch_name(id);
}
} // namespace detail

/* A source by id: g_timeout_add, g_idle_add, g_unix_fd_add, ... on the
 * global default context (SourceId(id)), or on `context`
 * (SourceId(context, id)). */
using SourceId = Registration<GMainContext, guint, detail::remove_source>;
/* A handler connected with g_signal_connect* to a GObject instance. */
using SignalHandler = Registration<void, gulong, g_signal_handler_disconnect>;
/* A bus signal subscription: g_dbus_connection_signal_subscribe. */
using Subscription = Registration<GDBusConnection, guint, g_dbus_connection_signal_unsubscribe>;
/* A connection's message filter: g_dbus_connection_add_filter. */
using MessageFilter = Registration<GDBusConnection, guint, g_dbus_connection_remove_filter>;
/* A well-known name asked for with g_bus_own_name*, given up at the end. */
using OwnedName = Registration<void, guint, detail::unown_name>;
/* A watch of a bus name's owner: g_bus_watch_name*. */
using NameWatch = Registration<void, guint, detail::unwatch_name>;

} // namespace vantle_glib

#endif /* VANTLE_GLIB_HANDLES_H */
