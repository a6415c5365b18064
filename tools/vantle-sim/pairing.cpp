// SPDX-License-Identifier: MIT
/* Pairing a simulated device as BlueZ 5.66 pairs an LE device: Pair and
 * CancelPairing, the agent's callbacks chosen from its IO capability and
 * the device's, the bond, and BlueZ's own pairing when an attribute needs
 * more security than the link has.  SCENARIOS.md describes what a client
 * sees; FIDELITY.md what was measured against BlueZ. */
#include <algorithm>

#include "bluez.h"
#include "vantle/bluez_names.h"

namespace vantle_sim {

namespace {

/* The time each exchange of a pairing takes over the radio. */
const double kPairStep = 0.02;
/* How long a pairing waits for the agent: the radio's pairing time-out. */
const int kAgentTimeoutMs = 30000;
const char kAgentInterface[] = "org.bluez.Agent1";
const char kAuthenticationFailed[] = "Authentication Failed";

PairMethod method_for(PairingKind kind, const std::string &capability)
{
    const bool keyboard = capability == "KeyboardOnly" || capability == "KeyboardDisplay";
    const bool yesno = capability == "DisplayYesNo" || capability == "KeyboardDisplay";
    const bool display = yesno || capability == "DisplayOnly";
    switch (kind) {
    case PairingKind::Passkey:
        return keyboard ? PairMethod::EnterPasskey : PairMethod::JustWorks;
    case PairingKind::Confirm:
        return yesno ? PairMethod::Compare : keyboard ? PairMethod::EnterPasskey : PairMethod::JustWorks;
    case PairingKind::Keyboard:
        if (capability == "KeyboardOnly")
            return PairMethod::EnterPasskey; /* both type the same passkey */
        return display ? PairMethod::ShowPasskey : PairMethod::JustWorks;
    case PairingKind::JustWorks:
    case PairingKind::Refuse:
        break;
    }
    return PairMethod::JustWorks;
}

/* The strength of the key a method gives: Just Works is unauthenticated,
 * the others authenticated over Secure Connections. */
int method_level(PairMethod method)
{
    return method == PairMethod::JustWorks ? 1 : 3;
}

/* One request to an agent; the reply is dropped once it is cancelled (the
 * device may be gone by then). */
struct AgentCall {
    Device *device;
    Owned<GCancellable> cancellable;
};

} // namespace

Device::~Device()
{
    if (pairing_)
        pairingDone(0, kErrorAuthenticationFailed, kAuthenticationFailed);
    failPendingConnect(bluez::kErrorFailed, "Device removed");
    unexport();
    g_signal_handlers_disconnect_by_data(iface_.get(), this);
}

gboolean Device::onPair(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation, gpointer data)
{
    auto *self = static_cast<Device *>(data);
    if (self->pairing_) {
        g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorInProgress, "In Progress");
        return TRUE;
    }
    /* BlueZ 5.66 answers a bonded device's Pair so, the link left as it is. */
    if (self->bondLevel_ > 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, kErrorAuthenticationFailed,
                                                   kAuthenticationFailed);
        return TRUE;
    }
    self->startPairing(invocation, g_dbus_method_invocation_get_sender(invocation), 1);
    return TRUE;
}

/* Only a pairing some client asked for with Pair can be cancelled; its
 * Pair is answered first, then the agent hears Cancel, then this call is
 * answered and the link drops, in BlueZ's order. */
gboolean Device::onCancelPairing(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation, gpointer data)
{
    auto *self = static_cast<Device *>(data);
    if (!self->pairing_ || !self->pairing_->invocation) {
        g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorDoesNotExist, "Does Not Exist");
        return TRUE;
    }
    self->pairingDone(0, kErrorAuthenticationCanceled, "Authentication Canceled", invocation);
    return TRUE;
}

void Device::startPairing(GDBusMethodInvocation *invocation, const std::string &client, int required)
{
    pairing_ = std::make_unique<Pairing>();
    Pairing &p = *pairing_;
    p.invocation = invocation;
    p.required = required;
    /* Pair takes the caller's agent (else the default one); BlueZ's own
     * pairing the default agent.  Without one, BlueZ pairs as a device
     * without input and output. */
    const AgentRef *agent = invocation ? sim_.agentFor(client) : sim_.defaultAgent();
    if (agent)
        p.agent = *agent;
    p.method = method_for(def_.pairing, agent ? agent->capability : "NoInputNoOutput");
    p.passkey = def_.passkey ? *def_.passkey : static_cast<uint32_t>(g_random_int_range(0, 1000000));
    if (state_ == State::Connected) {
        p.timer.once(kPairStep, [this] { pairingStep(); });
        return;
    }
    p.connecting = true;
    if (state_ == State::Disconnected) {
        state_ = State::Connecting;
        connectTimer_.once(def_.connectDelay, [this] { establish(); });
    }
}

/* The link is up (establish() calls it for a pairing that waited). */
void Device::linkUpForPairing()
{
    if (!pairing_ || !pairing_->connecting)
        return;
    pairing_->connecting = false;
    pairing_->timer.once(kPairStep, [this] { pairingStep(); });
}

void Device::pairingStep()
{
    Pairing &p = *pairing_;
    if (def_.pairing == PairingKind::Refuse)
        return pairingDone(0, kErrorAuthenticationFailed, kAuthenticationFailed);
    switch (p.method) {
    case PairMethod::JustWorks:
        /* The device cannot give the authenticated key asked for. */
        if (p.required > method_level(p.method))
            return pairingDone(0, kErrorAuthenticationFailed, kAuthenticationFailed);
        return pairingDone(method_level(p.method));
    case PairMethod::EnterPasskey:
        return askAgent("RequestPasskey", g_variant_new("(o)", path_.c_str()), G_VARIANT_TYPE("(u)"));
    case PairMethod::Compare:
        /* BlueZ confirms the number itself when it pairs on its own. */
        if (!p.invocation)
            return pairingDone(method_level(p.method));
        return askAgent("RequestConfirmation", g_variant_new("(ou)", path_.c_str(), p.passkey), nullptr);
    case PairMethod::ShowPasskey:
        return askAgent("DisplayPasskey", g_variant_new("(ouq)", path_.c_str(), p.passkey, guint16(0)),
                        nullptr);
    }
}

void Device::askAgent(const char *method, GVariant *parameters, const GVariantType *reply)
{
    Pairing &p = *pairing_;
    p.asking.reset(g_cancellable_new());
    auto *call = new AgentCall{this, Owned<GCancellable>(G_CANCELLABLE(g_object_ref(p.asking.get())))};
    g_dbus_connection_call(sim_.connection(), p.agent->owner.c_str(), p.agent->path.c_str(), kAgentInterface,
                           method, parameters, reply, G_DBUS_CALL_FLAGS_NONE, kAgentTimeoutMs, p.asking.get(),
                           onAgentReply, call);
}

void Device::onAgentReply(GObject *source, GAsyncResult *result, gpointer data)
{
    std::unique_ptr<AgentCall> call(static_cast<AgentCall *>(data));
    GError *error = nullptr;
    Owned<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
    if (error)
        g_debug("vantle-sim: the agent answered: %s", error->message);
    if (!g_cancellable_is_cancelled(call->cancellable.get())) {
        call->device->pairing_->asking.reset();
        call->device->agentAnswered(reply.get(), error);
    }
    g_clear_error(&error);
}

/* An error from the agent (Rejected, Canceled, ...) fails the pairing;
 * an agent that does not answer lets the pairing time out, which BlueZ
 * reports as cancelled. */
void Device::agentAnswered(GVariant *reply, const GError *error)
{
    Pairing &p = *pairing_;
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        tellAgentCancel(p);
        return pairingDone(0, kErrorAuthenticationCanceled, "Authentication Canceled");
    }
    if (error)
        return pairingDone(0, kErrorAuthenticationFailed, kAuthenticationFailed);
    switch (p.method) {
    case PairMethod::EnterPasskey: {
        guint32 typed = 0;
        g_variant_get(reply, "(u)", &typed);
        if (typed != p.passkey)
            return pairingDone(0, kErrorAuthenticationFailed, kAuthenticationFailed);
        return pairingDone(method_level(p.method));
    }
    case PairMethod::ShowPasskey: /* the device's user types what the agent shows */
        p.timer.once(kPairStep, [this] { pairingDone(method_level(pairing_->method)); });
        return;
    case PairMethod::Compare:
    case PairMethod::JustWorks:
        return pairingDone(method_level(p.method));
    }
}

void Device::cancelAgentRequest(Pairing &p)
{
    if (!p.asking)
        return;
    g_cancellable_cancel(p.asking.get());
    p.asking.reset();
    tellAgentCancel(p);
}

void Device::tellAgentCancel(Pairing &p)
{
    g_dbus_connection_call(sim_.connection(), p.agent->owner.c_str(), p.agent->path.c_str(), kAgentInterface,
                           "Cancel", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

/* A bond: Bonded and Paired turn true in one notice, then Pair is
 * answered.  A failure: the agent's Cancel (when it was asked), Pair's
 * error, `canceller`'s answer, then the link drops, then the GATT requests
 * that waited fail. */
void Device::pairingDone(int level, const char *error, const char *message, GDBusMethodInvocation *canceller)
{
    std::unique_ptr<Pairing> p = std::move(pairing_);
    p->timer.cancel();
    if (!error) {
        bondLevel_ = level;
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "Bonded", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&changed, "{sv}", "Paired", g_variant_new_boolean(TRUE));
        GError *failure = nullptr;
        if (!sim_.emitPropertiesChanged(path_, bluez::kDeviceInterface, g_variant_builder_end(&changed),
                                        &failure)) {
            g_warning("vantle-sim: %s: %s", path_.c_str(), failure->message);
            g_error_free(failure);
        }
        if (p->invocation)
            g_dbus_method_invocation_return_value(p->invocation, nullptr);
        for (auto &w : p->waiting)
            w(level);
        return;
    }
    cancelAgentRequest(*p);
    if (p->invocation)
        g_dbus_method_invocation_return_dbus_error(p->invocation, error, message);
    if (canceller)
        g_dbus_method_invocation_return_value(canceller, nullptr);
    if (state_ != State::Disconnected)
        teardown();
    for (auto &w : p->waiting)
        w(0);
}

int Device::securityLevel() const
{
    return state_ == State::Connected ? bondLevel_ : 0;
}

/* With a bond strong enough the link is encrypted at once; otherwise
 * BlueZ pairs by itself (a pairing under way is joined). */
void Device::raiseSecurity(int level, std::function<void(bool)> done)
{
    if (state_ != State::Connected) {
        done(false);
        return;
    }
    if (bondLevel_ >= level) {
        done(true);
        return;
    }
    if (!pairing_)
        startPairing(nullptr, "", level);
    pairing_->waiting.push_back([level, done = std::move(done)](int reached) { done(reached >= level); });
}

/* The bond ends with the device: the next discovery finds it anew, unpaired
 * and untrusted, as BlueZ finds a removed device that still advertises. */
void Simulator::removeByClient(Device *device)
{
    DeviceDef fresh = device->def();
    fresh.paired = false;
    fresh.trusted = false;
    fresh.known = false;
    forget(device);
    devices_.push_back(std::make_unique<Device>(*this, std::move(fresh)));
    if (discovering())
        devices_.back()->discoveryStarted();
}

} // namespace vantle_sim
