// SPDX-License-Identifier: MIT
/* The commands after connecting: gatt (the tree of services,
 * characteristics and descriptors), read, write and notify.  Each connects
 * through the entry points as `vantle connect` does (connect_device), waits
 * for BlueZ's GATT objects of the device, works on them with the library's
 * typed bindings and disconnects.
 *
 * The bindings carry two things the bytes of a value would not survive, so
 * those go through the same typed proxies as plain GDBusProxy calls: a
 * descriptor's ReadValue and WriteValue (the binding treats their "ay" as a
 * NUL-terminated string: a zero byte ends the value and a written one gains
 * a zero), and AcquireNotify (the binding's call drops the reply's file
 * descriptors). */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <glib-unix.h>

#include "gatt.h"
#include "notify_output.h"
#include "notify_socket.h"
#include "vantle/bluez_names.h"
#include "vantle/dbus-bluez-src/org-bluez-gattcharacteristic1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattdescriptor1.h"

namespace vantle_cli {

namespace {

constexpr int kCallTimeoutMs = 25000;
constexpr gint64 kLinkSettleUs = G_USEC_PER_SEC;
/* What `vantle notify` holds for a reader of its output that pauses:
 * about 20,000 lines. */
constexpr size_t kNotifyOutputLimit = 1 << 20;

/* Connects, waits for the GATT objects, runs `work`, disconnects. */
int run_connected(EventThread &events, const DeviceOptions &options, const Work &work)
{
    std::string name;
    // A failed connect returns its own status at once and skips disconnect_device below; past this
    // point the function runs through to the disconnect.
    if (const int status = connect_device(events, options.target, name); status != kExitOk)
        return status;

    // Starts as failure so that the branch without a bus needs only its message; the other branch
    // overwrites it with the result of read_gatt_tree.
    int status = kExitFailure;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        fail_message("the system bus cannot be reached: %s", error->message);
    } else {
        // Scoped to this branch, so the watch is gone before disconnect_device runs and does not
        // see the disconnect made here.
        DeviceWatch watch(events, bus, bluez::devicePath(options.target.address));
        // The handler is set on the event thread, where it is also cleared. It holds a reference
        // to the local `watch`, and lets Ctrl-C break off a wait in read_gatt_tree or in `work`.
        events.invokeSync([&] { events.onInterrupt([&watch] { watch.interrupt(); }); });
        GattTree tree;
        status = read_gatt_tree(watch, bus, options.target.address, tree);
        // Ctrl-C can arrive when no wait is left to break off, and the tree then still reads as
        // complete. This check keeps a read or write from starting after the user has given up.
        if (status == kExitOk && events.interrupted()) {
            fail_message("interrupted before the work on %s began", options.target.address.c_str());
            status = kExitFailure;
        } else if (status == kExitOk) {
            status = work(events, watch, bus, tree);
        }
        // Has to come before the end of this block: the handler refers to `watch`, which is
        // destroyed there. invokeSync returns after the event thread has made the change, so no
        // handler can be running on the dead object.
        events.invokeSync([&] { events.onInterrupt({}); });
    }
    // Reached as well when the bus, the tree or the work failed, so a connection that was made is
    // ended whatever happened in between. It leaves `status` as it is.
    disconnect_device(options.target.address);
    return status;
}

} // namespace

/* run_connected, the log, the event thread and the adapter made first. */
int run_on_device(const DeviceOptions &options, const Work &work)
{
    return with_adapter(options.global, false,
                        [&](EventThread &events) { return run_connected(events, options, work); });
}

namespace {

using AttributeWork = std::function<int(EventThread &, DeviceWatch &, const GattAttribute &)>;

/* run_on_device for the characteristic or descriptor `which` names. */
int run_on_attribute(const DeviceOptions &options, const std::string &which, const AttributeWork &work)
{
    return run_on_device(
        options, [&](EventThread &events, DeviceWatch &watch, GDBusConnection *, const GattTree &tree) {
            int status = kExitOk;
            const GattAttribute *a = find_attribute(tree, options.target.address, which, status);
            if (!a)
                return status;
            watch.watchAttribute(a->path);
            return work(events, watch, *a);
        });
}

} // namespace

bool parse_device_command(const char *command, const char *parameters, const char *summary,
                          std::vector<GOptionEntry> entries, int arguments, const char *wrongCount,
                          DeviceOptions &options, int &argc, char **&argv, int &status)
{
    entries.push_back({"timeout", 0, 0, G_OPTION_ARG_INT, &options.target.timeout,
                       "Search at most SECONDS for a device BlueZ does not know yet (1 to 30, "
                       "default 10)",
                       "SECONDS"});
    entries.push_back(VANTLE_OPTION_END);
    status = kExitUsage;
    if (!parse_command_line(command, parameters, summary, entries.data(), true, options.global, argc, argv))
        return false;
    if (argc < 2) {
        status = usage_error(command, "needs an ADDRESS");
        return false;
    }
    options.target.address = normalise_address(argv[1]);
    options.target.quiet = true;
    options.target.verbose = options.global.verbose;
    if (options.target.address.empty()) {
        status = usage_error(command, "ADDRESS must look like AA:BB:CC:DD:EE:FF");
        return false;
    }
    if (options.target.timeout < 1 || options.target.timeout > 30) {
        status = usage_error(command, "--timeout must be between 1 and 30");
        return false;
    }
    if (arguments >= 0 && argc != arguments + 1) {
        status = usage_error(command, wrongCount);
        return false;
    }
    return true;
}

namespace {

// Looks at the form of the argument alone, so that a typing error is reported before any
// connection is made. Whether the device has such an attribute is found out later, in
// run_on_attribute.
bool check_attribute_argument(const char *command, const char *which, int &status)
{
    if (valid_attribute_name(which))
        return true;
    status = usage_error(command, "CHARACTERISTIC must be a UUID (2a37, 0x2a37 or 128-bit) or "
                                  "an object path");
    return false;
}

/* --offset of read and write: a position in a value of at most 65535 bytes. */
bool check_offset(const char *command, gint offset, int &status)
{
    // The callers narrow the offset to guint16 after this check. 65535 still fits; 65536 would
    // turn into 0 and address the start of the value.
    if (offset >= 0 && offset <= 0xffff)
        return true;
    status = usage_error(command, "--offset must be between 0 and 65535");
    return false;
}

/* "characteristic 2a37" */
std::string short_name(const GattAttribute &a)
{
    return std::string(kind_name(a.kind)) + " " + short_uuid(a.uuid);
}

/* path, kind, handle, uuid and name of an attribute, as JSON members. */
void attribute_json(JsonBuilder *b, const GattAttribute &a)
{
    // Adds members to an object the caller has already begun and will end, so print_value_json and
    // tree_json can put their own members around these.
    json_builder_set_member_name(b, "path");
    json_builder_add_string_value(b, a.path.c_str());
    json_builder_set_member_name(b, "kind");
    json_builder_add_string_value(b, kind_name(a.kind));
    json_builder_set_member_name(b, "handle");
    json_builder_add_int_value(b, a.handle);
    json_builder_set_member_name(b, "uuid");
    json_builder_add_string_value(b, a.uuid.c_str());
    add_string_or_null(b, "name", a.name);
}

/* The result of a read or (with the write `type`) a write. */
void print_value_json(const std::string &address, const GattAttribute &a, int offset, const char *type,
                      const Bytes &value)
{
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "address");
    json_builder_add_string_value(b, address.c_str());
    attribute_json(b, a);
    // A read passes null and gets no "type" member at all, rather than a null one.
    if (type) {
        json_builder_set_member_name(b, "type");
        json_builder_add_string_value(b, type);
    }
    json_builder_set_member_name(b, "offset");
    json_builder_add_int_value(b, offset);
    value_json(b, value);
    json_builder_end_object(b);
    Output::printJson(b);
}

// The a{sv} argument of the read, write and AcquireNotify calls, returned floating: the caller
// sinks it or hands it straight to g_variant_new, which takes it over. Defaults are left out:
// offset 0 with type "request" gives one entry, and offset 0 with no type gives an empty
// dictionary, which is still a valid argument.
GVariant *options_variant(guint16 offset, const char *type)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    if (offset > 0)
        g_variant_builder_add(&builder, "{sv}", "offset", g_variant_new_uint16(offset));
    if (type)
        g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string(type));
    return g_variant_builder_end(&builder);
}

/* Proxies for single calls: no signals, no property cache, so they belong
 * to no main context. */
constexpr GDBusProxyFlags kCallProxyFlags = static_cast<GDBusProxyFlags>(
    G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);

/* ---- gatt ------------------------------------------------------------------ */

bool has_flag(const GattAttribute &a, const char *flag)
{
    return std::find(a.flags.begin(), a.flags.end(), flag) != a.flags.end();
}

/* "read, write", made safe for the terminal. */
std::string flag_list(const GattAttribute &a)
{
    std::string flags;
    for (const std::string &f : a.flags)
        flags += (flags.empty() ? "" : ", ") + f;
    // The word "none" matters for the refusal message in cmd_write; print_tree_line leaves the
    // brackets out when there are no flags.
    return plain_text(flags.empty() ? "none" : flags);
}

// Prints the attribute, then its children one level deeper, so the output is in depth-first order:
// a service, its first characteristic, that one's descriptors, then the next characteristic.
void print_tree_line(int depth, const GattAttribute &a)
{
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    std::string kind = indent + kind_name(a.kind);
    // Pads indent and kind to 16 columns so that the handles line up across the levels. A
    // characteristic at depth 1 takes 2 + 14 = 16 and fits exactly. The max keeps resize from
    // cutting off a longer text.
    kind.resize(std::max<size_t>(kind.size(), 16), ' ');
    g_autofree gchar *text =
        g_strdup_printf("%s 0x%04x  %s", kind.c_str(), a.handle, plain_text(a.uuid).c_str());
    std::string line = text;
    if (!a.name.empty())
        line += "  " + a.name;
    if (!a.primary)
        line += "  (secondary)";
    if (!a.flags.empty())
        line += "  [" + flag_list(a) + "]";
    Output::line(line);
    for (const GattAttribute &child : a.children)
        print_tree_line(depth + 1, child);
}

// Writes one attribute as a whole object and recurses into its children. The member names depend
// on the kind: a service has "primary" and "characteristics", a characteristic has "flags" and
// "descriptors". A descriptor has none of these and ends the recursion. Empty lists are written as
// empty arrays, so a reader of the JSON finds the member in either case.
void tree_json(JsonBuilder *b, const GattAttribute &a)
{
    json_builder_begin_object(b);
    attribute_json(b, a);
    if (a.kind == GattAttribute::Kind::Service) {
        json_builder_set_member_name(b, "primary");
        json_builder_add_boolean_value(b, a.primary);
    }
    if (a.kind == GattAttribute::Kind::Characteristic) {
        json_builder_set_member_name(b, "flags");
        json_builder_begin_array(b);
        for (const std::string &f : a.flags)
            json_builder_add_string_value(b, f.c_str());
        json_builder_end_array(b);
    }
    if (a.kind != GattAttribute::Kind::Descriptor) {
        json_builder_set_member_name(b, a.kind == GattAttribute::Kind::Service ? "characteristics"
                                                                               : "descriptors");
        json_builder_begin_array(b);
        for (const GattAttribute &child : a.children)
            tree_json(b, child);
        json_builder_end_array(b);
    }
    json_builder_end_object(b);
}

/* ---- read -------------------------------------------------------------------- */

/* Ends early, with G_IO_ERROR_CANCELLED, once `cancellable` is cancelled. */
bool read_value(const GattAttribute &a, guint16 offset, GCancellable *cancellable, Bytes &value,
                GError **error)
{
    /* Held here, so that a proxy that cannot be made leaves nothing behind;
     * the calls take their own references. */
    Owned<GVariant> options = vantle_glib::sink(options_variant(offset, nullptr));
    if (a.kind == GattAttribute::Kind::Characteristic) {
        Owned<OrgBluezGattCharacteristic1> proxy(org_bluez_gatt_characteristic1_proxy_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, kCallProxyFlags, bluez::kBusName, a.path.c_str(), nullptr, error));
        g_autoptr(GVariant) out = nullptr;
        if (!proxy || !org_bluez_gatt_characteristic1_call_read_value_sync(proxy.get(), options.get(), &out,
                                                                           cancellable, error))
            return false;
        value = bytes_of(out);
        return true;
    }
    Owned<OrgBluezGattDescriptor1> proxy(org_bluez_gatt_descriptor1_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, kCallProxyFlags, bluez::kBusName, a.path.c_str(), nullptr, error));
    if (!proxy)
        return false;
    g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(
        G_DBUS_PROXY(proxy.get()), "ReadValue", g_variant_new("(@a{sv})", options.get()),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable, error);
    if (!reply)
        return false;
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(ay)"))) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "ReadValue answered %s",
                    g_variant_get_type_string(reply));
        return false;
    }
    g_autoptr(GVariant) bytes = g_variant_get_child_value(reply, 0);
    value = bytes_of(bytes);
    return true;
}

/* ---- write ------------------------------------------------------------------- */

bool write_value(const GattAttribute &a, const Bytes &value, guint16 offset, const char *type,
                 GCancellable *cancellable, GError **error)
{
    /* Held here as in read_value; ends early as it does. */
    Owned<GVariant> options = vantle_glib::sink(options_variant(offset, type));
    Owned<GVariant> bytes = vantle_glib::sink(bytes_variant(value));
    if (a.kind == GattAttribute::Kind::Characteristic) {
        Owned<OrgBluezGattCharacteristic1> proxy(org_bluez_gatt_characteristic1_proxy_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, kCallProxyFlags, bluez::kBusName, a.path.c_str(), nullptr, error));
        return proxy && org_bluez_gatt_characteristic1_call_write_value_sync(
                            proxy.get(), bytes.get(), options.get(), cancellable, error);
    }
    Owned<OrgBluezGattDescriptor1> proxy(org_bluez_gatt_descriptor1_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, kCallProxyFlags, bluez::kBusName, a.path.c_str(), nullptr, error));
    if (!proxy)
        return false;
    g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(
        G_DBUS_PROXY(proxy.get()), "WriteValue", g_variant_new("(@ay@a{sv})", bytes.get(), options.get()),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable, error);
    return reply != nullptr;
}

/* ---- notify -------------------------------------------------------------------- */

struct NotifyOptions {
    int count = 0;   /* 0: no limit */
    int seconds = 0; /* 0: no limit */
    enum class Way { Best, Acquire, Start };
    /* Best: AcquireNotify where BlueZ offers it, else StartNotify. */
    Way way = Way::Best;
    bool json = false;
    bool verbose = false;           /* say which way the values come */
    NotifyOutput *output = nullptr; /* where the values go */
};

/* One subscription's values, printed on the event thread as they come. */
struct NotifyStream {
    // Keeps references to both arguments, so they have to outlive the stream. In Notifier this
    // holds for the latch because latch_ is declared before stream_.
    NotifyStream(const NotifyOptions &o, Latch &l) : options(o), latch(l) {}

    const NotifyOptions &options;
    Latch &latch;
    /* Event thread only. */
    int received = 0;
    // Set when --count is reached and again by disarm; values that come in later are dropped
    // without being printed.
    bool done = false;

    void deliver(const Bytes &value);
};

void NotifyStream::deliver(const Bytes &value)
{
    if (done)
        return;
    options.output->add(value);
    received++;
    if (options.count > 0 && received >= options.count) {
        done = true;
        latch.fire("count");
    }
}

/* PropertiesChanged of the characteristic ("(sa{sv}as)", its interface
 * only): a new Value is one value. */
void on_value_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                      GVariant *parameters, gpointer data)
{
    g_autoptr(GVariant) changed = g_variant_get_child_value(parameters, 1);
    g_autoptr(GVariant) value = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING);
    if (value)
        static_cast<NotifyStream *>(data)->deliver(bytes_of(value));
}

/* The socket's source: each read is one value.  A wake-up reads every
 * value that is there (the socket is non-blocking), so a burst costs one
 * wake-up of the event thread, not one per value; at most kReadsPerWakeup
 * of them, so that a socket that never runs dry still lets the thread's
 * other sources (Ctrl-C, --seconds, the link watch) run in between. */
constexpr int kReadsPerWakeup = 256;

struct SocketReader {
    NotifyStream &stream;
    Latch &latch;
    int fd;
    size_t mtu;          /* as BlueZ announced it; 0: none */
    size_t oversize = 0; /* the size of a packet over the MTU */
};

gboolean on_socket_ready(gint, GIOCondition, gpointer data)
{
    auto *reader = static_cast<SocketReader *>(data);
    Bytes packet;
    for (int reads = 0; reads < kReadsPerWakeup; reads++) {
        switch (vantle_glib::read_packet(reader->fd, packet)) {
        case vantle_glib::PacketRead::None:
            return G_SOURCE_CONTINUE;
        case vantle_glib::PacketRead::Closed:
        case vantle_glib::PacketRead::Failed:
            reader->latch.fire("closed");
            return G_SOURCE_REMOVE;
        case vantle_glib::PacketRead::Packet:
            break;
        }
        /* Shown whole, and the end: a value the link cannot carry. */
        const bool oversize = reader->mtu > 0 && packet.size() > reader->mtu;
        if (oversize) {
            reader->oversize = packet.size();
            reader->latch.fire("oversize");
        }
        reader->stream.deliver(packet);
        if (oversize)
            return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE; /* the rest on the next wake-up */
}

/* What a subscription holds while it runs; made and released on the event
 * thread. */
struct Subscription {
    Owned<OrgBluezGattCharacteristic1> proxy; /* for the calls only */
    vantle_glib::Subscription values;         /* the characteristic's PropertiesChanged */
    AttachedSource timer;
    AttachedSource socket;
    int fd = -1; /* owned, when acquired */
    // The socket's source holds a plain pointer to this, so the source has to go first. disarm
    // sees to that; the reader itself is freed with the Notifier.
    std::unique_ptr<SocketReader> reader;
};

/* The end of the link while notifying, told apart from a socket BlueZ
 * closed for another reason: the signals saying so may come just after. */
bool link_lost_soon(DeviceWatch &watch)
{
    // One deadline for the whole loop, so that unrelated changes of the device cannot stretch the
    // wait beyond a second. What counts in the end is the last answer of linkLost, also when the
    // wait ran out.
    const gint64 deadline = g_get_monotonic_time() + kLinkSettleUs;
    while (!watch.linkLost()) {
        if (!watch.waitForChange(watch.changes(), deadline))
            break;
    }
    return watch.linkLost();
}

/* One subscription: made, waited on and ended.  The proxy, the timer and
 * the socket's source are made and released on the event thread; the latch
 * tells the main thread what ended it. */
class Notifier {
public:
    Notifier(EventThread &events, DeviceWatch &watch, const GattAttribute &a, const NotifyOptions &options)
        : events_(events), watch_(watch), a_(a), options_(options), stream_(options, latch_)
    {
    }
    int run(const std::string &address);

private:
    void arm(GError **error); /* event thread */
    bool start(GError **error);
    void watchSocket(guint16 mtu);
    void disarm(); /* event thread */
    int end(const std::string &reason, const std::string &address);

    EventThread &events_;
    DeviceWatch &watch_;
    const GattAttribute &a_;
    const NotifyOptions &options_;
    Latch latch_;
    NotifyStream stream_;
    Subscription sub_;
    bool acquiring_ = false; /* main thread */
};

int Notifier::run(const std::string &address)
{
    g_autoptr(GError) error = nullptr;
    events_.invokeSync([&] { arm(&error); });
    const bool started = sub_.proxy && start(&error);
    int status = kExitOk;
    if (!started) {
        status = gatt_call_failed(
            watch_, (acquiring_ ? "acquire the notifications of " : "notify ") + short_name(a_), a_, error);
        latch_.fire("failed");
    }
    if (events_.interrupted())
        latch_.fire("interrupt");
    const std::string reason = latch_.wait();
    events_.invokeSync([this] { disarm(); });
    if (started)
        status = end(reason, address);
    events_.invokeSync([this] { sub_.proxy.reset(); });
    return status;
}

void Notifier::arm(GError **error)
{
    events_.onInterrupt([this] { latch_.fire("interrupt"); });
    watch_.onLinkLost([this] { latch_.fire("link"); });
    if (options_.seconds > 0)
        sub_.timer = events_.addTimeout(static_cast<unsigned>(options_.seconds) * 1000, [this] {
            latch_.fire("seconds");
            return false;
        });
    /* For calls only: a proxy that loads the properties also subscribes
     * to their changes, and would receive each value a second time. */
    sub_.proxy.reset(org_bluez_gatt_characteristic1_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, kCallProxyFlags, bluez::kBusName, a_.path.c_str(), nullptr, error));
}

/* Why AcquireNotify is not for this characteristic now, or null when it
 * is: BlueZ offers it to a characteristic that notifies (not one that only
 * indicates) while no other client holds its notifications. */
const char *why_not_acquired(GDBusConnection *bus, const GattAttribute &a)
{
    if (!has_flag(a, "notify"))
        return "it indicates and does not notify";
    Owned<GVariant> props = properties_of(bus, a.path, bluez::kGattCharacteristicInterface, nullptr);
    gboolean held = FALSE;
    if (props && g_variant_lookup(props.get(), "NotifyAcquired", "b", &held) && held)
        return "another client has acquired its notifications";
    if (props && g_variant_lookup(props.get(), "Notifying", "b", &held) && held)
        return "another client has its notifications started";
    return nullptr;
}

/* The choice of --verbose, on standard error beside the library's lines. */
void tell_way(const NotifyOptions &options, const std::string &text)
{
    if (options.verbose)
        fprintf(stderr, "vantle: %s\n", text.c_str());
}

bool Notifier::start(GError **error)
{
    using Way = NotifyOptions::Way;
    const std::string name = short_name(a_);
    GDBusConnection *bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(sub_.proxy.get()));
    const char *whyNot = options_.way == Way::Best ? why_not_acquired(bus, a_) : nullptr;
    acquiring_ = options_.way == Way::Acquire || (options_.way == Way::Best && !whyNot);
    std::string told;
    if (acquiring_) {
        guint16 mtu = 0;
        sub_.fd = vantle_glib::acquire_notify(G_DBUS_PROXY(sub_.proxy.get()), kCallTimeoutMs,
                                              watch_.cancellable(), mtu, error);
        if (sub_.fd >= 0) {
            tell_way(options_, "the values of " + name + " come from the socket of AcquireNotify (MTU " +
                                   std::to_string(mtu) + ")");
            watchSocket(mtu);
            return true;
        }
        /* Refused by BlueZ (another client came first, say): the values
         * can still come as Value changes. */
        g_autofree gchar *remote = g_dbus_error_get_remote_error(*error);
        if (options_.way == Way::Acquire || watch_.linkLost() || !remote ||
            !g_str_has_prefix(remote, bluez::kErrorPrefix))
            return false;
        told = "AcquireNotify of " + name + " refused (" + dbus_error_text((*error)->message) +
               "); StartNotify instead";
        g_clear_error(error);
        acquiring_ = false;
    } else if (whyNot) {
        told = "the values of " + name + " come from StartNotify: " + whyNot;
    } else {
        told = "the values of " + name + " come from StartNotify (--no-acquire)";
    }
    /* Subscribed on the event thread, so the values are delivered there. */
    events_.invokeSync([this, bus] {
        sub_.values = subscribe_signal(bus, bluez::kBusName, bluez::kPropertiesInterface, "PropertiesChanged",
                                       a_.path.c_str(), bluez::kGattCharacteristicInterface, on_value_changed,
                                       &stream_);
    });
    /* Told once the values come. */
    if (!org_bluez_gatt_characteristic1_call_start_notify_sync(sub_.proxy.get(), watch_.cancellable(), error))
        return false;
    tell_way(options_, told);
    return true;
}

void Notifier::watchSocket(guint16 mtu)
{
    g_unix_set_fd_nonblocking(sub_.fd, TRUE, nullptr);
    sub_.reader.reset(new SocketReader{stream_, latch_, sub_.fd, mtu});
    events_.invokeSync([this] {
        sub_.socket.reset(
            g_unix_fd_source_new(sub_.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)));
        g_source_set_callback(sub_.socket.get(), G_SOURCE_FUNC(on_socket_ready), sub_.reader.get(), nullptr);
        g_source_attach(sub_.socket.get(), events_.context());
    });
}

void Notifier::disarm()
{
    events_.onInterrupt([this] { watch_.interrupt(); });
    watch_.onLinkLost({});
    stream_.done = true;
    sub_.timer.reset();
    sub_.socket.reset();
    sub_.values = vantle_glib::Subscription();
}

/* The end of a subscription that started: StopNotify unless the link is
 * gone; closing the socket is what ends an acquired one. */
int Notifier::end(const std::string &reason, const std::string &address)
{
    int status = kExitOk;
    if (reason == "link" || (reason == "closed" && link_lost_soon(watch_))) {
        status = link_ended(watch_, address, "while notifying");
    } else if (reason == "oversize") {
        fail_message("%s sent a value of %zu bytes for %s, more than the MTU of %zu bytes BlueZ announced; "
                     "the device is at fault",
                     address.c_str(), sub_.reader->oversize, short_name(a_).c_str(), sub_.reader->mtu);
        status = kExitFailure;
    } else if (reason == "closed") {
        fail_message("BlueZ closed the notification socket of %s (%s)", short_name(a_).c_str(),
                     a_.path.c_str());
        status = kExitFailure;
    } else if (sub_.fd < 0) {
        g_autoptr(GError) error = nullptr;
        if (!org_bluez_gatt_characteristic1_call_stop_notify_sync(sub_.proxy.get(), nullptr, &error))
            status = gatt_call_failed(watch_, "stop the notifications of " + short_name(a_), a_, error);
    }
    if (sub_.fd >= 0)
        close(sub_.fd);
    sub_.fd = -1;
    return status;
}

} // namespace

/* ---- the commands ------------------------------------------------------------- */

int cmd_gatt(int argc, char **argv)
{
    DeviceOptions options;
    int status = kExitUsage;
    if (!parse_device_command("gatt", "ADDRESS",
                              "Connects and shows the device's GATT services, each with its "
                              "characteristics (handle,\nUUID, name of well-known ones, flags) "
                              "and their descriptors, then disconnects.",
                              {}, 1, "needs exactly one ADDRESS", options, argc, argv, status))
        return status;
    const bool json = options.global.json;
    return run_on_device(options,
                         [&](EventThread &, DeviceWatch &, GDBusConnection *, const GattTree &tree) -> int {
                             // In text form a device without services prints nothing; the JSON
                             // below still gives an object with an empty "services" array.
                             if (!json) {
                                 for (const GattAttribute &service : tree.services)
                                     print_tree_line(0, service);
                                 return kExitOk;
                             }
                             g_autoptr(JsonBuilder) b = json_builder_new();
                             json_builder_begin_object(b);
                             json_builder_set_member_name(b, "address");
                             json_builder_add_string_value(b, options.target.address.c_str());
                             json_builder_set_member_name(b, "path");
                             json_builder_add_string_value(b, tree.devicePath.c_str());
                             json_builder_set_member_name(b, "services");
                             json_builder_begin_array(b);
                             for (const GattAttribute &service : tree.services)
                                 tree_json(b, service);
                             json_builder_end_array(b);
                             json_builder_end_object(b);
                             Output::printJson(b);
                             return kExitOk;
                         });
}

int cmd_read(int argc, char **argv)
{
    DeviceOptions options;
    gint offset = 0;
    int status = kExitUsage;
    if (!parse_device_command(
            "read", "ADDRESS CHARACTERISTIC",
            "Connects, reads the value of a characteristic (or of a descriptor), prints it as "
            "hex and,\nwhen every byte is printable, as text, then disconnects. CHARACTERISTIC is "
            "a 16-bit or\n128-bit UUID (2a19, 0x2a19, 00002a19-0000-1000-8000-00805f9b34fb) or an "
            "object path.",
            {{"offset", 0, 0, G_OPTION_ARG_INT, &offset, "Read from byte OFFSET of the value (default 0)",
              "OFFSET"}},
            2, "needs an ADDRESS and a CHARACTERISTIC", options, argc, argv, status))
        return status;
    if (!check_attribute_argument("read", argv[2], status))
        return status;
    if (!check_offset("read", offset, status))
        return status;
    return run_on_attribute(
        options, argv[2], [&](EventThread &, DeviceWatch &watch, const GattAttribute &a) -> int {
            Bytes value;
            g_autoptr(GError) error = nullptr;
            if (!read_value(a, static_cast<guint16>(offset), watch.cancellable(), value, &error))
                return gatt_call_failed(watch, "read " + short_name(a), a, error);
            if (!options.global.json) {
                Output::line(value_text(value));
                return kExitOk;
            }
            print_value_json(options.target.address, a, offset, nullptr, value);
            return kExitOk;
        });
}

int cmd_write(int argc, char **argv)
{
    DeviceOptions options;
    gint offset = 0;
    gboolean withoutResponse = FALSE;
    g_autofree gchar *text = nullptr;
    int status = kExitUsage;
    if (!parse_device_command(
            "write", "ADDRESS CHARACTERISTIC [DATA]",
            "Connects, writes DATA to a characteristic (or a descriptor), then disconnects. "
            "DATA is hex\n(0a1b, 0x0a1b, 0a:1b or \"0a 1b\"); --text writes a string's bytes instead. "
            "CHARACTERISTIC is a\n16-bit or 128-bit UUID or an object path. A characteristic is "
            "written with a write request\n(answered by the device) unless --without-response "
            "asks for a write command.",
            {{"text", 0, 0, G_OPTION_ARG_STRING, &text, "Write the bytes of STRING instead of DATA",
              "STRING"},
             {"without-response", 0, 0, G_OPTION_ARG_NONE, &withoutResponse,
              "Write without response (a write command)", nullptr},
             {"offset", 0, 0, G_OPTION_ARG_INT, &offset, "Write at byte OFFSET of the value (default 0)",
              "OFFSET"}},
            -1, nullptr, options, argc, argv, status))
        return status;
    if (argc != (text ? 3 : 4))
        return usage_error("write", text ? "takes an ADDRESS and a CHARACTERISTIC with --text"
                                         : "needs an ADDRESS, a CHARACTERISTIC and DATA");
    if (!check_attribute_argument("write", argv[2], status))
        return status;
    Bytes value;
    if (text)
        value.assign(text, text + strlen(text));
    else if (!parse_hex(argv[3], value))
        return usage_error("write", "DATA must be whole bytes of hex: 0a1b, 0a:1b or \"0a 1b\"");
    if (!check_offset("write", offset, status))
        return status;
    return run_on_attribute(
        options, argv[2], [&](EventThread &, DeviceWatch &watch, const GattAttribute &a) -> int {
            const bool characteristic = a.kind == GattAttribute::Kind::Characteristic;
            if (withoutResponse && !characteristic) {
                fail_message("a descriptor is always written with a request; --without-response is "
                             "for characteristics");
                return kExitUsage;
            }
            /* BlueZ sends a write command whatever the flags say, and a device
         * drops one it does not take without a word: refuse it here. */
            if (withoutResponse && !has_flag(a, "write-without-response")) {
                fail_message("%s does not take writes without response (its flags: %s); write "
                             "it without --without-response",
                             short_name(a).c_str(), flag_list(a).c_str());
                return kExitUsage;
            }
            const char *type = !characteristic ? nullptr : withoutResponse ? "command" : "request";
            g_autoptr(GError) error = nullptr;
            if (!write_value(a, value, static_cast<guint16>(offset), type, watch.cancellable(), &error))
                return gatt_call_failed(watch, "write " + short_name(a), a, error);
            if (!options.global.json) {
                g_autofree gchar *done = g_strdup_printf(
                    "Wrote %zu %s to %s%s.", value.size(), value.size() == 1 ? "byte" : "bytes",
                    short_name(a).c_str(), withoutResponse ? " without response" : "");
                Output::line(done);
                return kExitOk;
            }
            print_value_json(options.target.address, a, offset, type ? type : "request", value);
            return kExitOk;
        });
}

int cmd_notify(int argc, char **argv)
{
    DeviceOptions options;
    NotifyOptions notifyOptions;
    gboolean acquire = FALSE, noAcquire = FALSE;
    int status = kExitUsage;
    if (!parse_device_command(
            "notify", "ADDRESS CHARACTERISTIC",
            "Connects, subscribes to a characteristic's notifications (or indications) and "
            "prints one\nline per value as it comes: the local time and the value as hex (and "
            "text when printable);\nwith --json one JSON object per line. Ctrl-C, --count or "
            "--seconds ends it: the\nsubscription is stopped and the device disconnected. The "
            "values come from the socket BlueZ\nhands out with AcquireNotify where it offers one "
            "(the characteristic notifies and no\nother client holds its notifications), else "
            "from Value changes after StartNotify;\n--verbose says which. A device that ends the "
            "connection, or BlueZ removing the\ncharacteristic meanwhile, ends the command with "
            "status 7. Values a reader of the output\ncannot take in time are dropped and "
            "counted on standard error.",
            {{"count", 0, 0, G_OPTION_ARG_INT, &notifyOptions.count, "End after N values (default: no limit)",
              "N"},
             {"seconds", 0, 0, G_OPTION_ARG_INT, &notifyOptions.seconds,
              "End after SECONDS (default: no limit)", "SECONDS"},
             {"acquire", 0, 0, G_OPTION_ARG_NONE, &acquire,
              "Take the values from BlueZ's notification socket (AcquireNotify) only", nullptr},
             {"no-acquire", 0, 0, G_OPTION_ARG_NONE, &noAcquire,
              "Take the values from Value changes after StartNotify only", nullptr}},
            2, "needs an ADDRESS and a CHARACTERISTIC", options, argc, argv, status))
        return status;
    if (!check_attribute_argument("notify", argv[2], status))
        return status;
    if (notifyOptions.count < 0)
        return usage_error("notify", "--count must be a positive number");
    if (notifyOptions.seconds < 0 || notifyOptions.seconds > 24 * 3600)
        return usage_error("notify", "--seconds must be between 1 and 86400");
    if (acquire && noAcquire)
        return usage_error("notify", "--acquire and --no-acquire exclude each other");
    using Way = NotifyOptions::Way;
    notifyOptions.way = acquire ? Way::Acquire : noAcquire ? Way::Start : Way::Best;
    notifyOptions.verbose = options.global.verbose;
    notifyOptions.json = options.global.json;
    const std::string which = argv[2];
    /* Written to by its own thread from here on; whatever it still holds
     * is written when the command is over. */
    fflush(stdout);
    NotifyOutput output(STDOUT_FILENO, notifyOptions.json, kNotifyOutputLimit);
    notifyOptions.output = &output;
    return run_on_attribute(
        options, which, [&](EventThread &events, DeviceWatch &watch, const GattAttribute &a) -> int {
            if (a.kind != GattAttribute::Kind::Characteristic) {
                fail_message("%s is a descriptor; only characteristics notify", plain_text(which).c_str());
                return kExitUsage;
            }
            return Notifier(events, watch, a, notifyOptions).run(options.target.address);
        });
}

} // namespace vantle_cli
