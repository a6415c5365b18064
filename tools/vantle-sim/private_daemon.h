// SPDX-License-Identifier: MIT
/* A private dbus-daemon in a temporary folder, for tests and for running the
 * simulator on machines without a system bus of their own. */
#ifndef VANTLE_SIM_PRIVATE_DAEMON_H
#define VANTLE_SIM_PRIVATE_DAEMON_H

#include <string>

#include <gio/gio.h>

namespace vantle_sim {

class PrivateDaemon {
public:
    PrivateDaemon() = default;
    ~PrivateDaemon(); /* stops the daemon if it runs */
    PrivateDaemon(const PrivateDaemon &) = delete;
    PrivateDaemon &operator=(const PrivateDaemon &) = delete;

    /* Writes a configuration that allows everything, starts dbus-daemon on a
     * socket in a new temporary folder and reads back its address.  The
     * daemon is asked to die with the process that started it. */
    bool start(GError **error);
    /* SIGTERM, wait for the exit, remove the folder. */
    void stop();
    const std::string &address() const { return address_; }

private:
    GSubprocess *process_ = nullptr; /* owned */
    std::string dir_;
    std::string address_;
};

/* Asks the kernel to send SIGTERM to the calling (child) process when its
 * parent dies; a GSpawnChildSetupFunc. */
void die_with_parent(gpointer user_data);

} // namespace vantle_sim

#endif
