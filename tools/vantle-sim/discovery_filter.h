// SPDX-License-Identifier: MIT
/* SetDiscoveryFilter as BlueZ keeps it: one filter per client, checked when
 * a discovery sees a device. */
#ifndef VANTLE_SIM_DISCOVERY_FILTER_H
#define VANTLE_SIM_DISCOVERY_FILTER_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "scenario.h"

namespace vantle_sim {

struct DiscoveryFilter {
    std::vector<std::string> uuids; /* 128-bit, lower case; empty: any */
    std::optional<int16_t> rssi;    /* at least this strong */
    std::optional<uint16_t> pathloss;
    std::string transport = "auto"; /* "auto", "le" or "bredr" */
    bool duplicateData = true;
    bool discoverable = false;
    std::string pattern; /* a prefix of the address or of the name */
};

/* The keys GetDiscoveryFilters answers, in BlueZ's order. */
extern const char *const kDiscoveryFilterKeys[7];

/* SetDiscoveryFilter's dictionary.  False with BlueZ's error for a key it
 * does not know, a value of the wrong type or out of range, or RSSI and
 * Pathloss together.  `cleared` when every value is the default: BlueZ
 * then drops the client's filter. */
bool parse_discovery_filter(GVariant *dict, DiscoveryFilter &out, bool &cleared, std::string &errorName,
                            std::string &message);

/* Whether a discovery whose clients have these filters reports the device
 * at this RSSI.  `filters` holds the filters of the discovering clients;
 * `unfiltered` is true when one of them has none, which shows everything.
 * The proximity is checked against the loosest threshold of all of them
 * (the one the controller is given), the rest against each client's own:
 * any client that wants the device gets it reported. */
bool discovery_reports(const std::vector<const DiscoveryFilter *> &filters, bool unfiltered,
                       const DeviceDef &device, int16_t rssi);

} // namespace vantle_sim

#endif
