// SPDX-License-Identifier: MIT
/* vantle pair, trust, untrust and remove: a device's bond and trust, held
 * by BlueZ and changed over the bus (Device1.Pair with an agent of the
 * command's own, the Trusted property, Adapter1.RemoveDevice).  The library
 * only finds a device BlueZ does not know yet. */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include <unistd.h>

#include "cli.h"
#include "vantle/bluez_names.h"

namespace vantle_cli {

namespace {

// Pairs devices over D-Bus, sets or clears their trust, removes them and prints their bond state.
// Trust, untrust and remove share on_known_device, which checks the argument, BlueZ and the device
// before it runs the command's own call. Pairing first finds the device, by discovery if need be,
// then exports an agent object, registers it and calls Pair; BlueZ calls back into the agent while
// the main path waits on a latch. Prompts run on a thread of their own, so the event thread stays
// free to deliver Pair's answer. The agent must be registered before Pair is called and its data
// must outlive the registration.
const char kAgentPath[] = "/io/vantle/cli/agent";
// RegisterAgent and UnregisterAgent are called on this interface, at BlueZ's root path rather than
// at the adapter's.
const char kAgentManager[] = "org.bluez.AgentManager1";
/* Pair waits for the user at the agent's prompts, and BlueZ itself for the
 * device: BlueZ ends a pairing nobody answers after 30 s. */
const int kPairTimeoutMs = 120000;

// GDBus checks incoming calls against this description before on_agent_call sees them, so the
// argument types here must agree with the format strings used there: "ou" for RequestConfirmation,
// "ouq" for DisplayPasskey. A method added here needs a branch there too, or it is answered with
// UnknownMethod.
const char kAgentXml[] = "<node><interface name='org.bluez.Agent1'>"
                         "<method name='Release'/>"
                         "<method name='RequestPinCode'><arg type='o' direction='in'/>"
                         "<arg type='s' direction='out'/></method>"
                         "<method name='DisplayPinCode'><arg type='o' direction='in'/>"
                         "<arg type='s' direction='in'/></method>"
                         "<method name='RequestPasskey'><arg type='o' direction='in'/>"
                         "<arg type='u' direction='out'/></method>"
                         "<method name='DisplayPasskey'><arg type='o' direction='in'/>"
                         "<arg type='u' direction='in'/><arg type='q' direction='in'/></method>"
                         "<method name='RequestConfirmation'><arg type='o' direction='in'/>"
                         "<arg type='u' direction='in'/></method>"
                         "<method name='RequestAuthorization'><arg type='o' direction='in'/></method>"
                         "<method name='AuthorizeService'><arg type='o' direction='in'/>"
                         "<arg type='s' direction='in'/></method>"
                         "<method name='Cancel'/>"
                         "</interface></node>";

/* The device's address in an object path BlueZ sent ("/org/bluez/hci0/dev_AA_..."). */
std::string address_of(const char *path)
{
    // Skips the five characters of "/dev_" and turns underscores into colons:
    // "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" gives "AA:BB:CC:DD:EE:FF". A path without "/dev_" is
    // kept whole, with its underscores replaced; the result is used for prompts and messages, not
    // for calls.
    const char *dev = strstr(path, "/dev_");
    std::string address = dev ? dev + 5 : path;
    std::replace(address.begin(), address.end(), '_', ':');
    return address;
}

/* The command's agent: a passkey given with --passkey answers every
 * request; without one, a terminal asks the user; without a terminal only
 * Just Works can be answered (the agent says NoInputNoOutput). */
struct Agent {
    // -1 can mark "not given" because 0 is a valid passkey; tests must therefore be `>= 0`, not a
    // plain truth test.
    int passkey = -1;      /* --passkey, or -1 */
    bool terminal = false; /* standard input is a terminal */
    std::string capability() const
    {
        // BlueZ picks the pairing method from this word, so it has to promise no more than
        // on_agent_call can answer: with a passkey or a terminal it can give a number and confirm
        // one, with neither it rejects both requests.
        return passkey >= 0 || terminal ? "KeyboardDisplay" : "NoInputNoOutput";
    }
};

// Completes the invocation, which must not be touched afterwards: GDBus takes over the caller's
// reference with the answer.
void reject(GDBusMethodInvocation *invocation, const char *why)
{
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Rejected", why);
}

/* Asks on the terminal and answers the invocation from a thread of its
 * own, so that the event thread keeps serving BlueZ (and Ctrl-C) while the
 * user types; a request BlueZ cancels meanwhile is answered to nobody.
 * `answer` turns the typed line into the reply, or null to reject. */
void ask(GDBusMethodInvocation *invocation, const std::string &prompt,
         std::function<GVariant *(const std::string &)> answer)
{
    // The lambda holds copies of the prompt and of `answer`, since on_agent_call returns while the
    // user is still typing. The invocation pointer stays valid because GDBus keeps it until it is
    // answered, which this thread does exactly once. The thread is detached as nothing could
    // interrupt its blocking read to join it.
    std::thread([invocation, prompt, answer = std::move(answer)] {
        fputs(prompt.c_str(), stderr);
        fflush(stderr);
        // Starts empty, and end of input leaves `typed` empty as well; both callers' `answer`
        // functions turn an empty line into a rejection, so a closed input never confirms
        // anything.
        char line[64] = "";
        std::string typed = fgets(line, sizeof line, stdin) ? line : "";
        // Strips the newline fgets keeps, and a carriage return before it; otherwise "yes\n" would
        // not equal "yes" and a passkey would fail the digits test.
        while (!typed.empty() && (typed.back() == '\n' || typed.back() == '\r'))
            typed.pop_back();
        // `answer` returns a floating variant, which g_dbus_method_invocation_return_value
        // consumes, so it is not released here.
        GVariant *reply = answer(typed);
        if (reply)
            g_dbus_method_invocation_return_value(invocation, reply);
        else
            reject(invocation, "Refused by the user");
    }).detach();
}

bool parse_passkey(const std::string &text, guint32 &out)
{
    // At most six digits, and nothing but digits, which also keeps std::stoul from throwing or
    // overflowing. Leading zeros are accepted and read as decimal: "000042" gives 42, while
    // "1234567", "-1" and "12 3" are refused and leave `out` untouched.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = static_cast<guint32>(std::stoul(text));
    return true;
}

// Handles the calls BlueZ makes on the agent object. Each branch must answer the invocation
// exactly once, either here or later through ask(); without an answer BlueZ would wait for its
// reply. It runs on the event thread and so must not block. `data` is the Agent given at
// registration, which is read and never changed.
void on_agent_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *method,
                   GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data)
{
    const Agent &agent = *static_cast<const Agent *>(data);
    std::string address;
    // Cancel and Release carry no arguments, so the child count is checked first; for them
    // `address` stays empty.
    if (g_variant_n_children(parameters) > 0) {
        g_autoptr(GVariant) first = g_variant_get_child_value(parameters, 0);
        if (g_variant_is_of_type(first, G_VARIANT_TYPE_OBJECT_PATH))
            address = address_of(g_variant_get_string(first, nullptr));
    }
    const std::string name = method;
    if (name == "RequestPasskey") {
        if (agent.passkey >= 0) {
            // The cast matters: g_variant_new takes variable arguments, and "u" needs exactly a
            // 32-bit unsigned value.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", guint32(agent.passkey)));
        } else if (agent.terminal) {
            // `typed` is parsed on ask()'s thread; a line that is not a passkey yields null and so
            // rejects the request instead of asking again.
            ask(invocation, "Passkey shown by " + address + ": ", [](const std::string &typed) -> GVariant * {
                guint32 key = 0;
                return parse_passkey(typed, key) ? g_variant_new("(u)", key) : nullptr;
            });
        } else {
            reject(invocation, "No passkey to give");
        }
    } else if (name == "RequestConfirmation") {
        guint32 shown = 0;
        // The null pointer skips the object path, already read into `address`. The other format
        // characters must match the signature in kAgentXml, as g_variant_get does not convert
        // types.
        g_variant_get(parameters, "(&ou)", nullptr, &shown);
        g_autofree gchar *number = g_strdup_printf("%06u", shown);
        if (agent.passkey >= 0) {
            // Numbers are compared, not text, so --passkey 42 confirms a device that shows 000042.
            // A null result is sent as the empty tuple, which is this method's whole reply.
            if (shown == guint32(agent.passkey))
                g_dbus_method_invocation_return_value(invocation, nullptr);
            else
                reject(invocation, "The number differs from --passkey");
        } else if (agent.terminal) {
            ask(invocation, std::string("Does ") + address + " show " + number + "? (yes/no): ",
                [](const std::string &typed) -> GVariant * {
                    // Only the exact words "yes" and "y" confirm; "Y", "YES" or a bare Enter
                    // reject the pairing.
                    return typed == "yes" || typed == "y" ? g_variant_new("()") : nullptr;
                });
        } else {
            reject(invocation, "Nobody to compare the numbers");
        }
    } else if (name == "DisplayPasskey") {
        guint32 passkey = 0;
        guint16 entered = 0;
        g_variant_get(parameters, "(&ouq)", nullptr, &passkey, &entered);
        // `entered` is the count of digits typed so far, and BlueZ repeats the call as it grows;
        // printing at 0 alone shows the passkey once. It is padded to six digits, so 1234 is shown
        // as 001234.
        if (entered == 0)
            fprintf(stderr, "Type %06u on %s\n", passkey, address.c_str());
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "RequestAuthorization" || name == "AuthorizeService") {
        /* The user asked for this pairing by running the command. */
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "RequestPinCode") {
        reject(invocation, "No PIN code for an LE device");
    } else if (name == "DisplayPinCode" || name == "Release") {
        // Neither method returns a value, but both still need the empty reply to complete the
        // call.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Cancel") {
        // This answers the Cancel call itself. A prompt that is still open keeps waiting in its
        // own thread until a line is typed.
        fputs("BlueZ cancelled the request\n", stderr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "Unknown method");
    }
}

/* The agent's object, exported on the event thread (its calls are
 * dispatched there) and registered with BlueZ for this client only. */
class AgentRegistration {
public:
    // Registers in two steps, the object first, so that it exists by the time BlueZ learns of its
    // path. ok() is true only when both succeeded; otherwise error() tells which message to show.
    // `bus` and `agent` are borrowed: both must outlive this object, since GDBus hands `agent` to
    // on_agent_call with each call.
    AgentRegistration(EventThread &events, GDBusConnection *bus, Agent &agent) : events_(events), bus_(bus)
    {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kAgentXml, &error);
        static const GDBusInterfaceVTable vtable = {on_agent_call, nullptr, nullptr, {}};
        // GDBus dispatches an object's calls in the main context that is the thread's default at
        // registration. Registering from the calling thread would tie them to a context that
        // nobody runs while that thread waits for Pair.
        events_.invokeSync([&] {
            object_ = g_dbus_connection_register_object(bus_, kAgentPath, node->interfaces[0], &vtable,
                                                        &agent, nullptr, &error);
        });
        // An id of 0 is GDBus's sign of failure. The destructor tests the same value, so nothing
        // is unregistered that was never exported.
        if (!object_) {
            error_ = error->message;
            return;
        }
        g_autoptr(GVariant) reply =
            bluez_call(bus_, bluez::kRootPath, kAgentManager, "RegisterAgent",
                       g_variant_new("(os)", kAgentPath, agent.capability().c_str()), "()", &error);
        if (!reply)
            error_ = dbus_error_text(error->message);
        registered_ = reply != nullptr;
    }
    // Undoes the constructor in reverse: BlueZ is told to forget the agent before the object goes,
    // so it does not call a path that no longer answers. Each step is tested on its own, as
    // RegisterAgent may have failed after the object was exported.
    ~AgentRegistration()
    {
        if (registered_) {
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = bluez_call(bus_, bluez::kRootPath, kAgentManager, "UnregisterAgent",
                                                   g_variant_new("(o)", kAgentPath), "()", &error);
            if (!reply)
                g_debug("vantle: UnregisterAgent: %s", error->message);
        }
        if (object_)
            events_.invokeSync([this] { g_dbus_connection_unregister_object(bus_, object_); });
    }
    AgentRegistration(const AgentRegistration &) = delete;
    // A copy would unregister the same agent and object a second time.
    AgentRegistration &operator=(const AgentRegistration &) = delete;

    bool ok() const { return registered_; }
    const std::string &error() const { return error_; }

private:
    EventThread &events_;
    GDBusConnection *bus_;
    guint object_ = 0;
    bool registered_ = false;
    std::string error_;
};

// False when `props` is null, when the property is missing and when it is not a boolean, so
// callers may pass the properties of a device that has vanished. The local is a gboolean because
// g_variant_lookup writes an int-sized value for "b", more than a C++ bool holds.
bool property_true(GVariant *props, const char *name)
{
    gboolean value = FALSE;
    return props && g_variant_lookup(props, name, "b", &value) && value;
}

/* The bond and trust of a device, as the commands report them. */
void print_state(const std::string &address, GVariant *props, bool json)
{
    const bool paired = property_true(props, "Paired"), bonded = property_true(props, "Bonded"),
               trusted = property_true(props, "Trusted");
    if (json) {
        g_autoptr(JsonBuilder) b = json_builder_new();
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "address");
        json_builder_add_string_value(b, address.c_str());
        for (const auto &[member, value] :
             {std::pair<const char *, bool>{"paired", paired}, {"bonded", bonded}, {"trusted", trusted}}) {
            json_builder_set_member_name(b, member);
            json_builder_add_boolean_value(b, value);
        }
        json_builder_end_object(b);
        Output::printJson(b, false);
        return;
    }
    auto yes = [](bool v) { return v ? "yes" : "no"; };
    Output::line(address + "\tPaired: " + yes(paired) + "\tBonded: " + yes(bonded) +
                 "\tTrusted: " + yes(trusted));
}

/* The system bus for a command's own calls; false (with the message) when
 * it cannot be had. */
Owned<GDBusConnection> system_bus()
{
    g_autoptr(GError) error = nullptr;
    // The shared connection of the process: GLib returns the same one to each caller, with a
    // reference that Owned holds. It must not be closed here, as other users of the system bus in
    // the process would lose it.
    Owned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
    if (!bus)
        fail_message("the system bus cannot be reached: %s", error->message);
    return bus;
}

// Lives on the stack of pair_over_bus and is filled in by on_pair_answer, so that function may not
// return before the answer has come.
struct PairOutcome {
    Latch done;
    std::string error; /* "NAME: message", empty on success */
};

void on_pair_answer(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *outcome = static_cast<PairOutcome *>(data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // `error` is written before the latch is fired, since the waiting thread reads it as soon as
    // it is released. A timeout of the call ends up here too, as an error like any other.
    if (!reply)
        outcome->error = dbus_error_text(error->message);
    outcome->done.fire("answered");
}

/* Pair on the bus while the agent serves BlueZ; Ctrl-C asks BlueZ to cancel
 * the pairing and waits for Pair's answer. */
std::string pair_over_bus(EventThread &events, GDBusConnection *bus, const std::string &path)
{
    PairOutcome outcome;
    // Both steps run on the event thread. GDBus delivers an asynchronous answer in the context the
    // call was made from, so on_pair_answer is dispatched there and the calling thread is free to
    // block on the latch.
    events.invokeSync([&] {
        // Set before Pair is sent, so that a Ctrl-C right after it finds the handler in place.
        // CancelPairing's own reply is not wanted: the cancelled Pair call answers with an error,
        // and that ends the wait.
        events.onInterrupt([bus, path] {
            g_dbus_connection_call(bus, bluez::kBusName, path.c_str(), bluez::kDeviceInterface,
                                   "CancelPairing", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                   nullptr, nullptr);
        });
        g_dbus_connection_call(bus, bluez::kBusName, path.c_str(), bluez::kDeviceInterface, "Pair", nullptr,
                               G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, kPairTimeoutMs, nullptr,
                               on_pair_answer, &outcome);
    });
    outcome.done.wait();
    // Takes the handler away once the answer is in; it holds a bare `bus` pointer, and a later
    // Ctrl-C would cancel a pairing that is over.
    events.invokeSync([&] { events.onInterrupt({}); });
    return outcome.error;
}

/* Finds the device: BlueZ's own record, else a discovery of up to
 * `timeout` seconds.  Its properties, or null (the failure printed). */
Owned<GVariant> find_device(EventThread &events, GDBusConnection *bus, const std::string &address,
                            int timeout, int &status)
{
    // A device BlueZ already has a record of skips the discovery, even if it is out of range now;
    // in that case the failure shows up when Pair is called.
    Owned<GVariant> props = device_properties(bus, address);
    if (props)
        return props;
    DiscoveryRequest request;
    request.seconds = timeout;
    request.status = "Looking for " + address;
    // The search is for one address: `wanted` picks that device and `stopOnDevice` names its
    // object path. `address` is captured by value, so the filter does not depend on the caller's
    // string.
    request.wanted = [address](const __vantle_device &d) { return d.address == address; };
    request.stopOnDevice = bluez::devicePath(address);
    DiscoveryResult result = run_discovery(events, request);
    if (!result.started) {
        // `props` is still null here, which tells the caller to return `status`.
        status = discovery_failed();
        return props;
    }
    // BlueZ is asked again instead of reading the discovery's result, because pairing needs
    // BlueZ's own record of the device. When there is none, Ctrl-C gives exit status 1 and a
    // search that ran its full time gives 4.
    props = device_properties(bus, address);
    if (!props) {
        fail_message("no device %s was found within %d s", address.c_str(), timeout);
        status = result.interrupted ? kExitFailure : kExitNotFound;
    }
    return props;
}

/* One ADDRESS argument, normalised; empty after a usage error. */
std::string address_argument(const char *command, const char *text, int &status)
{
    // An empty result marks text that is not an address; `status` is written only in that case, so
    // callers test the returned string and then return `status`.
    std::string address = normalise_address(text);
    if (address.empty()) {
        g_autofree gchar *message = g_strdup_printf("'%s' is not an address such as AA:BB:CC:DD:EE:FF", text);
        status = usage_error(command, message);
    }
    return address;
}

/* The device's properties when BlueZ knows it, else null and kExitNotFound
 * (said). */
Owned<GVariant> known_device(GDBusConnection *bus, const std::string &address, int &status)
{
    Owned<GVariant> props = device_properties(bus, address);
    if (!props) {
        fail_message("BlueZ has no device %s", address.c_str());
        status = kExitNotFound;
    }
    return props;
}

/* A command on one device BlueZ knows: the argument, BlueZ's presence and
 * the device checked, then `body` with the bus and the address. */
int on_known_device(int argc, char **argv, const char *command, const char *summary,
                    const std::function<int(GDBusConnection *, const std::string &, bool)> &body)
{
    GlobalOptions global;
    // Has to come before anything with an effect: the top-level help runs each command with argc 1
    // only to collect its options, and parse_command_line then returns false. When it returns true
    // there is exactly one argument left, so argv[1] exists.
    if (!parse_command_line(command, "ADDRESS", summary, nullptr, true, global, argc, argv, 1,
                            "needs exactly one ADDRESS"))
        return kExitUsage;
    int status = kExitOk;
    const std::string address = address_argument(command, argv[1], status);
    if (address.empty())
        return status;
    if ((status = prepare(global)) != kExitOk)
        return status;
    Output::init(false);
    Owned<GDBusConnection> bus = system_bus();
    if (!bus)
        return kExitFailure;
    // The properties are dropped at once; only the device's presence counts here, and a body that
    // needs them reads them after its change.
    if (!known_device(bus.get(), address, status))
        return status;
    // `body` borrows the connection, which is released when this function returns; it must not
    // keep the pointer.
    return body(bus.get(), address, global.json);
}

int set_trusted(int argc, char **argv, const char *command, bool trusted)
{
    const char *summary = trusted
                              ? "Marks a device BlueZ knows as trusted (Trusted true): BlueZ then lets it "
                                "connect\nand use its services without asking an agent."
                              : "Takes the trust of a device BlueZ knows away (Trusted false).";
    return on_known_device(
        argc, argv, command, summary, [trusted](GDBusConnection *bus, const std::string &address, bool json) {
            g_autoptr(GError) error = nullptr;
            // "(ssv)" is the signature of the standard Properties.Set: interface, property name,
            // value in a variant. Setting the value the property already has is an ordinary call,
            // so the command can be repeated.
            g_autoptr(GVariant) reply = bluez_call(
                bus, bluez::devicePath(address).c_str(), bluez::kPropertiesInterface, "Set",
                g_variant_new("(ssv)", bluez::kDeviceInterface, "Trusted", g_variant_new_boolean(trusted)),
                "()", &error);
            if (!reply) {
                fail_message("BlueZ refused to change the trust of %s: %s", address.c_str(),
                             dbus_error_text(error->message).c_str());
                return int(kExitRefused);
            }
            // Read back after the change, so the line shows what BlueZ now holds and not what was
            // asked for.
            Owned<GVariant> props = device_properties(bus, address);
            print_state(address, props.get(), json);
            return int(kExitOk);
        });
}

} // namespace

int cmd_pair(int argc, char **argv)
{
    GlobalOptions global;
    // The defaults stand when an option is absent: -1 for no passkey, and 10 seconds of search.
    gint passkey = -1, timeout = 10;
    const GOptionEntry entries[] = {
        {"passkey", 0, 0, G_OPTION_ARG_INT, &passkey,
         "Answer a passkey request with N (0-999999) and confirm only the number N, asking nobody", "N"},
        {"timeout", 0, 0, G_OPTION_ARG_INT, &timeout,
         "Search at most SECONDS for a device BlueZ does not know yet (1 to 30, default 10)", "SECONDS"},
        VANTLE_OPTION_END};
    if (!parse_command_line("pair", "ADDRESS",
                            "Pairs with a device and bonds (BlueZ keeps its keys), through an agent of\n"
                            "the command's own: a passkey to type or a number to compare is asked on the\n"
                            "terminal, or answered with --passkey; without either only a device that\n"
                            "pairs without them (Just Works) can pair.  A device the command connected\n"
                            "for the pairing is disconnected again.",
                            entries, true, global, argc, argv, 1, "needs exactly one ADDRESS"))
        return kExitUsage;
    int status = kExitOk;
    const std::string address = address_argument("pair", argv[1], status);
    if (address.empty())
        return status;
    // -1 passes because it is the value of an absent option. The upper bound is the largest number
    // of six decimal digits.
    if (passkey < -1 || passkey > 999999)
        return usage_error("pair", "--passkey takes a number from 0 to 999999");
    if (timeout < 1 || timeout > 30)
        return usage_error("pair", "--timeout must be between 1 and 30");
    // Declared outside the callback, so it outlives the registration that hands its address to
    // GDBus. With --passkey `terminal` stays false, and no question is put to the user.
    Agent agent;
    agent.passkey = passkey;
    agent.terminal = passkey < 0 && isatty(STDIN_FILENO);
    return with_adapter(global, live_line_wanted(global), [&](EventThread &events) -> int {
        Owned<GDBusConnection> bus = system_bus();
        if (!bus)
            return kExitFailure;
        int found = kExitOk;
        Owned<GVariant> props = find_device(events, bus.get(), address, timeout, found);
        if (!props)
            return found;
        // Pair is not called for a paired device; the command reports the state and succeeds. The
        // remark goes to standard error, and is left out under --json.
        if (property_true(props.get(), "Paired")) {
            if (!global.json)
                fprintf(stderr, "%s is paired already\n", address.c_str());
            print_state(address, props.get(), global.json);
            return kExitOk;
        }
        // Taken before Pair, which connects a device that is not connected. Afterwards it tells
        // whether the connection is this command's to end or was there before.
        const bool wasConnected = property_true(props.get(), "Connected");
        const std::string path = bluez::devicePath(address);
        std::string error;
        {
            // The inner block bounds the agent's life: it is unregistered at the closing brace,
            // whether Pair succeeded or not, and before the connection is ended and the result is
            // printed.
            AgentRegistration registration(events, bus.get(), agent);
            if (!registration.ok()) {
                fail_message("BlueZ refused the command's agent: %s", registration.error().c_str());
                return kExitRefused;
            }
            if (!global.json)
                Output::line("Pairing with " + address);
            error = pair_over_bus(events, bus.get(), path);
        }
        // Read again because `props` dates from before the pairing. This comes ahead of the test
        // of `error`, so a connection left by a failed pairing is ended as well.
        props = device_properties(bus.get(), address);
        if (!wasConnected && property_true(props.get(), "Connected")) {
            std::string ignored;
            // A failure to disconnect does not change the outcome of the pairing, so its message
            // is dropped.
            disconnect_over_bus(address, ignored);
        }
        if (!error.empty()) {
            fail_message("BlueZ could not pair with %s: %s", address.c_str(), error.c_str());
            // After Ctrl-C, Pair fails because it was cancelled, not refused, hence exit status 1
            // in place of 6.
            return events.interrupted() ? kExitFailure : kExitRefused;
        }
        print_state(address, props.get(), global.json);
        return kExitOk;
    });
}

int cmd_trust(int argc, char **argv)
{
    return set_trusted(argc, argv, "trust", true);
}

int cmd_untrust(int argc, char **argv)
{
    return set_trusted(argc, argv, "untrust", false);
}

int cmd_remove(int argc, char **argv)
{
    const char *summary = "Removes a device from BlueZ (Adapter1.RemoveDevice): its bond and trust\n"
                          "are forgotten, a connection to it ends, and a discovery finds it anew.";
    return on_known_device(
        argc, argv, "remove", summary, [](GDBusConnection *bus, const std::string &address, bool json) {
            g_autoptr(GError) error = nullptr;
            // The method belongs to the adapter and takes the device's object path as its
            // argument. g_variant_new copies the path, so the temporary string may go at the end
            // of the statement. The state is not read back, as the record is gone once the call
            // succeeds.
            g_autoptr(GVariant) reply =
                bluez_call(bus, bluez::kAdapterPath, bluez::kAdapterInterface, "RemoveDevice",
                           g_variant_new("(o)", bluez::devicePath(address).c_str()), "()", &error);
            if (!reply) {
                fail_message("BlueZ refused to remove %s: %s", address.c_str(),
                             dbus_error_text(error->message).c_str());
                return int(kExitRefused);
            }
            if (json) {
                g_autoptr(JsonBuilder) b = json_builder_new();
                json_builder_begin_object(b);
                json_builder_set_member_name(b, "address");
                json_builder_add_string_value(b, address.c_str());
                json_builder_set_member_name(b, "removed");
                json_builder_add_boolean_value(b, TRUE);
                json_builder_end_object(b);
                Output::printJson(b, false);
            } else {
                Output::line("Removed " + address);
            }
            return int(kExitOk);
        });
}

/* list --long: each device with its bond and trust. */
void print_known_long(const std::vector<BluezDevice> &devices, bool json)
{
    // No error is asked for: without a bus the list is still printed, with "no" in all three
    // columns.
    Owned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_array(b);
    for (const BluezDevice &device : devices) {
        // One query per device. A device removed since the list was made yields null properties
        // and is shown as not paired, bonded or trusted.
        Owned<GVariant> props = bus ? device_properties(bus.get(), device.address) : Owned<GVariant>();
        const bool paired = property_true(props.get(), "Paired"),
                   bonded = property_true(props.get(), "Bonded"),
                   trusted = property_true(props.get(), "Trusted");
        if (!json) {
            auto yes = [](bool v) { return v ? "yes" : "no"; };
            Output::line(device.address + "\t" + (device.named ? plain_text(device.name) : kNoNameMark) +
                         "\tPaired: " + yes(paired) + "\tBonded: " + yes(bonded) +
                         "\tTrusted: " + yes(trusted));
            continue;
        }
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "address");
        json_builder_add_string_value(b, device.address.c_str());
        add_string_or_null(b, "name", device.named ? device.name : std::string());
        for (const auto &[member, value] :
             {std::pair<const char *, bool>{"paired", paired}, {"bonded", bonded}, {"trusted", trusted}}) {
            json_builder_set_member_name(b, member);
            json_builder_add_boolean_value(b, value);
        }
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    // The array is built in both modes but stays empty in text mode, where the lines are already
    // out; an empty list of devices prints an empty array under --json.
    if (json)
        Output::printJson(b);
}

} // namespace vantle_cli
