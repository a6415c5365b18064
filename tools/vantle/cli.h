// SPDX-License-Identifier: MIT
/* The vantle command-line host: the pieces its commands share. */
#ifndef VANTLE_CLI_H
#define VANTLE_CLI_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <json-glib/json-glib.h>

#include "vantle/bluez_names.h"
#include "glib_handles.h"
#include "object_list.h"
#include "vantle/vantle.h"

namespace vantle_cli {

/* Exit status of every command; the text shown by --help is kExitStatusHelp. */
enum ExitCode {
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,
    kExitNoBluez = 3,
    kExitNotFound = 4,
    kExitConnectFailed = 5,
    kExitRefused = 6,    /* BlueZ or the device refused a GATT operation */
    kExitLinkLost = 7,   /* the device ended the connection while in use */
    kExitUnresolved = 8, /* connected, but BlueZ did not resolve the services in time */
};

/* How long every command waits for BlueZ to resolve a device's services
 * after connecting: the library's connect wait, which the tool keeps for a
 * device it connects itself too. */
constexpr int kServicesWaitSeconds = 4;

extern const char *const kExitStatusHelp;

/* The one sentence shown when BlueZ cannot be reached. */
extern const char *const kNoBluezSentence;

/* What the plain output forms show in place of the name of a device BlueZ
 * holds without one; JSON has null. */
extern const char *const kNoNameMark;

/* The owning handles of GLib references the tool holds beyond a scope:
 * Owned<GVariant>, Owned<GDBusConnection>, AttachedSource, ... */
using vantle_glib::AttachedSource;
using vantle_glib::for_each_object; /* over managed_objects() */
using vantle_glib::Owned;

/* ---- options every command takes --------------------------------------- */
/* The end of a GOptionEntry array (GLib's own macro does not compile as
 * C++: its 0 is no GOptionArg). */
#define VANTLE_OPTION_END                                                                                    \
    {                                                                                                        \
        nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr                                          \
    }

struct GlobalOptions {
    gchar *logFile = nullptr; /* --log FILE, owned */
    gboolean verbose = FALSE; /* --verbose */
    gboolean json = FALSE;    /* --json, for the commands that have it */
    ~GlobalOptions() { g_free(logFile); }
};

/* Parses a command's arguments with its own entries plus --log/--verbose
 * (and --json when `withJson`), then, unless `arguments` is -1, checks that
 * exactly that many arguments follow the command's name (`wrongCount` is
 * the usage error otherwise).  On a usage error prints it with a hint
 * (usage_error) and returns false; `--help` prints and exits 0
 * (GOptionContext's behaviour). */
bool parse_command_line(const char *command, const char *parameters, const char *summary,
                        const GOptionEntry *entries, bool withJson, GlobalOptions &global, int &argc,
                        char **&argv, int arguments = -1, const char *wrongCount = nullptr);

/* Points kestlog_fd where the options say: a file, standard error or
 * nowhere.  False (with a message) when the log file cannot be opened. */
bool open_log(const GlobalOptions &global);
void close_log();

/* Prints "vantle: <message>" on standard error; the first failure a
 * command prints is also the "error" of the JSON object that --json puts on
 * standard output when the command fails (print_json_error). */
void fail_message(const char *format, ...) G_GNUC_PRINTF(1, 2);
/* The same line for a note, not a failure (--verbose's). */
void note_message(const char *format, ...) G_GNUC_PRINTF(1, 2);
/* A failure printed otherwise (usage errors). */
void record_error(const std::string &message);
/* {"error": "<the first failure>", "status": N} on one line. */
void print_json_error(int status);

/* What the library logged of the last failed connect request, as BlueZ
 * answered it ("org.bluez.Error.Failed: le-connection-abort-by-local"), or
 * empty.  Every line the library writes passes the tool's own log stream,
 * which sends it on to where the options say and keeps this. */
std::string library_connect_error();
/* BlueZ's answer to the last StartDiscovery the library sent and logged as
 * failed ("org.bluez.Error.NotReady: Resource Not Ready"), or empty. */
std::string library_discovery_error();
void forget_library_connect_error();

/* A D-Bus error as "NAME: message": GDBus's "GDBus.Error:" prefix dropped,
 * the error's own text kept when it came from no peer. */
std::string dbus_error_text(const char *message);

/* Text from BlueZ or a device (names above all) made safe for the plain
 * output forms: each byte of a control character (C0, DEL and the C1 code
 * points U+0080-U+009F) and of a sequence that is not valid UTF-8 is written
 * as \xNN, and a backslash as \\, so a device stays one line, no escape
 * sequence reaches the terminal, and the text can be told back.  (The
 * library's log lines escape less: only the C0 bytes and DEL, each as
 * \xNN.)  JSON carries texts exactly. */
std::string plain_text(const std::string &text);

/* ---- BlueZ on the bus --------------------------------------------------- */
/* A synchronous call to "org.bluez" (10 s time-out, or sooner through
 * `cancellable`); the reply or null. */
GVariant *bluez_call(GDBusConnection *bus, const char *path, const char *interface, const char *method,
                     GVariant *parameters, const char *replyType, GError **error,
                     GCancellable *cancellable = nullptr);
/* Properties.GetAll of one interface of an object ("a{sv}"), or null (with
 * `error`). */
Owned<GVariant> properties_of(GDBusConnection *bus, const std::string &path, const char *interface,
                              GError **error);
/* The org.bluez.Device1 properties ("a{sv}") of the device, or null when
 * BlueZ has no such device. */
Owned<GVariant> device_properties(GDBusConnection *bus, const std::string &address);
/* An interface's properties by name, as BlueZ sent them. */
using PropertyMap = std::map<std::string, Owned<GVariant>>;
/* Adds the properties of an "a{sv}" to `into`; one already there is
 * replaced only when `overwrite`. */
void merge_properties(GVariant *dict, PropertyMap &into, bool overwrite);
/* A subscription to a bus signal; it is delivered in the thread-default
 * context of the thread that subscribes.  None on a closed connection. */
vantle_glib::Subscription subscribe_signal(GDBusConnection *bus, const char *sender, const char *interface,
                                           const char *member, const char *path, const char *arg0,
                                           GDBusSignalCallback callback, gpointer data);
/* BlueZ's objects as GetManagedObjects answers them ("a{oa{sa{sv}}}"), or
 * null (with `error`) when the answer does not come or has another type. */
Owned<GVariant> managed_objects(GDBusConnection *bus, GError **error, GCancellable *cancellable = nullptr);

/* The system bus (into `bus`) and BlueZ's object list, or null with the
 * failure printed. */
Owned<GVariant> objects_or_fail(Owned<GDBusConnection> &bus);
/* A device of hci0 as BlueZ's object list holds it. */
struct BluezDevice {
    std::string address;
    bool named = false;
    std::string name;
};
/* The devices of hci0 in an "a{oa{sa{sv}}}" object list, sorted by
 * address: those without a Name too, which the library neither lists nor
 * registers. */
std::vector<BluezDevice> hci0_devices(GVariant *objects);

/* True when the system bus answers and "org.bluez" has an owner; otherwise
 * prints kNoBluezSentence (plus the bus's own error with --verbose). */
bool bluez_reachable(bool verbose);
/* "aa:bb:cc:dd:ee:ff" as "AA:BB:CC:DD:EE:FF"; empty when not an address. */
std::string normalise_address(const char *text);

/* ---- standard output, shared by two threads ----------------------------- */
/* Devices are printed by the discovering thread (from the library's
 * callback) while the tool's event thread redraws the live status line on a
 * terminal.  output_lock guards standard output and the live line. */
class Output {
public:
    /* A live line is drawn only on a terminal and when `enabled`. */
    static void init(bool enabled);
    static bool live();
    /* Prints a whole line above the live line; with `status`, the live
     * line drawn below it is that new text. */
    static void line(const std::string &text);
    static void line(const std::string &text, const std::string &status);
    static void setStatus(const std::string &text);
    static void clearStatus();
    /* Prints the builder's document: indented, or on one line. */
    static void printJson(JsonBuilder *builder, bool pretty = true);
};

/* A JSON member holding the text, or null when the text is empty. */
void add_string_or_null(JsonBuilder *b, const char *member, const std::string &value);

/* ---- the tool's own event thread ---------------------------------------- */
/* A thread that runs a main loop on a context of its own.  GLib's global
 * default context belongs to the library (its discovery loop and a
 * connection's event thread run it), so nothing of the tool's is attached
 * there.  Ctrl-C (SIGINT) and SIGTERM are watched here through GLib's
 * signal sources: the handler given to onInterrupt runs on this thread as an
 * ordinary function, never in a signal handler. */
class EventThread {
public:
    EventThread();
    ~EventThread();
    EventThread(const EventThread &) = delete;
    EventThread &operator=(const EventThread &) = delete;

    GMainContext *context() const { return context_.get(); }
    /* Runs `fn` on the event thread, soon; callable from any thread. */
    void invoke(std::function<void()> fn);
    /* Runs `fn` on the event thread and waits until it has run. */
    void invokeSync(const std::function<void()> &fn);
    /* The following three are for the event thread itself (inside invoke). */
    /* A timer on this thread; `fn` returns true to keep it.  Returns it. */
    AttachedSource addTimeout(unsigned milliseconds, std::function<bool()> fn);
    /* Sets (or clears, with an empty function) what Ctrl-C does. */
    void onInterrupt(std::function<void()> fn) { interruptHandler_ = std::move(fn); }
    /* True once Ctrl-C or SIGTERM arrived; any thread. */
    bool interrupted() const { return interrupted_.load(); }

private:
    static gpointer threadMain(gpointer self);
    static gboolean onSignal(gpointer self);

    Owned<GMainContext> context_;
    Owned<GMainLoop> loop_;
    GThread *thread_ = nullptr; /* joined in the destructor */
    AttachedSource sigint_;
    AttachedSource sigterm_;
    /* Touched only on the event thread. */
    std::function<void()> interruptHandler_;
    std::atomic<bool> interrupted_{false};
};

/* A one-shot event that the main thread waits for; fire() from any thread.
 * latch_lock (mutex_) guards the reason. */
class Latch {
public:
    void fire(const std::string &reason);
    /* Blocks until fire(); returns the first reason given. */
    std::string wait();

private:
    std::mutex mutex_; /* latch_lock */
    std::condition_variable cond_;
    std::string reason_;
    bool fired_ = false;
};

/* ---- one discovery through the entry points ------------------------------ */
struct DiscoveryRequest {
    int seconds = 30;        /* ended early by vantle_stop_discovery when < 30 */
    bool stopAtOnce = false; /* stop as soon as the discovery loop runs */
    std::string status;      /* "Scanning" / "Looking for AA:..": live-line label */
    /* Called on the discovering thread for each device: the line to print
     * for it (and count on the live line), or empty for none. */
    std::function<std::string(const __vantle_device &)> line;
    /* Called on the discovering thread for each device; true stops. */
    std::function<bool(const __vantle_device &)> wanted;
    /* Non-empty: a device object whose InterfacesAdded without a Name stops
     * the discovery too (the library reports only named devices). */
    std::string stopOnDevice;
};

struct DiscoveryResult {
    bool started = false;
    bool interrupted = false;
    double seconds = 0;
    std::vector<__vantle_device> devices;
};

DiscoveryResult run_discovery(EventThread &events, const DiscoveryRequest &request);

/* ---- services ----------------------------------------------------------- */
struct ServiceRow {
    uint16_t start = 0;
    uint16_t end = 0;
    std::string uuid; /* full 128-bit text */
    std::string name; /* of a well-known 16-bit service, else empty */
};

/* The name of a well-known 16-bit service, characteristic or descriptor
 * UUID, or null. */
const char *service_name(uint16_t uuid16);
const char *characteristic_name(uint16_t uuid16);
const char *descriptor_name(uint16_t uuid16);
/* The 16-bit value of a UUID text on the Bluetooth base UUID ("2a37",
 * "00002a37-0000-1000-8000-00805f9b34fb"); false for any other. */
bool uuid16_of(const char *text, uint16_t &value);
/* The primary services of the connected device with this address, sorted
 * by start handle.  False (with `error` set) when they cannot be read. */
bool read_primary_services(const std::string &address, std::string &devicePath, std::vector<ServiceRow> &rows,
                           std::string &error);

/* ---- the steps every library command shares (session.cpp) ---------------- */
/* The start of every command that drives the library: prepare(), the live
 * line when `liveLine` (Output::init), the tool's event thread, and
 * vantle_init_adapter(); then `body`.  vantle_close_adapter() follows it,
 * after every other call, and the event thread ends last.  The status of
 * `body`, or of the step that failed before it. */
int with_adapter(const GlobalOptions &global, bool liveLine, const std::function<int(EventThread &)> &body);
/* The same without an event thread, for a command that never waits (Ctrl-C
 * keeps its default) and never draws a live line. */
int with_adapter(const GlobalOptions &global, const std::function<int()> &body);

/* "vantle CMD: message" and the hint; returns kExitUsage. */
int usage_error(const char *command, const char *message);
/* The sentences (and statuses) of an adapter that cannot be opened and of a
 * discovery that could not start. */
int adapter_failed();
int discovery_failed();
/* A live line, unless JSON is asked for or the library's lines go to the
 * terminal too (--verbose). */
bool live_line_wanted(const GlobalOptions &global);
/* The log, then BlueZ's presence: kExitOk, or the status to end with. */
int prepare(const GlobalOptions &global);

/* ---- one connection through the entry points ---------------------------- */
struct ConnectTarget {
    std::string address;  /* normalised */
    int timeout = 10;     /* seconds of search for a device BlueZ does not know */
    bool quiet = false;   /* no "Connecting to ..." line */
    bool verbose = false; /* say how a device without a name is connected */
};

/* Finds the device (a known one without a search) and connects to it with
 * vantle_connect(), or over the bus when BlueZ holds it without a name
 * (`named` then false, `name` empty).  kExitOk once connected and the
 * services resolved: the caller ends the connection with
 * disconnect_device().  Otherwise the failure is printed, nothing is left
 * connected and its status returned: kExitUnresolved when BlueZ did not
 * resolve the services within kServicesWaitSeconds.  Needs the adapter
 * open. */
int connect_device(EventThread &events, const ConnectTarget &target, std::string &name,
                   bool *named = nullptr);
/* A connection made with Device1.Connect on the bus, for a device the
 * library does not serve (one without a name).  Needs no adapter. */
struct BusLink {
    enum Outcome { Resolved, Unresolved, Refused, Lost, Interrupted };
    Outcome outcome = Refused;
    bool otherClient = false; /* BlueZ answered AlreadyConnected */
    std::string error;        /* BlueZ's refusal, "NAME: message" */
};
/* Connect, then up to kServicesWaitSeconds for ServicesResolved; Ctrl-C
 * ends either.  After any outcome but Refused the caller disconnects. */
BusLink connect_over_bus(EventThread &events, const std::string &address);
/* Disconnect on the device; false with BlueZ's error. */
bool disconnect_over_bus(const std::string &address, std::string &error);

/* Ends what connect_device connected: vantle_disconnect(), and, when BlueZ
 * had answered AlreadyConnected (another client's link, taken as ours),
 * Disconnect on the device itself.  Use it instead of vantle_disconnect(). */
void disconnect_device(const std::string &address);

/* ---- commands ------------------------------------------------------------ */
int cmd_scan(int argc, char **argv);
int cmd_list(int argc, char **argv);
int cmd_connect(int argc, char **argv);
int cmd_info(int argc, char **argv);
int cmd_gatt(int argc, char **argv);
int cmd_read(int argc, char **argv);
int cmd_write(int argc, char **argv);
int cmd_notify(int argc, char **argv);
int cmd_capture(int argc, char **argv);
int cmd_pair(int argc, char **argv);
int cmd_trust(int argc, char **argv);
int cmd_untrust(int argc, char **argv);
int cmd_remove(int argc, char **argv);
/* list --long: the devices with their Paired, Bonded and Trusted. */
void print_known_long(const std::vector<BluezDevice> &devices, bool json);

} // namespace vantle_cli

#endif /* VANTLE_CLI_H */
