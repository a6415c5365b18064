// SPDX-License-Identifier: MIT
/* D-Bus byte arrays ("ay") as std::vector<uint8_t> and back, for the
 * simulator, the tests, bench and e2e. */
#ifndef VANTLE_GLIB_BYTES_H
#define VANTLE_GLIB_BYTES_H

#include <cstdint>
#include <vector>

#include <glib.h>

namespace vantle_glib {

/* A floating "ay" value of the bytes, zeros included. */
inline GVariant *bytes_variant(const std::vector<uint8_t> &bytes)
{
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

/* The bytes of an "ay" value, zeros included. */
inline std::vector<uint8_t> variant_bytes(GVariant *value)
{
    gsize n = 0;
    auto *data = static_cast<const uint8_t *>(g_variant_get_fixed_array(value, &n, 1));
    return std::vector<uint8_t>(data, data + n);
}

} // namespace vantle_glib

#endif /* VANTLE_GLIB_BYTES_H */
