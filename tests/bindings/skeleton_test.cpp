// SPDX-License-Identifier: MIT
/* The server side of the bindings: change batching, flushing, method calls
 * through the handler signals, the interfaces' own PropertiesChanged, and
 * file descriptors. */
#include <fcntl.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>

#include "binding_bus.h"
#include "vantle/bluez_names.h"
#include "vantle/dbus-bluez-src/org-bluez-adapter1.h"
#include "vantle/dbus-bluez-src/org-bluez-device1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattcharacteristic1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattdescriptor1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattservice1.h"

namespace binding_test {
namespace {

// Skeletons live on the server thread: the tests create, export and write them inside callbacks
// given to server_, while the test thread looks at the results through client_, proxies and a
// SignalRecorder.
class SkeletonTest : public BusTest {};

// Connected to plain "notify" with no property name, so it counts a notification of whichever
// property changed. The int is not atomic; it is incremented on the thread that writes the
// property and must be read there too.
void countNotify(GObject *, GParamSpec *, gpointer count)
{
    ++*static_cast<int *>(count);
}

/* The standard change signal of the adapter interface, as text. */
std::string standardChange(const char *dictionary)
{
    // Going through parse() and print() gives the expected text the same spelling as a received
    // signal. For example, "{'Alias': <'third'>}" becomes the whole parameter tuple for
    // org.bluez.Adapter1 with an empty invalidated list.
    Owned<gchar> text(g_strdup_printf("('org.bluez.Adapter1', %s, @as [])", dictionary));
    return print(parse("(sa{sv}as)", text.get()).get());
}

// The interface name has to be compared as well as the member, because some BlueZ interfaces
// declare a PropertiesChanged signal of their own with the same member name and signature.
void expectStandard(const SignalRecorder::Signal &signal, const std::string &parameters)
{
    EXPECT_EQ(signal.interface, bluez::kPropertiesInterface);
    EXPECT_EQ(signal.member, "PropertiesChanged");
    EXPECT_EQ(print(signal.parameters.get()), parameters);
}

/* All writes of one main-loop pass go out as at most one PropertiesChanged
 * holding the properties whose value differs from the start of the batch,
 * the one first written last listed first.  Each case ends with a marker
 * write in a later pass, so "nothing sent" is seen without waiting blindly. */
TEST_F(SkeletonTest, WritesOfOnePassAreAnnouncedTogether)
{
    struct Batch {
        const char *name;
        // When false, the skeleton is exported in the same callback but after the writes, so at
        // the time of the writes it has no connection to announce them on.
        bool exportedBeforeWrites;
        std::function<void(OrgBluezAdapter1 *)> writes;
        // Expected "notify" emissions from the writes alone. It counts each real change of value,
        // including one that a later write takes back, so it can be larger than the number of
        // properties announced.
        int notifications;
        // One dictionary text for each signal expected before the marker, in order. Empty means
        // that the marker is the first signal to arrive.
        std::vector<const char *> announced;
    };
    // A list with no strings, which is a different value from a NULL list: writing it to a new
    // skeleton counts as a change and is announced as an empty array.
    const gchar *const empty[] = {nullptr};
    const std::vector<Batch> batches = {
        {"values it already holds",
         true,
         [](OrgBluezAdapter1 *s) {
             // These are the values a new skeleton starts with, so no write changes anything: zero
             // notifications and no signal.
             org_bluez_adapter1_set_powered(s, FALSE);
             org_bluez_adapter1_set_alias(s, nullptr);
             org_bluez_adapter1_set_class(s, 0);
             org_bluez_adapter1_set_uuids(s, nullptr);
         },
         0,
         {}},
        {"FALSE, TRUE, FALSE",
         true,
         [](OrgBluezAdapter1 *s) {
             // Both writes change the stored value, hence two notifications, but the batch starts
             // and ends at FALSE, so nothing is announced.
             org_bluez_adapter1_set_powered(s, TRUE);
             org_bluez_adapter1_set_powered(s, FALSE);
         },
         2,
         {}},
        {"three aliases",
         true,
         [](OrgBluezAdapter1 *s) {
             // Three different strings give three notifications, yet the single signal carries
             // just the value held at the end of the pass.
             org_bluez_adapter1_set_alias(s, "first");
             org_bluez_adapter1_set_alias(s, "second");
             org_bluez_adapter1_set_alias(s, "third");
         },
         3,
         {"{'Alias': <'third'>}"}},
        {"Powered, then Alias",
         true,
         [](OrgBluezAdapter1 *s) {
             org_bluez_adapter1_set_powered(s, TRUE);
             org_bluez_adapter1_set_alias(s, "kitchen");
         },
         2,
         {"{'Alias': <'kitchen'>, 'Powered': <true>}"}},
        {"Alias back to its start, Powered changed",
         true,
         [](OrgBluezAdapter1 *s) {
             org_bluez_adapter1_set_alias(s, "passing");
             org_bluez_adapter1_set_powered(s, TRUE);
             // Alias goes from NULL to "passing" and back to NULL, so it drops out of the batch
             // although it was notified twice. With Powered that makes three notifications and one
             // announced property.
             org_bluez_adapter1_set_alias(s, nullptr);
         },
         3,
         {"{'Powered': <true>}"}},
        {"UUIDs from NULL to empty",
         true,
         [&](OrgBluezAdapter1 *s) { org_bluez_adapter1_set_uuids(s, empty); },
         1,
         {"{'UUIDs': <@as []>}"}},
        {"numbers",
         true,
         [](OrgBluezAdapter1 *s) {
             // Zero is already stored, so this write neither notifies nor appears in the signal;
             // the single notification comes from the next line.
             org_bluez_adapter1_set_discoverable_timeout(s, 0);
             // The largest 32-bit unsigned value, 2^32 - 1, which would show up as -1 if it were
             // treated as signed anywhere on the way.
             org_bluez_adapter1_set_pairable_timeout(s, 4294967295u);
         },
         1,
         {"{'PairableTimeout': <uint32 4294967295>}"}},
        {"writes before the export",
         false,
         [](OrgBluezAdapter1 *s) {
             // The two notifications still happen without a connection. The export that follows in
             // the same pass does not announce these values afterwards, so the client sees the
             // marker alone.
             org_bluez_adapter1_set_alias(s, "early");
             org_bluez_adapter1_set_powered(s, TRUE);
         },
         2,
         {}},
    };
    int index = 0;
    for (const Batch &b : batches) {
        SCOPED_TRACE(b.name);
        // Each case gets its own object path, "/batch/0", "/batch/1" and so on, so that its
        // recorder is not fed with signals from the skeletons of earlier cases.
        std::string path = "/batch/" + std::to_string(index++);
        // The recorder is created before the export and the writes, so it is already listening
        // when the first change goes out.
        SignalRecorder signals(client_.get(), path.c_str());
        OrgBluezAdapter1 *skeleton = nullptr;
        int notifications = 0; /* counted on the server thread */
        server_.run([&] {
            skeleton = server_.keep(org_bluez_adapter1_skeleton_new());
            g_signal_connect(skeleton, "notify", G_CALLBACK(countNotify), &notifications);
            if (b.exportedBeforeWrites)
                server_.exportOnServer(G_DBUS_INTERFACE_SKELETON(skeleton), path.c_str());
        });
        int counted = -1;
        // All writes sit in one callback because the idle source that announces them cannot be
        // dispatched until the callback returns. Splitting them over several run() calls would
        // split the batch.
        server_.run([&] {
            b.writes(skeleton);
            // Copied here, before the marker write, since setting Modalias raises the same counter
            // once more.
            counted = notifications;
            if (!b.exportedBeforeWrites)
                server_.exportOnServer(G_DBUS_INTERFACE_SKELETON(skeleton), path.c_str());
        });
        // Needs a run() call of its own: in the callback above, Modalias would join the batch
        // under test instead of following it as a separate signal.
        server_.run([&] { org_bluez_adapter1_set_modalias(skeleton, "marker"); });

        // The extra one is the marker. For a case that announces nothing, this waits for one
        // signal.
        ASSERT_TRUE(signals.waitFor(b.announced.size() + 1));
        EXPECT_EQ(counted, b.notifications);
        // An exact count catches a batch that was sent in several pieces, and it has to be an
        // ASSERT because the loop below indexes the list by the expected size.
        ASSERT_EQ(signals.signals().size(), b.announced.size() + 1);
        for (size_t i = 0; i < b.announced.size(); ++i)
            expectStandard(signals.signals()[i], standardChange(b.announced[i]));
        expectStandard(signals.signals().back(), standardChange("{'Modalias': <'marker'>}"));
    }
}

/* The announcing idle source: named after the unit, default priority, in
 * the skeleton's context.  A flush sends the batch at once (the server stays
 * inside the flushing dispatch until the client has it) and removes the
 * source; a flush with nothing pending sends nothing. */
TEST_F(SkeletonTest, FlushSendsAtOnceAndCancelsTheIdleSource)
{
    SignalRecorder signals(client_.get(), "/flush");
    OrgBluezAdapter1 *skeleton = server_.exportSkeleton(org_bluez_adapter1_skeleton_new, "/flush");

    // The defaults are chosen to fail the checks below, for example priority -1 and
    // foundAfterFlush true, so a field that the callback did not reach cannot pass by accident.
    struct Seen {
        bool found = false;
        std::string name;
        gint priority = -1;
        bool inSkeletonContext = false;
        bool destroyedByFlush = false;
        bool foundAfterFlush = true;
        bool clientHadSignal = false;
    } seen;
    std::mutex mutex; /* guards received */
    std::condition_variable cond;
    bool received = false;
    // Posted instead of run, because the callback stays blocked until the test thread reports the
    // signal, and the test thread must be free to wait for it.
    auto flushing = server_.post([&] {
        org_bluez_adapter1_set_alias(skeleton, "flushed");
        // The announcing source has the skeleton as its callback data, which is what makes it
        // possible to find it here without a source id.
        GSource *idle = g_main_context_find_source_by_user_data(server_.context(), skeleton);
        if (idle == nullptr)
            return;
        // The flush destroys the source and the context drops its reference. This extra reference
        // keeps the memory valid for g_source_is_destroyed() afterwards.
        Owned<GSource> held(g_source_ref(idle));
        seen.found = true;
        // A source may have no name, and a std::string must not be built from a null pointer.
        seen.name = g_source_get_name(idle) ? g_source_get_name(idle) : "(unnamed)";
        seen.priority = g_source_get_priority(idle);
        seen.inSkeletonContext = g_source_get_context(idle) == server_.context();
        g_dbus_interface_skeleton_flush(G_DBUS_INTERFACE_SKELETON(skeleton));
        seen.destroyedByFlush = g_source_is_destroyed(idle);
        seen.foundAfterFlush =
            g_main_context_find_source_by_user_data(server_.context(), skeleton) != nullptr;
        std::unique_lock<std::mutex> lock(mutex);
        // While this callback waits, the server's main loop cannot dispatch the idle source, so a
        // signal that arrives now was sent by the flush itself. The predicate covers a report made
        // before the wait began; after five seconds the wait gives up and returns false.
        seen.clientHadSignal = cond.wait_for(lock, 5s, [&] { return received; });
    });
    // The result is passed on even when it is false; the server callback then runs into its own
    // timeout and clientHadSignal stays false.
    const bool arrived = signals.waitFor(1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        received = arrived;
    }
    cond.notify_all();
    // The posted callback refers to seen, mutex and cond on this stack frame, so it has to be
    // finished before seen is read or the frame goes away.
    ASSERT_TRUE(flushing->finished());

    ASSERT_TRUE(seen.found) << "no idle source carries the skeleton";
    EXPECT_EQ(seen.name, "[generated] _org_bluez_adapter1_emit_changed");
    EXPECT_EQ(seen.priority, G_PRIORITY_DEFAULT);
    EXPECT_TRUE(seen.inSkeletonContext);
    EXPECT_TRUE(seen.destroyedByFlush);
    EXPECT_FALSE(seen.foundAfterFlush);
    EXPECT_TRUE(seen.clientHadSignal) << "the flushed change did not arrive while the server was "
                                         "still inside the flushing dispatch";

    server_.run([&] {
        // The batch was already sent by the first flush, so this one finds nothing pending. A
        // repeated or empty signal would arrive before the marker and break the exact count of two
        // below.
        g_dbus_interface_skeleton_flush(G_DBUS_INTERFACE_SKELETON(skeleton));
        org_bluez_adapter1_set_modalias(skeleton, "marker");
    });
    ASSERT_TRUE(signals.waitFor(2));
    ASSERT_EQ(signals.signals().size(), 2u);
    expectStandard(signals.signals()[0], standardChange("{'Alias': <'flushed'>}"));
    expectStandard(signals.signals()[1], standardChange("{'Modalias': <'marker'>}"));
}

/* What the skeletons' handlers saw, in order. */
struct Handled {
    std::mutex mutex; /* guards seen */
    std::vector<std::string> seen;
    // Called from the handlers on the server thread while the test thread may be reading, hence
    // the lock.
    void add(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(what);
    }
    // Returns a copy, so the caller can inspect the list after the lock has been released.
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

// Records the call and leaves the invocation untouched. Returning FALSE lets the emission go on,
// and since no other handler takes the call, the skeleton sends the error reply. Completing the
// invocation here as well would answer the call twice.
gboolean declineRemoveDevice(OrgBluezAdapter1 *, GDBusMethodInvocation *, const gchar *device, gpointer data)
{
    static_cast<Handled *>(data)->add(std::string("RemoveDevice ") + device);
    return FALSE;
}

gboolean answerSetDiscoveryFilter(OrgBluezAdapter1 *object, GDBusMethodInvocation *invocation,
                                  GVariant *filter, gpointer data)
{
    static_cast<Handled *>(data)->add("SetDiscoveryFilter " + print(filter));
    // Completing sends the reply and gives up the handler's ownership of the invocation, so it
    // must not be used afterwards. The call is recorded first, so that the entry is in the list
    // before the client sees the reply.
    org_bluez_adapter1_complete_set_discovery_filter(object, invocation);
    return TRUE;
}

gboolean answerConnectProfile(OrgBluezDevice1 *object, GDBusMethodInvocation *invocation, const gchar *uuid,
                              gpointer data)
{
    static_cast<Handled *>(data)->add(std::string("ConnectProfile ") + uuid);
    org_bluez_device1_complete_connect_profile(object, invocation);
    // TRUE claims the call and stops the emission; it has to go together with a completed
    // invocation, otherwise the caller would wait for a reply.
    return TRUE;
}

gboolean answerConnect(OrgBluezDevice1 *object, GDBusMethodInvocation *invocation, gpointer data)
{
    static_cast<Handled *>(data)->add("Connect");
    org_bluez_device1_complete_connect(object, invocation);
    return TRUE;
}

/* A call goes to the first handler that returns TRUE; without one the
 * skeleton answers UnknownMethod "Method %s is not implemented on interface
 * %s".  GattService1 declares no methods, so GDBus refuses every call. */
TEST_F(SkeletonTest, CallsAreAnsweredThroughHandlerSignals)
{
    Handled handled;
    server_.run([&] {
        auto *adapter = server_.keep(org_bluez_adapter1_skeleton_new());
        // RemoveDevice has a handler that declines and StartDiscovery has none at all; both routes
        // must end in the same UnknownMethod error.
        g_signal_connect(adapter, "handle-remove-device", G_CALLBACK(declineRemoveDevice), &handled);
        g_signal_connect(adapter, "handle-set-discovery-filter", G_CALLBACK(answerSetDiscoveryFilter),
                         &handled);
        server_.exportOnServer(G_DBUS_INTERFACE_SKELETON(adapter), "/calls/adapter");
        auto *device = server_.keep(org_bluez_device1_skeleton_new());
        g_signal_connect(device, "handle-connect-profile", G_CALLBACK(answerConnectProfile), &handled);
        g_signal_connect(device, "handle-connect", G_CALLBACK(answerConnect), &handled);
        server_.exportOnServer(G_DBUS_INTERFACE_SKELETON(device), "/calls/device");
        server_.exportOnServer(
            G_DBUS_INTERFACE_SKELETON(server_.keep(org_bluez_gatt_characteristic1_skeleton_new())),
            "/calls/characteristic");
        server_.exportOnServer(
            G_DBUS_INTERFACE_SKELETON(server_.keep(org_bluez_gatt_descriptor1_skeleton_new())),
            "/calls/descriptor");
        server_.exportOnServer(
            G_DBUS_INTERFACE_SKELETON(server_.keep(org_bluez_gatt_service1_skeleton_new())),
            "/calls/service");
    });
    auto adapter = proxy(org_bluez_adapter1_proxy_new_sync, "/calls/adapter");
    auto device = proxy(org_bluez_device1_proxy_new_sync, "/calls/device");
    auto characteristic = proxy(org_bluez_gatt_characteristic1_proxy_new_sync, "/calls/characteristic");
    auto descriptor = proxy(org_bluez_gatt_descriptor1_proxy_new_sync, "/calls/descriptor");
    ASSERT_TRUE(adapter && device && characteristic && descriptor);
    Owned<GVariant> filter = parse("a{sv}", "{'Transport': <'le'>}");
    Owned<GVariant> options = parse("a{sv}", "{}");

    struct Call {
        const char *name;
        // Makes the blocking call on the test thread, returns its success and fills the error on
        // failure.
        std::function<gboolean(GError **)> call;
        const char *unknownMethod; /* expected message; "" for GDBus's own; nullptr: success */
        const char *handlerSaw;    /* nullptr when no handler ran */
    };
    const std::vector<Call> calls = {
        {"Adapter1.StartDiscovery without handler",
         [&](GError **e) { return org_bluez_adapter1_call_start_discovery_sync(adapter.get(), nullptr, e); },
         "Method StartDiscovery is not implemented on interface org.bluez.Adapter1", nullptr},
        {"Adapter1.RemoveDevice declined",
         [&](GError **e) {
             return org_bluez_adapter1_call_remove_device_sync(adapter.get(), "/org/bluez/hci0/dev_1",
                                                               nullptr, e);
         },
         "Method RemoveDevice is not implemented on interface org.bluez.Adapter1",
         "RemoveDevice /org/bluez/hci0/dev_1"},
        {"Adapter1.SetDiscoveryFilter answered",
         [&](GError **e) {
             return org_bluez_adapter1_call_set_discovery_filter_sync(adapter.get(), filter.get(), nullptr,
                                                                      e);
         },
         nullptr, "SetDiscoveryFilter {'Transport': <'le'>}"},
        {"Device1.ConnectProfile answered",
         [&](GError **e) {
             return org_bluez_device1_call_connect_profile_sync(
                 device.get(), "0000110b-0000-1000-8000-00805f9b34fb", nullptr, e);
         },
         nullptr, "ConnectProfile 0000110b-0000-1000-8000-00805f9b34fb"},
        {"Device1.Connect answered",
         [&](GError **e) { return org_bluez_device1_call_connect_sync(device.get(), nullptr, e); }, nullptr,
         "Connect"},
        {"Device1.Pair without handler",
         [&](GError **e) { return org_bluez_device1_call_pair_sync(device.get(), nullptr, e); },
         "Method Pair is not implemented on interface org.bluez.Device1", nullptr},
        {"GattCharacteristic1.StartNotify without handler",
         [&](GError **e) {
             return org_bluez_gatt_characteristic1_call_start_notify_sync(characteristic.get(), nullptr, e);
         },
         "Method StartNotify is not implemented on interface org.bluez.GattCharacteristic1", nullptr},
        {"GattDescriptor1.ReadValue without handler",
         [&](GError **e) {
             gchar *value = nullptr;
             gboolean ok = org_bluez_gatt_descriptor1_call_read_value_sync(descriptor.get(), options.get(),
                                                                           &value, nullptr, e);
             // On the expected failure value is still null, which g_free() accepts; the call
             // matters just in case the method succeeds after all.
             g_free(value);
             return ok;
         },
         "Method ReadValue is not implemented on interface org.bluez.GattDescriptor1", nullptr},
        {"GattService1.ReadValue (not declared)",
         [&](GError **e) {
             // A raw connection call is needed because no client function is generated for a
             // method the interface does not declare. Its expected message is "", so the error
             // code is checked but GDBus's own wording is not.
             Owned<GVariant> reply(g_dbus_connection_call_sync(
                 client_.get(), server_.name(), "/calls/service", bluez::kGattServiceInterface, "ReadValue",
                 g_variant_new("(@a{sv})", options.get()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, e));
             return gboolean(reply != nullptr);
         },
         "", nullptr},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        // The list grows over all calls, so each case compares its length before and after to tell
        // whether a handler ran for this call.
        const size_t before = handled.get().size();
        ErrorSlot error;
        const gboolean ok = c.call(error.out());
        if (c.unknownMethod == nullptr) {
            EXPECT_TRUE(ok) << error.message();
        } else {
            // Stops the test here if the call succeeded, because the error read below would then
            // be null.
            ASSERT_FALSE(ok);
            EXPECT_TRUE(g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
                << error.message();
            if (*c.unknownMethod != '\0') {
                // Stripping changes the message in place, so it is done on a copy. It removes the
                // prefix that GDBus puts before remote errors, turning
                // "GDBus.Error:org.freedesktop.DBus.Error.UnknownMethod: Method Pair ..." into
                // "Method Pair ...", which can be compared exactly.
                GError *copy = g_error_copy(error.get());
                g_dbus_error_strip_remote_error(copy);
                EXPECT_STREQ(copy->message, c.unknownMethod);
                g_error_free(copy);
            }
        }
        const auto seen = handled.get();
        if (c.handlerSaw == nullptr) {
            EXPECT_EQ(seen.size(), before);
        } else {
            // An ASSERT, because back() on an empty list would be undefined.
            ASSERT_EQ(seen.size(), before + 1);
            EXPECT_EQ(seen.back(), c.handlerSaw);
        }
    }
}

/* The four interfaces' own PropertiesChanged signal against the standard
 * one.  Emitting it on a proxy only runs the local handlers; on a skeleton it
 * goes out as a signal of the interface itself, touching neither the stored
 * values nor the proxy's cache, and reaches the proxy as "properties-changed"
 * only.  A property write goes out as the standard signal, which updates the
 * cache and notifies, and never emits "properties-changed". */
TEST_F(SkeletonTest, OwnPropertiesChangedIsNotTheStandardOne)
{
    using Emit = void (*)(gpointer, const gchar *, GVariant *, const gchar *const *);
    struct Own {
        const char *interface;
        const char *path;
        GObject *(*create)();
        std::function<Owned<GDBusProxy>(const char *)> make;
        // Takes an untyped object since the same function is used on the proxy and on the
        // skeleton; both implement the generated interface, so the cast inside works for either.
        Emit emit;
        // The D-Bus name, such as "Connected", used in dictionaries and for the proxy's cache. The
        // next field is the GObject name of the same property, "connected", used with g_object
        // calls and in notifications.
        const char *property;
        const char *gobject;
        const char *type;
        // GVariant text, so a string value carries its own quotes. It must differ from what a new
        // skeleton holds; otherwise the property write would change nothing and no standard signal
        // would follow.
        const char *value;
    };
    const std::vector<Own> interfaces = {
        {bluez::kDeviceInterface, "/own/device", [] { return G_OBJECT(org_bluez_device1_skeleton_new()); },
         [&](const char *p) { return generic(org_bluez_device1_proxy_new_sync, p); },
         [](gpointer o, const gchar *i, GVariant *c, const gchar *const *v) {
             org_bluez_device1_emit_properties_changed(ORG_BLUEZ_DEVICE1(o), i, c, v);
         },
         "Connected", "connected", "b", "true"},
        {bluez::kGattServiceInterface, "/own/service",
         [] { return G_OBJECT(org_bluez_gatt_service1_skeleton_new()); },
         [&](const char *p) { return generic(org_bluez_gatt_service1_proxy_new_sync, p); },
         [](gpointer o, const gchar *i, GVariant *c, const gchar *const *v) {
             org_bluez_gatt_service1_emit_properties_changed(ORG_BLUEZ_GATT_SERVICE1(o), i, c, v);
         },
         "Primary", "primary", "b", "true"},
        {bluez::kGattCharacteristicInterface, "/own/characteristic",
         [] { return G_OBJECT(org_bluez_gatt_characteristic1_skeleton_new()); },
         [&](const char *p) { return generic(org_bluez_gatt_characteristic1_proxy_new_sync, p); },
         [](gpointer o, const gchar *i, GVariant *c, const gchar *const *v) {
             org_bluez_gatt_characteristic1_emit_properties_changed(ORG_BLUEZ_GATT_CHARACTERISTIC1(o), i, c,
                                                                    v);
         },
         "Notifying", "notifying", "b", "true"},
        {bluez::kGattDescriptorInterface, "/own/descriptor",
         [] { return G_OBJECT(org_bluez_gatt_descriptor1_skeleton_new()); },
         [&](const char *p) { return generic(org_bluez_gatt_descriptor1_proxy_new_sync, p); },
         [](gpointer o, const gchar *i, GVariant *c, const gchar *const *v) {
             org_bluez_gatt_descriptor1_emit_properties_changed(ORG_BLUEZ_GATT_DESCRIPTOR1(o), i, c, v);
         },
         "UUID", "uuid", "s", "'00002902-0000-1000-8000-00805f9b34fb'"},
    };

    /* The proxy-side events, in order. */
    struct Events {
        const char *property;
        std::vector<std::string> log;
        // Overwritten by each "properties-changed", so at the end it holds the cache as it was
        // when the signal from the bus arrived, before the standard signal updated it.
        std::string cachedAtMirror;
    };
    auto onMirror = [](GObject *object, const gchar *interface, GVariant *changed,
                       const gchar *const *invalidated, gpointer data) {
        auto *events = static_cast<Events *>(data);
        std::string names;
        // Each invalidated name is appended after a space, so the list {"Stale"} ends the log line
        // with " Stale".
        for (const std::string &name : strings(invalidated))
            names += " " + name;
        events->log.push_back(std::string("properties-changed ") + interface + " " + print(changed) + names);
        Owned<GVariant> cached(g_dbus_proxy_get_cached_property(G_DBUS_PROXY(object), events->property));
        events->cachedAtMirror = print(cached.get());
    };
    auto onStandard = [](GDBusProxy *, GVariant *changed, const gchar *const *, gpointer data) {
        static_cast<Events *>(data)->log.push_back("g-properties-changed " + print(changed));
    };
    auto onNotify = [](GObject *, GParamSpec *pspec, gpointer data) {
        static_cast<Events *>(data)->log.push_back(std::string("notify ") + pspec->name);
    };
    /* A skeleton property as the D-Bus value it would announce. */
    auto stored = [](GObject *skeleton, const Own &o) {
        // The property's own GType is looked up so that one lambda can read both the boolean and
        // the string properties; the D-Bus type then steers the conversion to a GVariant.
        GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(skeleton), o.gobject);
        GValue value = G_VALUE_INIT;
        g_value_init(&value, pspec->value_type);
        g_object_get_property(skeleton, o.gobject, &value);
        Owned<GVariant> variant(g_dbus_gvalue_to_gvariant(&value, G_VARIANT_TYPE(o.type)));
        g_value_unset(&value);
        return print(variant.get());
    };

    for (const Own &o : interfaces) {
        SCOPED_TRACE(o.interface);
        SignalRecorder signals(client_.get(), o.path);
        GObject *skeleton = server_.exportSkeleton(o.create, o.path);
        // Created after the export so that the proxy can load the initial property values into its
        // cache; they are kept below for comparison.
        Owned<GDBusProxy> p = o.make(o.path);
        ASSERT_TRUE(p);
        Owned<GVariant> initial(g_dbus_proxy_get_cached_property(p.get(), o.property));
        Events events{o.property, {}, {}};
        // The unary plus turns the captureless lambda into a plain function pointer, which the
        // G_CALLBACK cast needs.
        g_signal_connect(p.get(), "properties-changed", G_CALLBACK(+onMirror), &events);
        g_signal_connect(p.get(), "g-properties-changed", G_CALLBACK(+onStandard), &events);
        g_signal_connect(p.get(), "notify", G_CALLBACK(+onNotify), &events);

        Owned<gchar> dictionary(g_strdup_printf("{'%s': <%s>}", o.property, o.value));
        Owned<GVariant> changed = parse("a{sv}", dictionary.get());
        // "Stale" is not a property of the interface; the signal passes the names on as plain
        // strings, so it serves to recognise the list at the other end.
        const gchar *const invalidated[] = {"Stale", nullptr};
        const std::string changedText = print(changed.get());

        // "local" in place of the interface name marks this emission in the log. GObject runs the
        // handlers before the call returns, so the entry can be checked without waiting.
        o.emit(p.get(), "local", changed.get(), invalidated);
        ASSERT_EQ(events.log.size(), 1u) << "the proxy's mirror signal ran no handler";

        std::string storedBefore, storedAfter;
        // Both readings and the emission share one callback, so no other work on the server thread
        // can change the property between them.
        server_.run([&] {
            storedBefore = stored(skeleton, o);
            o.emit(skeleton, o.interface, changed.get(), invalidated);
            storedAfter = stored(skeleton, o);
        });
        EXPECT_EQ(storedAfter, storedBefore) << "the own signal changed a stored value";

        // A later callback than the own signal, which fixes the order on the bus: own signal
        // first, standard signal second.
        server_.run([&] {
            GValue value = G_VALUE_INIT;
            // The GValue must be zero-filled, as the conversion initialises it with the matching
            // type. The parsed temporary lives until the end of this statement, long enough for
            // the conversion to read it.
            g_dbus_gvariant_to_gvalue(parse(o.type, o.value).get(), &value);
            g_object_set_property(skeleton, o.gobject, &value);
            g_value_unset(&value);
        });
        ASSERT_TRUE(signals.waitFor(2));
        // The recorder and the proxy receive signals separately, so the proxy's events need their
        // own wait. Four are due: the local emission, the own signal, the standard signal and the
        // notification.
        ASSERT_TRUE(waitUntil([&] { return events.log.size() >= 4; }));

        // Three signals here would mean that the emission on the proxy was sent out too.
        ASSERT_EQ(signals.signals().size(), 2u) << "the proxy-side emission reached the bus";
        EXPECT_EQ(signals.signals()[0].interface, o.interface);
        EXPECT_EQ(signals.signals()[0].member, "PropertiesChanged");
        Owned<gchar> own(g_strdup_printf("('%s', %s, ['Stale'])", o.interface, dictionary.get()));
        EXPECT_EQ(print(signals.signals()[0].parameters.get()), print(parse("(sa{sv}as)", own.get()).get()));
        Owned<gchar> standard(g_strdup_printf("('%s', %s, @as [])", o.interface, dictionary.get()));
        expectStandard(signals.signals()[1], print(parse("(sa{sv}as)", standard.get()).get()));

        // Comparing the whole log also proves what is absent: no notification after the own
        // signal, and no "properties-changed" after the property write.
        const std::vector<std::string> expected = {
            "properties-changed local " + changedText + " Stale",
            std::string("properties-changed ") + o.interface + " " + changedText + " Stale",
            "g-properties-changed " + changedText,
            std::string("notify ") + o.gobject,
        };
        EXPECT_EQ(events.log, expected);
        EXPECT_EQ(events.cachedAtMirror, print(initial.get())) << "the own signal changed the proxy's cache";
        Owned<GVariant> final(g_dbus_proxy_get_cached_property(p.get(), o.property));
        EXPECT_EQ(print(final.get()), print(parse(o.type, o.value).get()));
    }
}

/* What the characteristic skeleton's AcquireWrite handler got. */
struct Acquired {
    std::mutex mutex; /* guards the fields */
    // Stays -1 if the handler did not run, which keeps that case apart from 0, a call that came
    // without descriptors.
    int descriptorsReceived = -1;
    bool wroteToClient = false;
    // Handed over to the test, which reads from it and closes it.
    int readEnd = -1; /* the server's end of the pipe it handed out */
};

gboolean answerAcquireWrite(OrgBluezGattCharacteristic1 *object, GDBusMethodInvocation *invocation,
                            GUnixFDList *fds, GVariant *, gpointer data)
{
    auto *acquired = static_cast<Acquired *>(data);
    std::lock_guard<std::mutex> lock(acquired->mutex);
    acquired->descriptorsReceived = fds ? g_unix_fd_list_get_length(fds) : 0;
    if (acquired->descriptorsReceived == 1) {
        // g_unix_fd_list_get() returns a duplicate, so it is closed here while the list keeps its
        // own descriptor.
        int fd = g_unix_fd_list_get(fds, 0, nullptr);
        acquired->wroteToClient = fd >= 0 && write(fd, "ping", 4) == 4;
        if (fd >= 0)
            close(fd);
    }
    int ends[2];
    if (!g_unix_open_pipe(ends, FD_CLOEXEC, nullptr)) {
        // An error is an answer as well: it uses up the invocation, so the handler still returns
        // TRUE.
        g_dbus_method_invocation_return_error(invocation, G_IO_ERROR, G_IO_ERROR_FAILED, "no pipe");
        return TRUE;
    }
    // Without this, drain() on an empty pipe would block the test instead of reporting
    // "(nothing)".
    g_unix_set_fd_nonblocking(ends[0], TRUE, nullptr);
    acquired->readEnd = ends[0];
    // The list takes over the write end itself, without duplicating it, so ends[1] must not be
    // closed separately. The read end stays with the server side.
    Owned<GUnixFDList> reply(G_UNIX_FD_LIST(g_unix_fd_list_new_from_array(&ends[1], 1)));
    // The handle is an index into the descriptor list, not a descriptor number; 0 selects the
    // single entry of reply.
    org_bluez_gatt_characteristic1_complete_acquire_write(object, invocation, reply.get(),
                                                          g_variant_new_handle(0), 517);
    return TRUE;
}

gboolean answerAcquireNotify(OrgBluezGattCharacteristic1 *object, GDBusMethodInvocation *invocation,
                             GVariant *, gpointer)
{
    // The completion function takes no descriptor list here, so the handle 0 refers to nothing and
    // serves as a plain number for the test to read back.
    org_bluez_gatt_characteristic1_complete_acquire_notify(object, invocation, g_variant_new_handle(0), 23);
    return TRUE;
}

// Makes a single read; 16 bytes are plenty for the four-byte messages. Both a closed pipe (0) and
// an empty non-blocking one (-1) give "(nothing)".
std::string drain(int fd)
{
    char buffer[16];
    ssize_t got = read(fd, buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, size_t(got)) : std::string("(nothing)");
}

/* AcquireWrite passes file descriptors both ways: the handler receives the
 * caller's list, and the caller receives the list of the answer beside the
 * handle and the MTU.  AcquireNotify answers without a list. */
TEST_F(SkeletonTest, AcquireWritePassesFileDescriptors)
{
    Acquired acquired;
    server_.run([&] {
        auto *skeleton = server_.keep(org_bluez_gatt_characteristic1_skeleton_new());
        g_signal_connect(skeleton, "handle-acquire-write", G_CALLBACK(answerAcquireWrite), &acquired);
        g_signal_connect(skeleton, "handle-acquire-notify", G_CALLBACK(answerAcquireNotify), nullptr);
        server_.exportOnServer(G_DBUS_INTERFACE_SKELETON(skeleton), "/fd");
    });
    auto p = proxy(org_bluez_gatt_characteristic1_proxy_new_sync, "/fd");
    ASSERT_TRUE(p);
    Owned<GVariant> options = parse("a{sv}", "{'device': <objectpath '/org/bluez/hci0/dev_1'>}");

    int ours[2];
    ASSERT_TRUE(g_unix_open_pipe(ours, FD_CLOEXEC, nullptr));
    g_unix_set_fd_nonblocking(ours[0], TRUE, nullptr);
    // From here on the list owns ours[1]; the test itself closes just ours[0] at the end.
    Owned<GUnixFDList> sent(G_UNIX_FD_LIST(g_unix_fd_list_new_from_array(&ours[1], 1)));
    GVariant *handle = nullptr;
    guint16 mtu = 0;
    GUnixFDList *answered = nullptr;
    ErrorSlot error;
    // Blocks until the server has replied. The handler writes "ping" before it replies, so the
    // bytes are already in the pipe when the call returns.
    const gboolean ok = org_bluez_gatt_characteristic1_call_acquire_write_sync(
        p.get(), options.get(), sent.get(), &handle, &mtu, &answered, nullptr, error.out());
    // The out values are put under ownership before the first ASSERT, so that a failing check,
    // which leaves the function early, still releases them.
    Owned<GVariant> fdHandle(handle);
    Owned<GUnixFDList> list(answered);
    int serverReadEnd;
    {
        std::lock_guard<std::mutex> lock(acquired.mutex);
        serverReadEnd = acquired.readEnd;
        EXPECT_EQ(acquired.descriptorsReceived, 1);
        EXPECT_TRUE(acquired.wroteToClient);
    }
    ASSERT_TRUE(ok) << error.message();
    EXPECT_EQ(mtu, 517);
    ASSERT_NE(fdHandle, nullptr);
    EXPECT_EQ(g_variant_get_handle(fdHandle.get()), 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(g_unix_fd_list_get_length(list.get()), 1);
    EXPECT_EQ(drain(ours[0]), "ping");

    // Again a duplicate that has to be closed here. Writing "pong" to it and reading it from the
    // server's end shows that both belong to the same pipe.
    int fd = g_unix_fd_list_get(list.get(), 0, error.out());
    ASSERT_GE(fd, 0) << error.message();
    EXPECT_EQ(write(fd, "pong", 4), 4);
    close(fd);
    ASSERT_GE(serverReadEnd, 0);
    // The list still holds a write end, so the pipe gives no end of file yet; drain() gets by with
    // one read of what is there.
    EXPECT_EQ(drain(serverReadEnd), "pong");
    close(serverReadEnd);
    close(ours[0]);

    GVariant *notifyHandle = nullptr;
    mtu = 0;
    ASSERT_TRUE(org_bluez_gatt_characteristic1_call_acquire_notify_sync(p.get(), options.get(), &notifyHandle,
                                                                        &mtu, nullptr, error.out()))
        << error.message();
    Owned<GVariant> held(notifyHandle);
    EXPECT_EQ(mtu, 23);
    EXPECT_EQ(g_variant_get_handle(held.get()), 0);
}

} // namespace
} // namespace binding_test
