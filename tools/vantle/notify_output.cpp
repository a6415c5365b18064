// SPDX-License-Identifier: MIT
/* The standard output of `vantle notify` (see notify_output.h). */
#include "notify_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantle_cli {

/* ---- time stamps ------------------------------------------------------------ */

LineClock::LineClock() : zone_(g_time_zone_new_local()) {}

LineClock::~LineClock()
{
    g_time_zone_unref(zone_);
}

void LineClock::refresh(gint64 second)
{
    second_ = second;
    g_autoptr(GDateTime) utc = g_date_time_new_from_unix_utc(second);
    g_autoptr(GDateTime) local = utc ? g_date_time_to_timezone(utc, zone_) : nullptr;
    if (!local) { /* a clock beyond the year 9999 */
        clock_ = "00:00:00";
        date_ = "1970-01-01T00:00:00";
        offset_ = "Z";
        return;
    }
    g_autofree gchar *clock = g_date_time_format(local, "%H:%M:%S");
    g_autofree gchar *date = g_date_time_format(local, "%C%y-%m-%dT%H:%M:%S");
    g_autofree gchar *offset =
        g_date_time_get_utc_offset(local) == 0 ? g_strdup("Z") : g_date_time_format(local, "%:::z");
    clock_ = clock;
    date_ = date;
    offset_ = offset;
}

void LineClock::appendClock(std::string &out, gint64 realUs)
{
    const gint64 second = realUs / G_USEC_PER_SEC;
    if (second != second_)
        refresh(second);
    char ms[8];
    g_snprintf(ms, sizeof ms, ".%03d", static_cast<int>(realUs % G_USEC_PER_SEC / 1000));
    out += clock_;
    out += ms;
}

void LineClock::appendIso8601(std::string &out, gint64 realUs)
{
    const gint64 second = realUs / G_USEC_PER_SEC;
    if (second != second_)
        refresh(second);
    out += date_;
    /* As g_date_time_format_iso8601: microseconds only when there are any. */
    if (const int us = static_cast<int>(realUs % G_USEC_PER_SEC)) {
        char part[16];
        g_snprintf(part, sizeof part, ".%06d", us);
        out += part;
    }
    out += offset_;
}

/* ---- lines ---------------------------------------------------------------------- */

void append_value_line(std::string &out, LineClock &clock, gint64 realUs, const Bytes &value, bool json)
{
    if (!json) {
        clock.appendClock(out, realUs);
        out += "  ";
        out += value_text(value);
        out += '\n';
        return;
    }
    /* The members and their order as value_json gives them, written here
     * without a JSON builder per value. */
    out += "{\"time\":\"";
    clock.appendIso8601(out, realUs);
    out += "\",\"hex\":\"";
    out += hex_text(value, "");
    out += "\",\"bytes\":[";
    char number[8];
    for (size_t i = 0; i < value.size(); i++) {
        g_snprintf(number, sizeof number, i ? ",%u" : "%u", value[i]);
        out += number;
    }
    out += "],\"text\":";
    if (printable_text(value)) {
        out += '"';
        for (uint8_t b : value) {
            if (b == '"' || b == '\\')
                out += '\\';
            out += static_cast<char>(b);
        }
        out += '"';
    } else {
        out += "null";
    }
    out += "}\n";
}

/* ---- the writer ------------------------------------------------------------------ */

NotifyOutput::NotifyOutput(int fd, bool json, size_t limitBytes)
    : fd_(fd), json_(json), limit_(limitBytes), writer_([this] { run(); })
{
}

NotifyOutput::~NotifyOutput()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        queueDropNoticeLocked();
        closing_ = true;
        wake_.notify_all();
    }
    writer_.join();
}

uint64_t NotifyOutput::dropped()
{
    std::lock_guard<std::mutex> guard(lock_);
    return dropped_;
}

void NotifyOutput::add(const Bytes &value)
{
    const gint64 now = g_get_real_time();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (held_ >= limit_) {
            dropped_++;
            untold_++;
            return;
        }
    }
    /* Made outside the lock: the writer never waits for it. */
    line_.clear();
    append_value_line(line_, clock_, now, value, json_);
    std::lock_guard<std::mutex> guard(lock_);
    queueDropNoticeLocked();
    queued_ += line_;
    held_ += line_.size();
    if (writerWaiting_)
        wake_.notify_one();
}

void NotifyOutput::queueDropNoticeLocked()
{
    if (untold_ == 0)
        return;
    g_autofree gchar *notice =
        g_strdup_printf("vantle: dropped %" G_GUINT64_FORMAT " %s while standard output was not read\n",
                        untold_, untold_ == 1 ? "value" : "values");
    notices_ += notice;
    if (json_) {
        g_autofree gchar *line = g_strdup_printf("{\"dropped\":%" G_GUINT64_FORMAT "}\n", untold_);
        queued_ += line;
        held_ += strlen(line);
    }
    untold_ = 0;
    if (writerWaiting_)
        wake_.notify_one();
}

void NotifyOutput::writeAll(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; /* a reader that went: nothing more can be shown */
        done += static_cast<size_t>(n);
    }
}

/* Takes everything queued at once and writes it in one go, so a reader
 * that keeps up gets each line as soon as it is made, and one that falls
 * behind gets the lines in few large writes. */
void NotifyOutput::run()
{
    std::string batch, notices;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        writerWaiting_ = true;
        wake_.wait(guard, [this] { return closing_ || !queued_.empty() || !notices_.empty(); });
        writerWaiting_ = false;
        if (queued_.empty() && notices_.empty() && closing_)
            return;
        batch.swap(queued_);
        notices.swap(notices_);
        guard.unlock();
        /* The notice of a gap goes out with the lines around it. */
        if (!notices.empty())
            fputs(notices.c_str(), stderr);
        writeAll(batch);
        const size_t written = batch.size();
        batch.clear();
        notices.clear();
        guard.lock();
        held_ -= written;
    }
}

} // namespace vantle_cli
