// SPDX-License-Identifier: MIT
/* The walk over an object manager's list of objects, GetManagedObjects'
 * "a{oa{sa{sv}}}" (the one value of its reply), for the programs around the
 * library: the simulator reorders its own list with it, the command-line
 * host, vantle-trace, the simulator's tests and e2e read BlueZ's list with it. */
#ifndef VANTLE_OBJECT_LIST_H
#define VANTLE_OBJECT_LIST_H

#include <gio/gio.h>

#include "glib_handles.h"

namespace vantle_glib {

/* Calls `fn(path, interfaces)` with each object path and its interfaces
 * ("a{sa{sv}}", borrowed for the call), in the list's order, until `fn`
 * returns false. */
template <typename Fn> void for_each_object(GVariant *objects, Fn &&fn)
{
    GVariantIter iter;
    g_variant_iter_init(&iter, objects);
    const gchar *path;
    GVariant *interfaces;
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        Owned<GVariant> owned(interfaces);
        if (!fn(path, interfaces))
            return;
    }
}

} // namespace vantle_glib

#endif /* VANTLE_OBJECT_LIST_H */
