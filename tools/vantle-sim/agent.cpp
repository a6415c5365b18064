// SPDX-License-Identifier: MIT
/* org.bluez.AgentManager1 at /org/bluez: agents registered per client. */
#include "bluez.h"

#include <algorithm>
#include <iterator>

#include "sim-agentmanager.h"
#include "vantle/bluez_names.h"

namespace vantle_sim {

namespace {

/* BlueZ's answer to a call about an agent path the sender registered or
 * not. */
gboolean answer_agent_call(GDBusMethodInvocation *invocation, bool registered)
{
    if (registered)
        g_dbus_method_invocation_return_value(invocation, nullptr);
    else
        g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorDoesNotExist, "Does Not Exist");
    return TRUE;
}

} // namespace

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

gboolean Simulator::onRegisterAgent(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                    const gchar *path, const gchar *capability, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    static const char *const caps[] = {
        "", "DisplayOnly", "DisplayYesNo", "KeyboardOnly", "NoInputNoOutput", "KeyboardDisplay"};
    bool valid = std::any_of(std::begin(caps), std::end(caps),
                             [capability](const char *c) { return g_strcmp0(c, capability) == 0; });
    std::string sender = g_dbus_method_invocation_get_sender(invocation);
    if (!valid) {
        g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorInvalidArguments,
                                                   "Invalid Arguments in method call");
    } else if (!self->agents_.insert({sender, path}).second) {
        g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorAlreadyExists, "Already Exists");
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    return TRUE;
}

gboolean Simulator::onUnregisterAgent(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                      const gchar *path, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    return answer_agent_call(invocation,
                             self->agents_.erase({g_dbus_method_invocation_get_sender(invocation), path}));
}

gboolean Simulator::onRequestDefaultAgent(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                          const gchar *path, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    return answer_agent_call(invocation,
                             self->agents_.count({g_dbus_method_invocation_get_sender(invocation), path}));
}

} // namespace vantle_sim
