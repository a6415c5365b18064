// SPDX-License-Identifier: MIT
/* The standard output of `vantle notify`: one line per value, written by a
 * thread of its own so that a reader of the output that pauses never holds
 * up the thread that receives the values.  What waits to be written is
 * bounded; a value that comes while the bound is reached is dropped and
 * counted, and the count is told (on standard error, and in the JSON stream
 * with --json) as soon as there is room again, or at the end. */
#ifndef VANTLE_CLI_NOTIFY_OUTPUT_H
#define VANTLE_CLI_NOTIFY_OUTPUT_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <glib.h>

#include "gatt.h"

namespace vantle_cli {

/* The time stamps of the lines, from the real-time clock: "12:04:05.123"
 * and, for JSON, ISO 8601 as g_date_time_format_iso8601 writes it.  The
 * local time zone is read once; the date and time of a second are worked
 * out once per second, not once per value. */
class LineClock {
public:
    LineClock();
    ~LineClock();
    LineClock(const LineClock &) = delete;
    LineClock &operator=(const LineClock &) = delete;

    /* "HH:MM:SS.mmm" of `realUs` (g_get_real_time). */
    void appendClock(std::string &out, gint64 realUs);
    /* "2026-12-31T01:07:57.123456Z" or "...+01". */
    void appendIso8601(std::string &out, gint64 realUs);

private:
    void refresh(gint64 second);

    GTimeZone *zone_; /* owned */
    gint64 second_ = G_MININT64;
    std::string clock_;  /* "HH:MM:SS" of second_ */
    std::string date_;   /* "YYYY-MM-DDTHH:MM:SS" of second_ */
    std::string offset_; /* "Z" or "+01" */
};

/* One line of `vantle notify` for a value received at `realUs`: the time
 * and the value as hex (and text when printable), or with `json` the
 * object {"time", "hex", "bytes", "text"}; with its newline. */
void append_value_line(std::string &out, LineClock &clock, gint64 realUs, const Bytes &value, bool json);

class NotifyOutput {
public:
    /* Writes to `fd` (not owned); holds at most `limitBytes` of lines. */
    NotifyOutput(int fd, bool json, size_t limitBytes);
    /* Writes what is held (blocking until the reader takes it), tells what
     * was dropped and not told yet, and ends the thread. */
    ~NotifyOutput();
    NotifyOutput(const NotifyOutput &) = delete;
    NotifyOutput &operator=(const NotifyOutput &) = delete;

    /* A value received now: its line is queued, or the value dropped when
     * the bound is reached.  One thread only (the event thread). */
    void add(const Bytes &value);
    /* Values dropped so far. */
    uint64_t dropped();

private:
    void run();
    /* Queues the notice of values dropped and not told yet.  lock_ held. */
    void queueDropNoticeLocked();
    void writeAll(const std::string &text);

    const int fd_;
    const bool json_;
    const size_t limit_;
    LineClock clock_;  /* add()'s thread only */
    std::string line_; /* add()'s thread only: the line being made */

    std::mutex lock_; /* notify_output_lock: guards what is below */
    std::condition_variable wake_;
    std::string queued_;   /* lines not taken by the writer yet */
    std::string notices_;  /* for standard error, in the order of the gaps */
    size_t held_ = 0;      /* bytes queued or being written */
    uint64_t dropped_ = 0; /* in all */
    uint64_t untold_ = 0;  /* dropped since the last notice */
    bool writerWaiting_ = false;
    bool closing_ = false;

    std::thread writer_; /* last: started once the members above exist */
};

} // namespace vantle_cli

#endif /* VANTLE_CLI_NOTIFY_OUTPUT_H */
