// SPDX-License-Identifier: MIT
/* Interface skeletons whose optional properties can be absent.
 *
 * BlueZ leaves a property out while it has no value (a device that has not
 * told its name has no Name, a device out of range no RSSI).  The generated
 * skeletons always list every property, so the simulator exports types
 * derived from them that leave absent properties out of GetAll,
 * GetManagedObjects and InterfacesAdded and refuse Get for them with
 * InvalidArgs, as BlueZ does.  A property becomes present when it is set. */
#ifndef VANTLE_SIM_PRESENCE_H
#define VANTLE_SIM_PRESENCE_H

#include <initializer_list>
#include <string>

#include <gio/gio.h>

namespace vantle_sim {

/* A property BlueZ has that the library's interface description lacks
 * (MTU of a characteristic, ...): its D-Bus name and type. */
struct ExtraProperty {
    const char *name;
    const char *signature;
};

/* A new skeleton of the type derived from `skeleton_type` (one of the
 * library's generated skeleton types), with `optional` absent.  `extra`
 * properties are added to the interface (Get, GetAll, the object manager);
 * they are absent until set, and a change of one while exported is
 * announced at once by a PropertiesChanged of its own.  The first call for
 * a type fixes its extra properties. */
GDBusInterfaceSkeleton *presence_skeleton_new(GType skeleton_type,
                                              std::initializer_list<const char *> optional,
                                              std::initializer_list<ExtraProperty> extra = {});

bool presence_is_present(GDBusInterfaceSkeleton *skeleton, const char *name);

/* Stores a property by its D-Bus name (read-only ones too) and makes it
 * present; the change is announced by the skeleton's own batching.  Fails
 * when the interface has no such property or the value has the wrong type. */
bool presence_set(GDBusInterfaceSkeleton *skeleton, const char *name, GVariant *value, GError **error);

/* Stores the value of an "ay" property exactly as given (zero bytes
 * included, which the generated skeletons' byte-string conversion would
 * cut) and makes it present.  Nothing is announced: the caller sends the
 * PropertiesChanged itself. */
void presence_set_bytes(GDBusInterfaceSkeleton *skeleton, const char *name, GVariant *value);

/* The stored value by D-Bus name (also while absent), or NULL for an
 * unknown name.  Full reference. */
GVariant *presence_get(GDBusInterfaceSkeleton *skeleton, const char *name);

} // namespace vantle_sim

#endif
