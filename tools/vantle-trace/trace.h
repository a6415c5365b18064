// SPDX-License-Identifier: MIT
/* A normalised trace of one scripted BlueZ client run, and the comparison
 * of two such traces.
 *
 * The script: discover the peripheral, connect, wait for ServicesResolved
 * and its GATT objects, walk the object tree, read, write, subscribe to
 * notifications and end the subscription, try what the daemon answers with
 * errors, disconnect, remove the device.  Everything org.bluez sends to the
 * script's two connections is recorded in arrival order, per step: replies
 * and error names of the script's calls, and the signals of the adapter
 * hci0, the peripheral and its attributes.  Paths become roles ("adapter",
 * "device", "device/service0015/char0016"), values become D-Bus types
 * (booleans keep their value), and advertising data that comes and goes
 * with the radio (RSSI, TxPower, ManufacturerData, ServiceData,
 * AdvertisingFlags, AdvertisingData) is left out, as are what BlueZ's
 * profiles add to a device at a time of their own after it connects
 * (org.bluez.Battery1, the device's Modalias). */
#ifndef VANTLE_TRACE_TRACE_H
#define VANTLE_TRACE_TRACE_H

#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

namespace vantle_trace {

struct Step {
    std::string name;
    std::vector<std::string> lines;
};

struct Trace {
    std::vector<Step> steps;
};

struct RunOptions {
    std::string address;     /* the peripheral, AA:BB:CC:DD:EE:FF */
    unsigned attributes = 0; /* GATT objects it has once resolved */
    double discoverSeconds = 30;
};

/* Runs the script on `bus` (and a second client on `second`, for the
 * discovery another client starts); false with `error` when a step's
 * condition did not come within its deadline (the trace so far is kept). */
bool record(GDBusConnection *bus, GDBusConnection *second, const RunOptions &options, Trace &trace,
            std::string &error);

std::string to_text(const Trace &trace);
bool from_text(const std::string &text, Trace &trace, std::string &error);

/* One line that is in one trace and not in the other, with its step. */
struct Difference {
    std::string step;
    bool real; /* true: only in the reference (BlueZ), false: only in the other */
    std::string line;
    std::string text() const { return step + ": " + (real ? "- " : "+ ") + line; }
};

/* Every difference, step by step (a longest-common-subsequence diff, so
 * order counts). */
std::vector<Difference> compare(const Trace &reference, const Trace &other);

/* The differences the table of FIDELITY.md accepts: the glob patterns
 * (g_pattern_match_simple) in backquotes in the "trace line" column of the
 * rows whose status is "kept" (on purpose) or "open" (not mended yet), and
 * with `withRacy` also "racy" (BlueZ itself does it one way or the other
 * from run to run), matched against Difference::text(). */
std::vector<std::string> kept_patterns(const std::string &fidelityMarkdown, bool withRacy = true);
bool is_kept(const Difference &difference, const std::vector<std::string> &patterns);

} // namespace vantle_trace

#endif
