#include "cli_process.h"

#include <signal.h>

#include <memory>
#include <sstream>

#include <glib/gstdio.h>

#include "harness.h"

namespace vantle_test {

namespace {

std::string read_file(const std::string &path)
{
    g_autofree gchar *contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
        return std::string();
    return std::string(contents, length);
}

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

ChildProcess::ChildProcess(const std::vector<std::string> &argv,
                           const std::map<std::string, std::string> &env, int stdoutFd,
                           const std::string &workdir)
{
    g_autofree gchar *dir = g_dir_make_tmp("vantle-child-XXXXXX", nullptr);
    dir_ = dir ? dir : "";
    for (const std::string &a : argv)
        command_ += (command_.empty() ? "" : " ") + a;

    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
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
    else
        g_subprocess_launcher_set_stdout_file_path(launcher, (dir_ + "/out").c_str());
    g_subprocess_launcher_set_stderr_file_path(launcher, (dir_ + "/err").c_str());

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
    auto flag = std::make_shared<bool>(false);
    g_subprocess_wait_async(process_, nullptr, on_exited, new Flag(flag));
    exitFlag_ = flag;
}

ChildProcess::~ChildProcess()
{
    if (process_) {
        if (!*exitFlag_) {
            g_subprocess_force_exit(process_);
            g_subprocess_wait(process_, nullptr, nullptr);
        }
        g_object_unref(process_);
    }
    if (!dir_.empty()) {
        g_unlink((dir_ + "/out").c_str());
        g_unlink((dir_ + "/err").c_str());
        g_rmdir(dir_.c_str());
    }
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

std::string ChildProcess::out() const
{
    return read_file(dir_ + "/out");
}

std::string ChildProcess::err() const
{
    return read_file(dir_ + "/err");
}

void ChildProcess::signal(int signum)
{
    if (process_)
        g_subprocess_send_signal(process_, signum);
}

bool ChildProcess::waitForOutput(const std::string &text, std::chrono::milliseconds deadline)
{
    return waitUntil([&] { return out().find(text) != std::string::npos || *exitFlag_; }, deadline) &&
           out().find(text) != std::string::npos;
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
