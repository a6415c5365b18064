// SPDX-License-Identifier: MIT
/* The program `vantle-sim -- COMMAND [ARGS]` runs beside the simulator: it
 * inherits the simulator's standard streams and environment, plus
 * DBUS_SYSTEM_BUS_ADDRESS naming the private bus. */
#ifndef VANTLE_SIM_COMMAND_H
#define VANTLE_SIM_COMMAND_H

#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace vantle_sim {

class Command {
public:
    explicit Command(std::vector<std::string> argv) : argv_(std::move(argv)) {}
    ~Command(); /* stop() */
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;

    /* Starts the program with DBUS_SYSTEM_BUS_ADDRESS=`busAddress`;
     * `exited` runs (on the thread-default context) once it has ended. */
    bool start(const std::string &busAddress, std::function<void()> exited, GError **error);
    bool running() const { return process_ && !ended_; }
    /* Passes a signal on to the program while it runs. */
    void signal(int signum);
    /* Its exit status, or 128 plus the signal that ended it, as a shell
     * reports it; 127 when it could not be started. */
    int status() const;
    /* SIGTERM while it still runs, then waits for its end. */
    void stop();

private:
    static void on_exit(GObject *source, GAsyncResult *result, gpointer self);
    std::vector<std::string> argv_;
    GSubprocess *process_ = nullptr; /* owned */
    GCancellable *cancel_ = nullptr; /* owned: the wait, cancelled by the destructor */
    bool ended_ = false;
    std::function<void()> exited_;
};

} // namespace vantle_sim

#endif
