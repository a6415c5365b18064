// SPDX-License-Identifier: MIT
/* Scenarios: the simulated adapter and devices, read from a key file.  The
 * format is described in SCENARIOS.md. */
#ifndef VANTLE_SIM_SCENARIO_H
#define VANTLE_SIM_SCENARIO_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "vantle/bluez_names.h"

namespace vantle_sim {

using Bytes = std::vector<uint8_t>;

struct DescriptorDef {
    std::string uuid; /* 128-bit, lower case */
    uint16_t handle = 0;
    Bytes value;
    std::vector<std::string> flags;
};

struct CharacteristicDef {
    std::string uuid;
    uint16_t handle = 0;
    std::vector<std::string> flags;
    Bytes value;
    /* > 0: while subscribed, the characteristic notifies the next of
     * notifyValues (round and round) this often. */
    double notifyInterval = 0;
    std::vector<Bytes> notifyValues;
    /* Instead of notifyInterval: notifyValues[i] goes notifyTimes[i]
     * seconds after the subscription began (a recorded rhythm), and, with
     * notifyRepeat > 0, the whole recording again every notifyRepeat. */
    std::vector<double> notifyTimes;
    double notifyRepeat = 0;
    std::vector<DescriptorDef> descriptors;
};

/* Whether a characteristic with these flags can notify or indicate. */
bool flags_allow_notify(const std::vector<std::string> &flags);

struct ServiceDef {
    std::string uuid;
    uint16_t handle = 0;
    bool primary = true;
    std::string pathSuffix; /* empty: "serviceXXXX" from the handle */
    std::string devicePath; /* empty: the owning device */
    std::vector<CharacteristicDef> characteristics;
};

enum class ConnectOutcome { Accept, Refuse, Gone };

/* What the device can do to pair, as its IO capability makes it:
 * JustWorks (no display, no keyboard), Passkey (it shows a passkey the
 * host's user types), Confirm (it shows a number and asks yes or no),
 * Keyboard (its user types the passkey the host shows), or Refuse. */
enum class PairingKind { JustWorks, Passkey, Confirm, Keyboard, Refuse };

/* Delays are in seconds; a negative delay means "never". */
struct DeviceDef {
    std::string id;
    std::string address; /* upper case, colon separated */
    std::string addressType = "public";
    std::optional<std::string> name;
    double nameDelay = 0; /* > 0: the device appears without Name and learns it later */
    std::optional<std::string> alias;
    std::optional<int16_t> rssi;
    double rssiInterval = 0; /* > 0: RSSI changes this often while discovering */
    std::optional<uint16_t> manufacturerId;
    Bytes manufacturerData;
    double manufacturerInterval = 0;
    std::vector<std::pair<std::string, Bytes>> serviceData; /* 128-bit UUID, bytes */
    std::optional<int16_t> txPower;
    std::optional<uint16_t> appearance;
    std::optional<std::string> icon;
    std::optional<uint32_t> deviceClass;
    double appear = 0; /* seconds after discovery starts */
    double removeAfter = -1;
    bool known = false;
    bool paired = false;
    bool trusted = false;
    PairingKind pairing = PairingKind::JustWorks;
    std::optional<uint32_t> passkey;               /* none: a new random one for each pairing */
    std::optional<std::vector<std::string>> uuids; /* default: the services' UUIDs */
    ConnectOutcome connect = ConnectOutcome::Accept;
    std::string connectError = bluez::kErrorFailed;
    std::string connectMessage = "Software caused connection abort";
    double connectDelay = 0.05;
    double resolveDelay = 0.05;
    /* Export the GATT objects only after ServicesResolved; by default
     * (false) they come right after the Connect answer, before
     * ServicesResolved, BlueZ 5.66's usual order. */
    bool gattAfterResolve = false;
    double dropAfter = -1;
    std::vector<ServiceDef> services;
};

struct AdapterDef {
    std::string address = "00:1A:7D:DA:71:13";
    std::string name = "vantle-sim";
    std::optional<std::string> alias;
    bool powered = true;
    bool discoverable = false;
    bool pairable = true;
    uint32_t deviceClass = 0x7c010c;
};

struct Scenario {
    std::string source; /* file name, or "default" */
    AdapterDef adapter;
    std::vector<DeviceDef> devices;
};

/* Parses a scenario; errors name the source, the group and the key. */
bool scenario_load_file(const std::string &path, Scenario &out, GError **error);
bool scenario_load_data(const std::string &source, const char *data, gsize length, Scenario &out,
                        GError **error);

/* "180d", "0x180D", "0000180d" or a full UUID, as the 128-bit lower-case
 * text; empty when the text is not a UUID. */
std::string uuid_expand(const std::string &text);
/* "aa:bb:cc:dd:ee:ff" as "AA:BB:CC:DD:EE:FF"; empty when malformed. */
std::string address_normalise(const std::string &text);

} // namespace vantle_sim

#endif
