// SPDX-License-Identifier: MIT
#include "cli_process.h"

#include <fcntl.h>
#include <signal.h>

#include <memory>
#include <sstream>

#include <gio/gunixinputstream.h>

#include "glib_handles.h"
#include "harness.h"

namespace vantle_test {

namespace {

/* The exit flag outlives the process object: the wait's callback may come
 * after the object is gone. */
using Flag = std::shared_ptr<bool>;

void on_exited(GObject *, GAsyncResult *, gpointer data)
{
    auto *flag = static_cast<Flag *>(data);
    **flag = true;
    delete flag;
}

} // namespace

/* One output stream of the child, read into `text` as it comes: a source on
 * the default context wakes for each write, and read() takes whatever the
 * pipe holds without blocking.  A pipe nobody empties blocks its writer, so
 * the source keeps reading for as long as the child lives. */
struct ChildProcess::Pipe {
    explicit Pipe(GInputStream *stream)
        : stream_(G_POLLABLE_INPUT_STREAM(stream)),
          watch_(g_pollable_input_stream_create_source(stream_, nullptr))
    {
        /* The source reads only while the default context is iterated; a
         * test waiting on a context of its own (a call record, a bus name)
         * leaves the pipe alone meanwhile.  A pipe of 1 MiB instead of
         * 64 KiB holds far more than any command here writes, so the child
         * does not block on it in the meantime. */
        if (G_IS_UNIX_INPUT_STREAM(stream))
            fcntl(g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(stream)), F_SETPIPE_SZ, 1 << 20);
        g_source_set_callback(watch_.get(), G_SOURCE_FUNC(+[](GObject *, gpointer pipe) -> gboolean {
                                  return static_cast<Pipe *>(pipe)->read() ? G_SOURCE_CONTINUE
                                                                           : G_SOURCE_REMOVE;
                              }),
                              this, nullptr);
        g_source_attach(watch_.get(), nullptr);
    }

    /* Reads what the pipe holds now; false at its end (or a read error). */
    bool read()
    {
        if (ended_)
            return false;
        char buffer[4096];
        for (;;) {
            g_autoptr(GError) error = nullptr;
            gssize n =
                g_pollable_input_stream_read_nonblocking(stream_, buffer, sizeof buffer, nullptr, &error);
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
                return true;
            ended_ = true;
            return false;
        }
    }

    std::string text;

private:
    GPollableInputStream *stream_; /* the process's own */
    vantle_glib::AttachedSource watch_;
    bool ended_ = false;
};

ChildProcess::ChildProcess(const std::vector<std::string> &argv,
                           const std::map<std::string, std::string> &env, int stdoutFd,
                           const std::string &workdir)
{
    for (const std::string &a : argv)
        command_ += (command_.empty() ? "" : " ") + a;

    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDERR_PIPE |
                         (stdoutFd >= 0 ? G_SUBPROCESS_FLAGS_NONE : G_SUBPROCESS_FLAGS_STDOUT_PIPE)));
    for (const auto &[name, value] : env) {
        if (value.empty())
            g_subprocess_launcher_unsetenv(launcher, name.c_str());
        else
            g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    }
    if (!workdir.empty())
        g_subprocess_launcher_set_cwd(launcher, workdir.c_str());
    if (stdoutFd >= 0)
        g_subprocess_launcher_take_stdout_fd(launcher, stdoutFd);

    std::vector<const gchar *> args;
    for (const std::string &a : argv)
        args.push_back(a.c_str());
    args.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    process_ = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    if (!process_) {
        ADD_FAILURE() << "cannot start " << command_ << ": " << error->message;
        return;
    }
    if (stdoutFd < 0)
        out_ = std::make_unique<Pipe>(g_subprocess_get_stdout_pipe(process_));
    err_ = std::make_unique<Pipe>(g_subprocess_get_stderr_pipe(process_));
    auto flag = std::make_shared<bool>(false);
    g_subprocess_wait_async(process_, nullptr, on_exited, new Flag(flag));
    exitFlag_ = flag;
}

ChildProcess::~ChildProcess()
{
    if (!process_)
        return;
    if (!*exitFlag_) {
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
    }
    out_.reset();
    err_.reset();
    g_object_unref(process_);
}

bool ChildProcess::wait(std::chrono::milliseconds deadline)
{
    if (!process_)
        return false;
    if (iterateUntil([this] { return *exitFlag_; }, deadline))
        return true;
    ADD_FAILURE() << command_ << " did not end in time; killed";
    g_subprocess_force_exit(process_);
    iterateUntil([this] { return *exitFlag_; }, std::chrono::seconds(10));
    return false;
}

int ChildProcess::status() const
{
    if (!process_ || !*exitFlag_ || !g_subprocess_get_if_exited(process_))
        return -1;
    return g_subprocess_get_exit_status(process_);
}

/* Whatever the child wrote before it exited is in the pipe by then, so one
 * read without blocking after the exit collects the rest. */
std::string ChildProcess::out() const
{
    if (!out_)
        return std::string();
    out_->read();
    return out_->text;
}

std::string ChildProcess::err() const
{
    if (!err_)
        return std::string();
    err_->read();
    return err_->text;
}

void ChildProcess::signal(int signum)
{
    if (process_)
        g_subprocess_send_signal(process_, signum);
}

bool ChildProcess::waitForOutput(const std::string &text, std::chrono::milliseconds deadline)
{
    auto shown = [&] { return out().find(text) != std::string::npos; };
    return iterateUntil([&] { return shown() || *exitFlag_; }, deadline) && shown();
}

std::string ChildProcess::describe() const
{
    std::ostringstream s;
    s << "$ " << command_ << "\n[status " << status() << "]\n[stdout]\n" << out() << "[stderr]\n" << err();
    return s.str();
}

ChildResult run_child(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                      std::chrono::milliseconds deadline, const std::string &workdir)
{
    ChildProcess child(argv, env, -1, workdir);
    ChildResult result;
    if (child.wait(deadline))
        result.status = child.status();
    result.out = child.out();
    result.err = child.err();
    result.description = child.describe();
    return result;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace vantle_test
