// SPDX-License-Identifier: MIT
/* Runs a program (the command-line host, cmake, make, the example) as a
 * child process with its output read into memory, and waits for it with
 * deadlines. */
#ifndef VANTLE_TEST_CLI_PROCESS_H
#define VANTLE_TEST_CLI_PROCESS_H

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace vantle_test {

class ChildProcess {
public:
    /* Starts `argv` with the test's environment plus `env` (an empty value
     * unsets the variable).  stdout and stderr are pipes, read whenever
     * GLib's global default main context is iterated (the waits below
     * iterate it), unless `stdoutFd` is given, which the child then gets as
     * its stdout (out() is then empty). */
    explicit ChildProcess(const std::vector<std::string> &argv,
                          const std::map<std::string, std::string> &env = {}, int stdoutFd = -1,
                          const std::string &workdir = "");
    ~ChildProcess(); /* kills the child if it still runs */
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return process_ != nullptr; }
    /* Waits for the exit; false (and the child killed) past the deadline. */
    bool wait(std::chrono::milliseconds deadline);
    /* The exit status, or -1 when it did not exit normally. */
    int status() const;
    /* What the child has written so far; once it has exited, all of it. */
    std::string out() const;
    std::string err() const;
    void signal(int signum);
    /* Waits until the child's stdout contains `text` (or it exits); woken
     * by each read of its output and by its exit. */
    bool waitForOutput(const std::string &text, std::chrono::milliseconds deadline);
    std::string describe() const; /* command, status, stdout, stderr */

private:
    struct Pipe;
    GSubprocess *process_ = nullptr; /* owned */
    std::string command_;
    /* The child's stdout and stderr as read so far; null for a stream the
     * child does not write to a pipe.  Only the test's thread uses them (the
     * readers are sources on the default context, which it iterates). */
    std::unique_ptr<Pipe> out_;
    std::unique_ptr<Pipe> err_;
    std::shared_ptr<bool> exitFlag_ = std::make_shared<bool>(false);
};

struct ChildResult {
    int status = -1;
    std::string out;
    std::string err;
    std::string description;
};

/* Runs to the end; status -1 when the deadline passed. */
ChildResult run_child(const std::vector<std::string> &argv,
                      const std::map<std::string, std::string> &env = {},
                      std::chrono::milliseconds deadline = std::chrono::seconds(30),
                      const std::string &workdir = "");

/* The lines of a text, without their newlines. */
std::vector<std::string> split_lines(const std::string &text);

} // namespace vantle_test

#endif
