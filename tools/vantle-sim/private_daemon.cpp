// SPDX-License-Identifier: MIT
#include "private_daemon.h"

#include <csignal>

#include <glib/gstdio.h>
#include <sys/prctl.h>

namespace vantle_sim {

namespace {

/* A private bus: one user, no activation, every message allowed. */
std::string bus_config(const std::string &dir)
{
    // The socket name "bus" under `dir` must match the one stop() unlinks, or the folder would not
    // be empty when it is removed.
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" +
           dir +
           "/bus</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow user=\"*\"/>\n"
           "  </policy>\n"
           "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
           "</busconfig>\n";
}

} // namespace

void die_with_parent(gpointer)
{
    // Runs in the child between fork and exec, where little more than plain system calls is
    // allowed; the setting survives the exec. Linux takes the thread that forked as the parent, so
    // start() belongs on a thread that lives as long as the daemon is needed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

PrivateDaemon::~PrivateDaemon()
{
    stop();
}

bool PrivateDaemon::start(GError **error)
{
    g_autofree gchar *dir = g_dir_make_tmp("vantle-bus-XXXXXX", error);
    if (!dir)
        return false;
    // Recorded before anything else can fail, so that stop() or the destructor removes the folder
    // after an early return.
    dir_ = dir;
    g_autofree gchar *conf = g_build_filename(dir, "bus.conf", nullptr);
    if (!g_file_set_contents(conf, bus_config(dir_).c_str(), -1, error))
        return false;

    g_autofree gchar *conf_arg = g_strconcat("--config-file=", conf, nullptr);
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    g_subprocess_launcher_set_child_setup(launcher, die_with_parent, nullptr, nullptr);
    // --nofork keeps the daemon as the direct child, so the signal and the wait in stop() reach
    // the right process. --print-address=1 writes the address to the stdout pipe.
    process_ = g_subprocess_launcher_spawn(launcher, error, "dbus-daemon", "--nofork", "--nopidfile",
                                           "--nosyslog", conf_arg, "--print-address=1", nullptr);
    if (!process_)
        return false;

    g_autoptr(GDataInputStream) out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    // Blocks until the daemon prints its address, which also means that the bus is listening once
    // start() returns true.
    g_autofree gchar *line = g_data_input_stream_read_line(out, nullptr, nullptr, error);
    if (!line) {
        // End of file without a line gives NULL but sets no error, so one is made here; a real
        // read error is kept.
        if (error && !*error)
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "dbus-daemon exited without an address");
        stop();
        return false;
    }
    address_ = g_strstrip(line);
    return true;
}

void PrivateDaemon::stop()
{
    // Each part is guarded by its own state, so stop() can be called twice or after a start() that
    // failed halfway.
    if (process_) {
        g_subprocess_send_signal(process_, SIGTERM);
        // The wait reaps the child and makes sure it no longer uses the socket when the files are
        // removed below.
        g_subprocess_wait(process_, nullptr, nullptr);
        g_clear_object(&process_);
    }
    if (!dir_.empty()) {
        g_autofree gchar *sock = g_build_filename(dir_.c_str(), "bus", nullptr);
        g_autofree gchar *conf = g_build_filename(dir_.c_str(), "bus.conf", nullptr);
        // g_rmdir removes empty folders only, so both files go first. A file that was never
        // created makes its unlink fail, which does no harm.
        g_unlink(sock);
        g_unlink(conf);
        g_rmdir(dir_.c_str());
        dir_.clear();
    }
    address_.clear();
}

} // namespace vantle_sim
