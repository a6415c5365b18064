// SPDX-License-Identifier: MIT
/* bluetoothctl run by a test against the simulator. */
#ifndef VANTLE_TEST_BLUETOOTHCTL_H
#define VANTLE_TEST_BLUETOOTHCTL_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace vantle_test {

/* bluetoothctl at its prompt: commands go to its standard input, and each
 * step waits for a text in its output (colours removed).  Another program
 * that prompts on its terminal (BlueZ's simple-agent) is driven the same
 * way from its command line. */
class Bluetoothctl {
public:
    // A command that cannot be started is reported as a test failure and leaves process_ null with
    // no reader thread, the state the destructor checks for.
    explicit Bluetoothctl(const std::vector<std::string> &command = {"bluetoothctl"})
    {
        g_autoptr(GError) error = nullptr;
        std::vector<const gchar *> argv;
        for (const auto &a : command)
            argv.push_back(a.c_str());
        // g_subprocess_newv finds the end of the arguments by this null; the pointers before it
        // borrow from `command`, which outlives the call.
        argv.push_back(nullptr);
        process_ = g_subprocess_newv(argv.data(),
                                     GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                      G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                      G_SUBPROCESS_FLAGS_STDERR_MERGE),
                                     &error);
        if (!process_) {
            ADD_FAILURE() << error->message;
            return;
        }
        // Started last, since read() takes its stream from process_.
        reader_ = std::thread([this] { read(); });
    }
    // Asks the program to quit, closes its input, and kills it if its output has not ended within
    // 5 seconds.
    ~Bluetoothctl()
    {
        if (!process_)
            return;
        send("quit");
        g_output_stream_close(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
        if (!wait([] { return false; }, std::chrono::milliseconds(0)) && !exited(5000))
            g_subprocess_force_exit(process_);
        // The thread reads from a stream that belongs to process_, so it is joined before the
        // reference is dropped.
        reader_.join();
        g_object_unref(process_);
    }
    Bluetoothctl(const Bluetoothctl &) = delete;
    Bluetoothctl &operator=(const Bluetoothctl &) = delete;

    void send(const std::string &command)
    {
        std::string line = command + "\n";
        g_output_stream_write_all(g_subprocess_get_stdin_pipe(process_), line.data(), line.size(), nullptr,
                                  nullptr, nullptr);
        g_output_stream_flush(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
    }
    /* Waits for `text` in the output after the last waited-for text. */
    bool waitFor(const std::string &text,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(10000))
    {
        // The condition runs with lock_ held, so it may read out_ and move consumed_.
        return wait(
            [&] {
                // With "Pairing\nPaired" in out_, a first wait for "Pair" moves consumed_ to 4; a
                // second one finds the text at 8 and moves it to 12, so one occurrence does not
                // satisfy two waits.
                size_t at = out_.find(text, consumed_);
                if (at == std::string::npos)
                    return false;
                consumed_ = at + text.size();
                return true;
            },
            deadline);
    }
    std::string output()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return out_;
    }

private:
    bool wait(const std::function<bool()> &condition, std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> guard(lock_);
        // Tests the condition before sleeping, so text that arrived earlier is found at once; at
        // the deadline the result is the condition's last value.
        return changed_.wait_for(guard, deadline, condition);
    }
    bool exited(int ms)
    {
        // The end of the output stands for the end of the program.
        return wait([this] { return eof_; }, std::chrono::milliseconds(ms));
    }
    void read()
    {
        GInputStream *in = g_subprocess_get_stdout_pipe(process_);
        char buffer[4096];
        gssize n;
        while ((n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
            g_autoptr(GRegex) colours =
                g_regex_new("\x1b\\[[0-9;]*[A-Za-z]", G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, nullptr);
            g_autofree gchar *plain =
                g_regex_replace_literal(colours, buffer, n, 0, "", G_REGEX_MATCH_DEFAULT, nullptr);
            // Taken only after the blocking read, so a waiting test can look at out_ while the
            // program is silent.
            std::lock_guard<std::mutex> guard(lock_);
            out_ += plain;
            changed_.notify_all();
        }
        // Reached at the end of the output and on a read error alike.
        std::lock_guard<std::mutex> guard(lock_);
        eof_ = true;
        changed_.notify_all();
    }

    GSubprocess *process_ = nullptr; /* owned */
    std::thread reader_;
    std::mutex lock_; /* guards out_, consumed_ and eof_: the reader thread appends */
    std::condition_variable changed_;
    std::string out_;
    size_t consumed_ = 0;
    bool eof_ = false;
};

} // namespace vantle_test

#endif
