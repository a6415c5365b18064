// SPDX-License-Identifier: MIT
/* org.bluez.AgentManager1 at /org/bluez: agents registered per client. */
#include "bluez.h"

#include <algorithm>
#include <iterator>

#include "sim-agentmanager.h"
#include "vantle/bluez_names.h"

namespace vantle_sim {

namespace {

/* The capabilities BlueZ takes; an empty one is KeyboardDisplay. */
const char *const kCapabilities[] = {"DisplayOnly", "DisplayYesNo", "KeyboardOnly", "NoInputNoOutput",
                                     "KeyboardDisplay"};

gboolean does_not_exist(GDBusMethodInvocation *invocation)
{
    g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorDoesNotExist, "Does Not Exist");
    return TRUE;
}

} // namespace

// Builds the object with its one interface and hands it to the object manager. The three handlers
// share agents_, a set of (sender, path) pairs, and get `this` as data.
void Simulator::exportAgentManager()
{
    bluezObject_.reset(g_dbus_object_skeleton_new(bluez::kRootPath));
    agentManager_.reset(G_DBUS_INTERFACE_SKELETON(org_bluez_agent_manager1_skeleton_new()));
    g_signal_connect(agentManager_.get(), "handle-register-agent", G_CALLBACK(onRegisterAgent), this);
    g_signal_connect(agentManager_.get(), "handle-unregister-agent", G_CALLBACK(onUnregisterAgent), this);
    g_signal_connect(agentManager_.get(), "handle-request-default-agent", G_CALLBACK(onRequestDefaultAgent),
                     this);
    g_dbus_object_skeleton_add_interface(bluezObject_.get(), agentManager_.get());
    g_dbus_object_manager_server_export(manager_.get(), bluezObject_.get());
}

/* One agent per client, as BlueZ keeps them: a second RegisterAgent from
 * the same client is AlreadyExists whatever its path. */
gboolean Simulator::onRegisterAgent(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                    const gchar *path, const gchar *capability, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    std::string cap = *capability ? capability : "KeyboardDisplay";
    bool valid = std::any_of(std::begin(kCapabilities), std::end(kCapabilities),
                             [&cap](const char *c) { return cap == c; });
    std::string sender = g_dbus_method_invocation_get_sender(invocation);
    if (!valid) {
        g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorInvalidArguments,
                                                   "Invalid arguments in method call");
    } else if (self->agents_.count(sender)) {
        g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorAlreadyExists, "Already Exists");
    } else {
        self->agents_[sender] = AgentRef{sender, path, cap};
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    return TRUE;
}

gboolean Simulator::onUnregisterAgent(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                      const gchar *path, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    std::string sender = g_dbus_method_invocation_get_sender(invocation);
    auto it = self->agents_.find(sender);
    if (it == self->agents_.end() || it->second.path != path)
        return does_not_exist(invocation);
    self->dropAgent(sender);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return TRUE;
}

/* The default agent answers for pairings nobody asked for through Pair;
 * when it goes, the one that was default before it takes over. */
gboolean Simulator::onRequestDefaultAgent(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                          const gchar *path, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    std::string sender = g_dbus_method_invocation_get_sender(invocation);
    auto it = self->agents_.find(sender);
    if (it == self->agents_.end() || it->second.path != path)
        return does_not_exist(invocation);
    auto &order = self->defaultAgents_;
    order.erase(std::remove(order.begin(), order.end(), sender), order.end());
    order.insert(order.begin(), sender);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return TRUE;
}

void Simulator::dropAgent(const std::string &owner)
{
    agents_.erase(owner);
    auto &order = defaultAgents_;
    order.erase(std::remove(order.begin(), order.end(), owner), order.end());
}

const AgentRef *Simulator::agentFor(const std::string &client) const
{
    auto own = agents_.find(client);
    if (own != agents_.end())
        return &own->second;
    return defaultAgent();
}

const AgentRef *Simulator::defaultAgent() const
{
    return defaultAgents_.empty() ? nullptr : &agents_.at(defaultAgents_.front());
}

} // namespace vantle_sim
