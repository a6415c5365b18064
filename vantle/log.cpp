// SPDX-License-Identifier: MIT
#include "vantle/log.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "vantle/vantle.h"

namespace {

// Turns a printf-style diagnostic into text and writes it to the host's stream in one call. The
// message is expanded first and escaped afterwards, so control characters brought in by its
// arguments are caught too. When no stream is set, nothing is formatted.
const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* Copies `message`, escaping control characters except the newlines that
 * end it. */
GString *one_line(const char *message)
{
    size_t end = strlen(message);
    while (end > 0 && message[end - 1] == '\n')
        end--;

    GString *line = g_string_sized_new(end + 8);
    for (size_t i = 0; i < end; i++) {
        // Where char is signed, bytes from 0x80 up, as in UTF-8 names, would be negative and pass
        // the test below as control characters.
        unsigned char c = static_cast<unsigned char>(message[i]);
        if (c < 0x20 || c == 0x7f)
            g_string_append_printf(line, "\\x%02x", c);
        else
            g_string_append_c(line, static_cast<char>(c));
    }
    // For "a\nb\n", end is 3: the inner newline has become the four characters \x0a, and the last
    // one is appended unchanged.
    g_string_append(line, message + end);
    return line;
}

} // namespace

void vantle_log(VantleLogLevel level, const char *file, const char *function, int line, const char *format,
                ...)
{
    FILE *stream = kestlog_fd;
    if (stream == nullptr)
        return;

    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    // The _r form fills the caller's own struct, so threads logging together share no result
    // buffer.
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    va_list args;
    va_start(args, format);
    g_autofree char *message = g_strdup_vprintf(format, args);
    va_end(args);
    GString *text = one_line(message);

    /* One formatted write per line: stdio locks the stream for the call, so
     * lines from different threads never interleave. */
    fprintf(stream, "%s[%s.%03ld] [%s::%s(%d)] [%s]: %s\n", level == VANTLE_LOG_ERROR ? "---- ---- " : "",
            stamp, static_cast<long>(now.tv_usec / 1000), base_name(file), function, line,
            level == VANTLE_LOG_ERROR ? "ERROR" : "INFO ", text->str);
    g_string_free(text, TRUE);
}
