/* The vantle command-line host: the pieces its commands share. */
#ifndef VANTLE_CLI_H
#define VANTLE_CLI_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <json-glib/json-glib.h>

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
};

extern const char *const kExitStatusHelp;

/* The one sentence shown when BlueZ cannot be reached. */
extern const char *const kNoBluezSentence;

/* ---- RAII for the GLib types the tool holds ---------------------------- */
struct GObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;
struct GVariantDeleter {
    void operator()(GVariant *v) const { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
struct GSourceDeleter {
    void operator()(GSource *s) const
    {
        g_source_destroy(s);
        g_source_unref(s);
    }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceDeleter>;
struct GMainContextDeleter {
    void operator()(GMainContext *c) const { g_main_context_unref(c); }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextDeleter>;
struct GMainLoopDeleter {
    void operator()(GMainLoop *l) const { g_main_loop_unref(l); }
};
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopDeleter>;

/* ---- options every command takes --------------------------------------- */
/* The end of a GOptionEntry array (GLib's own macro does not compile as
 * C++: its 0 is no GOptionArg). */
#define VANTLE_OPTION_END {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}

struct GlobalOptions {
    gchar *logFile = nullptr; /* --log FILE, owned */
    gboolean verbose = FALSE; /* --verbose */
    gboolean json = FALSE;    /* --json, for the commands that have it */
    ~GlobalOptions() { g_free(logFile); }
};

/* Parses a command's arguments with its own entries plus --log/--verbose
 * (and --json when `withJson`).  On a usage error prints it with a hint and
 * returns false; `--help` prints and exits 0 (GOptionContext's behaviour). */
bool parse_command_line(const char *command, const char *parameters, const char *summary,
                        const GOptionEntry *entries, bool withJson, GlobalOptions &global,
                        int &argc, char **&argv);

/* Points kestlog_fd where the options say: a file, standard error or
 * nowhere.  False (with a message) when the log file cannot be opened. */
bool open_log(const GlobalOptions &global);
void close_log();

/* Prints "vantle: <message>" on standard error. */
void fail_message(const char *format, ...) G_GNUC_PRINTF(1, 2);

/* ---- BlueZ on the bus --------------------------------------------------- */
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
    /* Prints a whole line above the live line. */
    static void line(const std::string &text);
    static void setStatus(const std::string &text);
    static void clearStatus();
    static void printJson(JsonNode *root);
};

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
    GSourcePtr addTimeout(unsigned milliseconds, std::function<bool()> fn);
    /* Sets (or clears, with an empty function) what Ctrl-C does. */
    void onInterrupt(std::function<void()> fn) { interruptHandler_ = std::move(fn); }
    /* True once Ctrl-C or SIGTERM arrived; any thread. */
    bool interrupted() const { return interrupted_.load(); }

private:
    static gpointer threadMain(gpointer self);
    static gboolean onSignal(gpointer self);

    GMainContextPtr context_;
    GMainLoopPtr loop_;
    GThread *thread_ = nullptr; /* joined in the destructor */
    GSourcePtr sigint_;
    GSourcePtr sigterm_;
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
    int seconds = 30;    /* ended early by vantle_stop_discovery when < 30 */
    bool stopAtOnce = false; /* stop as soon as the discovery loop runs */
    std::string status;  /* "Scanning" / "Looking for AA:..": live-line label */
    bool printDevices = true;
    bool jsonQuiet = false; /* collect only, print nothing per device */
    /* Called on the discovering thread for each device; true stops. */
    std::function<bool(const __vantle_device &)> wanted;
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
    std::string uuid;  /* full 128-bit text */
    std::string name;  /* of a well-known 16-bit service, else empty */
};

/* The name of a well-known 16-bit service UUID, or null. */
const char *service_name(uint16_t uuid16);
/* The primary services of the connected device with this address, sorted
 * by start handle.  False (with `error` set) when they cannot be read. */
bool read_primary_services(const std::string &address, std::string &devicePath,
                           std::vector<ServiceRow> &rows, std::string &error);

/* ---- commands ------------------------------------------------------------ */
int cmd_scan(int argc, char **argv);
int cmd_list(int argc, char **argv);
int cmd_connect(int argc, char **argv);
int cmd_info(int argc, char **argv);

} // namespace vantle_cli

#endif /* VANTLE_CLI_H */
