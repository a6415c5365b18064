// SPDX-License-Identifier: MIT
#include "presence.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "glib_handles.h"
#include "vantle/bluez_names.h"

namespace vantle_sim {

namespace {

using NameSet = std::set<std::string>;

/* The T the skeleton carries under `key`, made on first use and deleted
 * with the skeleton. */
template <typename T> T &carried(gpointer skeleton, const char *key)
{
    // The quark is the lookup key, so each `key` must be used with one T alone; the static_cast
    // would otherwise turn the stored pointer into the wrong type. Two skeletons never share a set
    // or map, because the data hangs on the instance.
    GQuark quark = g_quark_from_static_string(key);
    auto *held = static_cast<T *>(g_object_get_qdata(G_OBJECT(skeleton), quark));
    if (!held) {
        held = new T;
        // The destroy notify gives GObject ownership, so the returned reference is valid for as
        // long as the skeleton is and must not be kept past its last unref.
        g_object_set_qdata_full(G_OBJECT(skeleton), quark, held,
                                [](gpointer p) { delete static_cast<T *>(p); });
    }
    return *held;
}

/* The absent set is touched only on the main thread: GDBus dispatches
 * property reads and writes and the object manager's calls there. */
NameSet &absent_of(gpointer skeleton)
{
    // A name in this set hides the property from reads, while the value held by the generated code
    // stays as it is.
    return carried<NameSet>(skeleton, "vantle-sim-absent");
}

using ExactMap = std::map<std::string, vantle_glib::Owned<GVariant>>;

/* "ay" values kept exactly, by D-Bus name; main thread only, as above. */
ExactMap &exact_of(gpointer skeleton)
{
    return carried<ExactMap>(skeleton, "vantle-sim-exact");
}

/* The exact value stored for `name`, or NULL.  Full reference. */
GVariant *exact_value(gpointer skeleton, const char *name)
{
    const ExactMap &map = exact_of(skeleton);
    auto it = map.find(name);
    // The added reference lets the caller hold the value even if a later set replaces the map
    // entry. Callers have to release it or hand it on.
    return it == map.end() ? nullptr : g_variant_ref(it->second.get());
}

// Gives the generated class whose behaviour is being wrapped. It starts from the instance's real
// class, so the instance must be of a type made by derived_type() directly. With one more subclass
// below that, the parent would be the derived class itself and the overrides here would call
// themselves without end.
GDBusInterfaceSkeletonClass *parent_class_of(gpointer instance)
{
    return G_DBUS_INTERFACE_SKELETON_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(instance)));
}

GQuark info_quark()
{
    return g_quark_from_static_string("vantle-sim-extended-info");
}

/* The interface with the extra properties of the skeleton's type, or the
 * generated one; made once per type and kept for the process's life. */
GDBusInterfaceInfo *get_info(GDBusInterfaceSkeleton *skeleton)
{
    // Type qdata is not inherited, so the lookup uses the exact derived type. It finds nothing
    // when the type was made without extra properties, and the generated description then serves.
    auto *info = static_cast<GDBusInterfaceInfo *>(g_type_get_qdata(G_OBJECT_TYPE(skeleton), info_quark()));
    return info ? info : parent_class_of(skeleton)->get_info(skeleton);
}

/* A property of the extended interface that the generated code does not
 * know (and would assert on). */
bool is_extra(gpointer skeleton, const char *name)
{
    auto *s = G_DBUS_INTERFACE_SKELETON(skeleton);
    // The property must be missing from the generated description and present in the extended one.
    // A name unknown to both gives false and is left to the generated code's own path.
    return g_dbus_interface_info_lookup_property(parent_class_of(s)->get_info(s), name) == nullptr &&
           g_dbus_interface_info_lookup_property(get_info(s), name) != nullptr;
}

// Builds the description as a shallow copy: name, methods, signals and the generated property
// entries are shared with `generated`, which therefore has to live as long as the result. Just the
// property array and the added entries are new.
GDBusInterfaceInfo *extended_info(GDBusInterfaceInfo *generated, std::initializer_list<ExtraProperty> extra)
{
    guint count = 0;
    while (generated->properties && generated->properties[count])
        ++count;
    auto *info = g_new0(GDBusInterfaceInfo, 1);
    *info = *generated;
    // GIO treats a count of -1 as static data and skips ref and unref, so the shared pointers in
    // this copy are never freed through it.
    info->ref_count = -1;
    // With 3 generated and 2 extra properties this allocates 6 slots; the last one stays zero and
    // ends the array, as GIO expects.
    info->properties = g_new0(GDBusPropertyInfo *, count + extra.size() + 1);
    for (guint i = 0; i < count; ++i)
        info->properties[i] = generated->properties[i];
    for (const auto &e : extra) {
        auto *p = g_new0(GDBusPropertyInfo, 1);
        p->ref_count = -1;
        p->name = g_strdup(e.name);
        p->signature = g_strdup(e.signature);
        // Extras are readable only, so a bus client cannot write them. The simulator still can,
        // since presence_set() calls set_property() directly.
        p->flags = G_DBUS_PROPERTY_INFO_FLAGS_READABLE;
        info->properties[count++] = p;
    }
    return info;
}

GDBusInterfaceVTable *parent_vtable(GDBusInterfaceSkeleton *skeleton)
{
    return parent_class_of(skeleton)->get_vtable(skeleton);
}

// Answers for the whole interface in two passes: first the generated properties, minus the absent
// ones and with exact values swapped in, then the extras that have a value.
GVariant *get_properties(GDBusInterfaceSkeleton *skeleton)
{
    // `name` in the loop below is borrowed from this variant, so it has to stay alive until the
    // loop is done.
    g_autoptr(GVariant) all = g_variant_ref_sink(parent_class_of(skeleton)->get_properties(skeleton));
    const NameSet &absent = absent_of(skeleton);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    GVariantIter iter;
    const gchar *name;
    GVariant *value;
    g_variant_iter_init(&iter, all);
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        g_autoptr(GVariant) exact = exact_value(skeleton, name);
        if (!absent.count(name))
            g_variant_builder_add(&builder, "{sv}", name, exact ? exact : value);
        // g_variant_iter_next hands out a new reference to `value` on each round, and it is due
        // back even when the property was skipped.
        g_variant_unref(value);
    }
    // An extra without a stored value yields NULL here and is left out. That is how extras start
    // out absent without being named in the absent set. For a type without extras, is_extra() is
    // false for each entry and the pass adds nothing.
    for (GDBusPropertyInfo **p = get_info(skeleton)->properties; p && *p; ++p) {
        g_autoptr(GVariant) extra =
            is_extra(skeleton, (*p)->name) ? exact_value(skeleton, (*p)->name) : nullptr;
        if (extra && !absent.count((*p)->name))
            g_variant_builder_add(&builder, "{sv}", (*p)->name, extra);
    }
    return g_variant_builder_end(&builder);
}

// Method calls need no change, so they go straight to the generated handler. `user_data` is the
// skeleton, which is what the generated handler expects too.
void method_call(GDBusConnection *connection, const gchar *sender, const gchar *object_path,
                 const gchar *interface_name, const gchar *method_name, GVariant *parameters,
                 GDBusMethodInvocation *invocation, gpointer user_data)
{
    parent_vtable(G_DBUS_INTERFACE_SKELETON(user_data))
        ->method_call(connection, sender, object_path, interface_name, method_name, parameters, invocation,
                      user_data);
}

GVariant *get_property(GDBusConnection *connection, const gchar *sender, const gchar *object_path,
                       const gchar *interface_name, const gchar *property_name, GError **error,
                       gpointer user_data)
{
    // This test comes first because the generated code still holds a default for an absent
    // property and would answer with it.
    if (absent_of(user_data).count(property_name)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property '%s'", property_name);
        return nullptr;
    }
    if (GVariant *exact = exact_value(user_data, property_name))
        return exact;
    // Reached by an extra that has no stored value yet. It must stop here, as the generated getter
    // does not know the name. GDBus requires an error to be set whenever NULL is returned.
    if (is_extra(user_data, property_name)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property '%s'", property_name);
        return nullptr;
    }
    return parent_vtable(G_DBUS_INTERFACE_SKELETON(user_data))
        ->get_property(connection, sender, object_path, interface_name, property_name, error, user_data);
}

/* The generated code announces only its own properties. */
void announce_extra(GDBusInterfaceSkeleton *skeleton, const char *name, GVariant *value)
{
    const char *path = g_dbus_interface_skeleton_get_object_path(skeleton);
    // A skeleton that is not exported has no object path and so nobody to tell; the new value is
    // simply there when it is exported later.
    if (!path)
        return;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", name, value);
    // The builder pointer fills the a{sv} and is used up by this call; the null pointer stands for
    // an empty list of invalidated names. Sinking the body lets one variant serve several
    // connections, since each emit would otherwise consume the floating reference.
    GVariant *body =
        g_variant_ref_sink(g_variant_new("(sa{sv}as)", get_info(skeleton)->name, &changed, nullptr));
    GList *connections = g_dbus_interface_skeleton_get_connections(skeleton);
    for (GList *c = connections; c; c = c->next)
        g_dbus_connection_emit_signal(G_DBUS_CONNECTION(c->data), nullptr, path, bluez::kPropertiesInterface,
                                      "PropertiesChanged", body, nullptr);
    // The connection list comes with its own references, so both the list and its elements are
    // released.
    g_list_free_full(connections, g_object_unref);
    g_variant_unref(body);
}

// The one path for writes with an announcement, used by GDBus and by presence_set(). Extras are
// stored and announced here; other properties go on to the generated setter, which notifies in its
// own way.
gboolean set_property(GDBusConnection *connection, const gchar *sender, const gchar *object_path,
                      const gchar *interface_name, const gchar *property_name, GVariant *value,
                      GError **error, gpointer user_data)
{
    // Being set is what makes a property present, so the name leaves the absent set before
    // anything is announced. Erasing a name that is not there does nothing.
    absent_of(user_data).erase(property_name);
    if (is_extra(user_data, property_name)) {
        exact_of(user_data)[property_name].reset(g_variant_ref(value));
        announce_extra(G_DBUS_INTERFACE_SKELETON(user_data), property_name, value);
        return TRUE;
    }
    // A byte array is stored twice: exactly, for reads through this code, and in the generated
    // property, whose setter drives the change notification.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING))
        exact_of(user_data)[property_name].reset(g_variant_ref(value));
    return parent_vtable(G_DBUS_INTERFACE_SKELETON(user_data))
        ->set_property(connection, sender, object_path, interface_name, property_name, value, error,
                       user_data);
}

// Shared by the derived types; it holds no per-type state, because the handlers find the right
// parent through `user_data`.
GDBusInterfaceVTable vtable = {method_call, get_property, set_property, {nullptr}};

GDBusInterfaceVTable *get_vtable(GDBusInterfaceSkeleton *)
{
    return &vtable;
}

// Runs once for each derived class, after GObject has copied the parent's class structure into it.
// Whatever is not replaced here, such as flushing, keeps the generated behaviour.
void class_init(gpointer klass, gpointer)
{
    auto *k = G_DBUS_INTERFACE_SKELETON_CLASS(klass);
    k->get_properties = get_properties;
    k->get_vtable = get_vtable;
    k->get_info = get_info;
}

// Registers one subclass per generated type and returns the same one on later calls. GObject
// refuses a second registration under the same name, so the map is needed for correctness and not
// just speed.
GType derived_type(GType parent, std::initializer_list<ExtraProperty> extra)
{
    static std::mutex lock; /* guards `types` */
    static std::map<GType, GType> types;
    std::lock_guard<std::mutex> guard(lock);
    auto it = types.find(parent);
    if (it != types.end())
        return it->second;
    GTypeQuery query;
    g_type_query(parent, &query);
    GTypeInfo info = {};
    // The sizes equal the parent's because the subclass adds no fields; its state lives in qdata
    // on the instance.
    info.class_size = static_cast<guint16>(query.class_size);
    info.class_init = class_init;
    info.instance_size = static_cast<guint16>(query.instance_size);
    std::string name = std::string("VantleSim") + g_type_name(parent);
    GType type = g_type_register_static(parent, name.c_str(), &info, GTypeFlags(0));
    if (extra.size() > 0) {
        auto *klass = G_DBUS_INTERFACE_SKELETON_CLASS(g_type_class_ref(parent));
        // The class get_info takes an instance, so a throwaway object of the parent type is made
        // to ask for the generated description.
        g_autoptr(GDBusInterfaceSkeleton) probe = G_DBUS_INTERFACE_SKELETON(g_object_new(parent, nullptr));
        // Attached before the type is returned, so no instance can exist that sees the type
        // without its extra properties.
        g_type_set_qdata(type, info_quark(), extended_info(klass->get_info(probe), extra));
        g_type_class_unref(klass);
    }
    types[parent] = type;
    return type;
}

GDBusPropertyInfo *lookup(GDBusInterfaceSkeleton *skeleton, const char *name)
{
    // Goes through the public getter, which reaches the get_info override, so extra properties are
    // found as well.
    return g_dbus_interface_info_lookup_property(g_dbus_interface_skeleton_get_info(skeleton), name);
}

} // namespace

GDBusInterfaceSkeleton *presence_skeleton_new(GType skeleton_type,
                                              std::initializer_list<const char *> optional,
                                              std::initializer_list<ExtraProperty> extra)
{
    auto *skeleton = G_DBUS_INTERFACE_SKELETON(g_object_new(derived_type(skeleton_type, extra), nullptr));
    NameSet &absent = absent_of(skeleton);
    for (const char *name : optional)
        absent.insert(name);
    return skeleton;
}

bool presence_is_present(GDBusInterfaceSkeleton *skeleton, const char *name)
{
    return lookup(skeleton, name) && !absent_of(skeleton).count(name);
}

bool presence_set(GDBusInterfaceSkeleton *skeleton, const char *name, GVariant *value, GError **error)
{
    // Sinking takes over a floating value, so callers can pass a fresh g_variant_new() result
    // without freeing it, and it is released on the error returns too.
    g_autoptr(GVariant) owned = g_variant_ref_sink(value);
    GDBusPropertyInfo *info = lookup(skeleton, name);
    const char *iface = g_dbus_interface_skeleton_get_info(skeleton)->name;
    if (!info) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s has no property %s", iface, name);
        return false;
    }
    // The type is checked here because this call does not come through GDBus, which does that
    // check for a client's write.
    if (!g_variant_is_of_type(owned, G_VARIANT_TYPE(info->signature))) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s.%s is of type %s, not %s", iface,
                    name, info->signature, g_variant_get_type_string(owned));
        return false;
    }
    // Connection and object path are NULL while the skeleton is not exported; storing still works,
    // so properties can be filled in before export.
    return set_property(g_dbus_interface_skeleton_get_connection(skeleton), nullptr,
                        g_dbus_interface_skeleton_get_object_path(skeleton), iface, name, owned, error,
                        skeleton);
}

void presence_set_bytes(GDBusInterfaceSkeleton *skeleton, const char *name, GVariant *value)
{
    g_autoptr(GVariant) owned = g_variant_ref_sink(value);
    GDBusPropertyInfo *info = lookup(skeleton, name);
    // A wrong name or type here is a programming error: it logs a critical message and changes
    // nothing, and `owned` is still released.
    g_return_if_fail(info && g_variant_is_of_type(owned, G_VARIANT_TYPE_BYTESTRING) &&
                     g_strcmp0(info->signature, "ay") == 0);
    absent_of(skeleton).erase(name);
    exact_of(skeleton)[name].reset(g_variant_ref(owned));
}

GVariant *presence_get(GDBusInterfaceSkeleton *skeleton, const char *name)
{
    if (!lookup(skeleton, name))
        return nullptr;
    // The exact value has to win over the generated one, which for byte arrays went through the
    // byte-string conversion or, after presence_set_bytes(), was not updated at all.
    if (GVariant *exact = exact_value(skeleton, name))
        return exact;
    return parent_vtable(skeleton)->get_property(nullptr, nullptr, nullptr, nullptr, name, nullptr, skeleton);
}

} // namespace vantle_sim
