// SPDX-License-Identifier: MIT
#include "command.h"

#include <csignal>

namespace vantle_sim {

// Runs one child process and reports its end through a callback. start() spawns it and begins an
// asynchronous wait; on_exit() finishes that wait, sets ended_ and calls exited_. stop() waits in
// place instead and sets ended_ itself, which running() reads to gate signal() and stop().
Command::~Command()
{
    stop();
    if (cancel_) {
        // The asynchronous wait may still hold a pointer to this object; cancelling it makes
        // on_exit() return before using that pointer.
        g_cancellable_cancel(cancel_);
        g_clear_object(&cancel_);
    }
    g_clear_object(&process_);
}

bool Command::start(const std::string &busAddress, std::function<void()> exited, GError **error)
{
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_INHERIT);
    g_subprocess_launcher_setenv(launcher, "DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), TRUE);
    std::vector<const gchar *> argv;
    for (const auto &a : argv_)
        argv.push_back(a.c_str());
    // spawnv() reads the array up to a null pointer; the strings stay owned by argv_.
    argv.push_back(nullptr);
    process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), error);
    if (!process_)
        return false;
    exited_ = std::move(exited);
    cancel_ = g_cancellable_new();
    g_subprocess_wait_async(process_, cancel_, on_exit, this);
    return true;
}

void Command::on_exit(GObject *source, GAsyncResult *result, gpointer self)
{
    g_autoptr(GError) error = nullptr;
    bool done = g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error);
    if (!done && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return; /* the Command is gone */
    auto *c = static_cast<Command *>(self);
    if (!done)
        g_printerr("vantle-sim: waiting for %s: %s\n", c->argv_[0].c_str(), error->message);
    c->ended_ = true;
    if (c->exited_)
        c->exited_();
}

void Command::signal(int signum)
{
    if (running())
        g_subprocess_send_signal(process_, signum);
}

int Command::status() const
{
    if (!process_)
        return 127;
    if (g_subprocess_get_if_exited(process_))
        return g_subprocess_get_exit_status(process_);
    // SIGTERM, for example, gives 128 + 15 = 143.
    if (g_subprocess_get_if_signaled(process_))
        return 128 + g_subprocess_get_term_sig(process_);
    return 1;
}

void Command::stop()
{
    if (!running())
        return;
    g_subprocess_send_signal(process_, SIGTERM);
    g_autoptr(GError) error = nullptr;
    // Blocks this thread without running its main loop, so ended_ is set below rather than left to
    // on_exit().
    if (!g_subprocess_wait(process_, nullptr, &error))
        g_printerr("vantle-sim: waiting for %s: %s\n", argv_[0].c_str(), error->message);
    ended_ = true;
}

} // namespace vantle_sim
