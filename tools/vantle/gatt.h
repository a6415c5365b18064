// SPDX-License-Identifier: MIT
/* The vantle command-line host after connecting: BlueZ's GATT objects of the
 * connected device (services, characteristics, descriptors), waited for by
 * BlueZ's own signals, and the pieces the gatt, read, write and notify
 * commands share. */
#ifndef VANTLE_CLI_GATT_H
#define VANTLE_CLI_GATT_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "cli.h"

namespace vantle_cli {

/* ---- one device's signals ------------------------------------------------- */
/* BlueZ's signals about one connected device, delivered on the tool's event
 * thread: the object manager's InterfacesAdded and InterfacesRemoved, the
 * device's own property changes and BlueZ leaving the bus.  Each one counts
 * as a change, so a waiting thread can take a fresh look; Connected false,
 * the device object going, the attribute in use (or its service) going or
 * BlueZ going is the link lost, which also cancels cancellable(): a call to
 * BlueZ made with it ends then instead of waiting for its time-out. */
class DeviceWatch {
public:
    DeviceWatch(EventThread &events, GDBusConnection *bus, const std::string &devicePath);
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch &) = delete;
    DeviceWatch &operator=(const DeviceWatch &) = delete;

    /* The number of changes seen so far; any thread. */
    uint64_t changes();
    /* Waits until more than `seen` changes came, or the monotonic deadline
     * (g_get_monotonic_time) passed; true on a change.  Main thread. */
    bool waitForChange(uint64_t seen, gint64 deadlineUs);
    /* Counts as a change. */
    void poke();
    /* Ctrl-C: a change that ends the wait for the GATT objects. */
    void interrupt();
    bool interrupted();
    bool linkLost();
    /* The link is lost because BlueZ left the bus. */
    bool bluezGone();
    /* From now on the removal of the object at `path` or of one above it
     * below the device (its service) is the link lost too.  Any thread. */
    void watchAttribute(const std::string &path);
    /* The object whose removal lost the link (the device's or the
     * attribute's), or empty. */
    std::string removedObject();
    /* Cancelled once the link is lost; borrowed, valid while the watch is. */
    GCancellable *cancellable() const { return cancellable_.get(); }
    /* Runs `fn` on the event thread when the link is lost (at once when it
     * already is); an empty function clears it.  Event thread only. */
    void onLinkLost(std::function<void()> fn);

private:
    static void onSignal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *member,
                         GVariant *parameters, gpointer self);
    void handle(const char *member, GVariant *parameters);
    void lost();
    /* A copy of one of the values watch_lock guards, read under it. */
    template <typename T> T guarded(const T &value);

    EventThread &events_;
    GDBusConnection *bus_; /* borrowed from the command */
    std::string devicePath_;
    std::vector<vantle_glib::Subscription> subscriptions_; /* made and removed on the event thread */
    std::function<void()> lostHandler_;                    /* event thread only */

    std::mutex mutex_; /* watch_lock: guards the values below */
    std::condition_variable changed_;
    uint64_t changes_ = 0;
    bool linkLost_ = false;
    bool bluezGone_ = false;
    bool interrupted_ = false;
    std::string attributePath_;
    std::string removedObject_;

    Owned<GCancellable> cancellable_{g_cancellable_new()};
};

/* The failure of a link lost "during" something: BlueZ leaving the bus
 * (kExitNoBluez), the device ending the connection or BlueZ removing the
 * device or the attribute in use (kExitLinkLost). */
int link_ended(DeviceWatch &watch, const std::string &address, const char *during);

/* ---- the GATT tree ----------------------------------------------------------- */
struct GattAttribute {
    enum class Kind { Service, Characteristic, Descriptor };
    Kind kind = Kind::Service;
    std::string path;
    std::string uuid;                    /* as BlueZ gives it: 128-bit text */
    std::string name;                    /* of a well-known UUID, else empty */
    uint16_t handle = 0;                 /* "Handle", else from the object path */
    bool primary = true;                 /* services */
    std::vector<std::string> flags;      /* characteristics */
    std::vector<GattAttribute> children; /* sorted by handle */
};

struct GattTree {
    std::string devicePath;
    std::vector<GattAttribute> services; /* sorted by handle */
};

/* "2a37" for a UUID on the Bluetooth base UUID, else the whole UUID, made
 * safe for the terminal. */
std::string short_uuid(const std::string &uuid);
/* "service", "characteristic" or "descriptor". */
const char *kind_name(GattAttribute::Kind kind);

/* Waits until BlueZ has exported the GATT objects of the connected device and
 * reads them.  BlueZ may export them before or after ServicesResolved turns
 * true, so nothing is read off that order: once the device is resolved and
 * has services, one more round trip to BlueZ must show the same objects.
 * All of it within 5 s: objects that never come, or keep changing, end it
 * with kExitFailure.  kExitOk, or the failure printed and its status
 * returned. */
int read_gatt_tree(DeviceWatch &watch, GDBusConnection *bus, const std::string &address, GattTree &tree);

/* The characteristic, or else the descriptor, a UUID (16, 32 or 128-bit) or
 * an object path names (valid_attribute_name() checked it).  Null with the
 * failure printed and `status` set: kExitNotFound (naming the UUIDs the
 * device has) or kExitUsage (a UUID several attributes have). */
bool valid_attribute_name(const char *which);
const GattAttribute *find_attribute(const GattTree &tree, const std::string &address,
                                    const std::string &which, int &status);

/* ---- values --------------------------------------------------------------------- */
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(GVariant *ay);
GVariant *bytes_variant(const Bytes &bytes); /* floating "ay" */
/* "06 48"; `separator` between the bytes. */
std::string hex_text(const Bytes &bytes, const char *separator = " ");
/* True when the value is not empty and every byte is printable ASCII. */
bool printable_text(const Bytes &bytes);
/* Hex, then the text in quotes when every byte is printable ASCII. */
std::string value_text(const Bytes &bytes);
/* Adds "hex", "bytes" and "text" (null unless printable) to an object. */
void value_json(JsonBuilder *builder, const Bytes &bytes);
/* Hex as "0a1b", "0a:1b" or "0a 1b" (a "0x" prefix allowed).  False when it
 * is not whole bytes of hex. */
bool parse_hex(const char *text, Bytes &out);

/* A GATT call that failed: BlueZ's refusal (an org.bluez.Error) is printed
 * as its D-Bus error name and message and gives kExitRefused; a call that
 * failed because the link is gone gives kExitLinkLost; anything else
 * kExitFailure.  `what` is e.g. "read 2a38". */
int gatt_call_failed(DeviceWatch &watch, const std::string &what, const GattAttribute &attribute,
                     const GError *error);

/* ---- the commands that work on one connected device -------------------------------- */
/* What each of them takes: the device and how long to search for it. */
struct DeviceOptions {
    GlobalOptions global;
    ConnectTarget target;
};

/* Parses the command line of such a command: ADDRESS, then the other
 * arguments, left in argv[2...]: `arguments` in all (-1: the command counts
 * them itself), else the usage error `wrongCount`.  Adds --timeout. */
bool parse_device_command(const char *command, const char *parameters, const char *summary,
                          std::vector<GOptionEntry> entries, int arguments, const char *wrongCount,
                          DeviceOptions &options, int &argc, char **&argv, int &status);

using Work = std::function<int(EventThread &, DeviceWatch &, GDBusConnection *, const GattTree &)>;

/* The log, the event thread and the adapter; then connects, waits for the
 * GATT objects, runs `work` and disconnects.  The status of `work`, or of
 * the step that failed before it. */
int run_on_device(const DeviceOptions &options, const Work &work);

} // namespace vantle_cli

#endif /* VANTLE_CLI_GATT_H */
