// SPDX-License-Identifier: MIT
#include "discovery_filter.h"

#include <algorithm>
#include <cstring>

#include "support.h"
#include "vantle/bluez_names.h"

namespace vantle_sim {

// Checks a client's discovery filter dictionary and decides whether a simulated device passes the
// filters of all clients. parse_discovery_filter() accepts exactly these keys, each with one type,
// and fills a DiscoveryFilter. discovery_reports() then merges the clients' proximity limits into
// one and asks wants() whether at least one client's other criteria match.
const char *const kDiscoveryFilterKeys[7] = {"UUIDs",         "RSSI",         "Pathloss", "Transport",
                                             "DuplicateData", "Discoverable", "Pattern"};

namespace {

// Returns false so that the parser can fill in the error and leave in one statement.
bool invalid(std::string &errorName, std::string &message)
{
    errorName = bluez::kErrorInvalidArguments;
    message = "Invalid arguments in method call";
    return false;
}

bool type_is(GVariant *value, const char *type)
{
    return g_variant_is_of_type(value, G_VARIANT_TYPE(type));
}

/* The UUIDs a device advertises: the scenario's list, else its primary
 * services'. */
std::vector<std::string> advertised_uuids(const DeviceDef &d)
{
    // A list that is set wins even when empty: such a device advertises no UUID despite its
    // primary services.
    if (d.uuids)
        return *d.uuids;
    std::vector<std::string> out;
    for (const auto &s : d.services)
        if (s.primary)
            out.push_back(s.uuid);
    return out;
}

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

/* Everything but the proximity, for one client. */
bool wants(const DiscoveryFilter &f, const DeviceDef &d)
{
    if (f.transport == "bredr") /* every simulated device is LE only */
        return false;
    // The pattern is a case-sensitive prefix of the address or of the name. A name that is only
    // learned after a delay does not count, even once it is known.
    if (!f.pattern.empty() && !starts_with(d.address, f.pattern) &&
        !(d.name && d.nameDelay <= 0 && starts_with(*d.name, f.pattern)))
        return false;
    if (f.uuids.empty())
        return true;
    const std::vector<std::string> uuids = advertised_uuids(d);
    // One shared UUID is enough. They are compared as text, which is why the parser stores the
    // result of uuid_expand().
    return std::any_of(f.uuids.begin(), f.uuids.end(), [&](const std::string &u) {
        return std::find(uuids.begin(), uuids.end(), u) != uuids.end();
    });
}

} // namespace

bool parse_discovery_filter(GVariant *dict, DiscoveryFilter &out, bool &cleared, std::string &errorName,
                            std::string &message)
{
    // A new filter replaces the old one entirely. On failure out may be partly filled and cleared
    // is left unset.
    out = DiscoveryFilter();
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    const gchar *key = nullptr;
    GVariant *raw = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &raw)) {
        // Each round hands over a new reference to the value; the owner releases it on the early
        // returns too.
        Owned<GVariant> value(raw);
        GVariant *v = value.get();
        // The type is part of every test, so a known key with the wrong type ends in the final
        // else and is refused like an unknown key.
        if (strcmp(key, "UUIDs") == 0 && type_is(v, "as")) {
            GVariantIter items;
            g_variant_iter_init(&items, v);
            const gchar *text = nullptr;
            while (g_variant_iter_next(&items, "&s", &text)) {
                std::string full = uuid_expand(text);
                if (full.empty())
                    return invalid(errorName, message);
                out.uuids.push_back(full);
            }
        } else if (strcmp(key, "RSSI") == 0 && type_is(v, "n")) {
            const gint16 rssi = g_variant_get_int16(v);
            if (rssi < -127 || rssi > 20)
                return invalid(errorName, message);
            out.rssi = rssi;
        } else if (strcmp(key, "Pathloss") == 0 && type_is(v, "q")) {
            const guint16 pathloss = g_variant_get_uint16(v);
            if (pathloss > 137)
                return invalid(errorName, message);
            out.pathloss = pathloss;
        } else if (strcmp(key, "Transport") == 0 && type_is(v, "s")) {
            out.transport = g_variant_get_string(v, nullptr);
            if (out.transport != "auto" && out.transport != "le" && out.transport != "bredr")
                return invalid(errorName, message);
        } else if (strcmp(key, "DuplicateData") == 0 && type_is(v, "b")) {
            out.duplicateData = g_variant_get_boolean(v);
        } else if (strcmp(key, "Discoverable") == 0 && type_is(v, "b")) {
            out.discoverable = g_variant_get_boolean(v);
        } else if (strcmp(key, "Pattern") == 0 && type_is(v, "s")) {
            out.pattern = g_variant_get_string(v, nullptr);
        } else {
            return invalid(errorName, message);
        }
    }
    // RSSI and Pathloss exclude each other; this waits until after the loop because the keys come
    // in any order.
    if (out.rssi && out.pathloss)
        return invalid(errorName, message);
    // Judged by the resulting values, not by the keys sent: an empty UUIDs list counts the same as
    // none.
    cleared = out.uuids.empty() && !out.rssi && !out.pathloss && out.transport == "auto" &&
              out.duplicateData && !out.discoverable && out.pattern.empty();
    return true;
}

bool discovery_reports(const std::vector<const DiscoveryFilter *> &filters, bool unfiltered,
                       const DeviceDef &d, int16_t rssi)
{
    if (unfiltered || filters.empty())
        return true;
    /* The loosest proximity of all: a client without one lifts it. */
    std::optional<int16_t> minRssi;
    std::optional<uint16_t> maxPathloss;
    // Despite their names, these stay true only if every filter sets that limit. With one client
    // on RSSI and another on Pathloss, neither limit applies.
    bool anyRssi = true, anyPathloss = true;
    for (const DiscoveryFilter *f : filters) {
        anyRssi = anyRssi && f->rssi.has_value();
        anyPathloss = anyPathloss && f->pathloss.has_value();
        if (f->rssi)
            minRssi = std::min(minRssi.value_or(f->rssi.value()), *f->rssi);
        if (f->pathloss)
            maxPathloss = std::max(maxPathloss.value_or(0), *f->pathloss);
    }
    // Limits of -70 and -90 merge to -90, so a device at -80 passes.
    if (anyRssi && rssi < *minRssi)
        return false;
    // Path loss is sent minus received power: 4 - (-80) = 84 fails a limit of 80. Without a known
    // TxPower it cannot be worked out, and the device is left out.
    if (anyPathloss && (!d.txPower || *d.txPower - rssi > *maxPathloss))
        return false;
    // The merged limit is not tied to the client that matches here, so one client's looser limit
    // can admit a device that another one wants.
    return std::any_of(filters.begin(), filters.end(),
                       [&](const DiscoveryFilter *f) { return wants(*f, d); });
}

} // namespace vantle_sim
