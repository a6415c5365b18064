// SPDX-License-Identifier: MIT
/* The library's diagnostics: one line per message on the host's kestlog_fd.
 * Internal to libvantle; not installed. */
#ifndef VANTLE_LOG_H
#define VANTLE_LOG_H

#include <glib.h>

enum VantleLogLevel { VANTLE_LOG_INFO, VANTLE_LOG_ERROR };

/* Writes one line:
 *   "[time.ms] [file::function(line)] [INFO ]: message\n" or
 *   "---- ---- [time.ms] [file::function(line)] [ERROR]: message\n".
 * `file` may be a path; only its base name is written.  Control characters
 * that the formatted message carries (from device names, error texts and the
 * like) are escaped so that each diagnostic stays one line; newlines that end
 * the message are kept. */
void vantle_log(VantleLogLevel level, const char *file, const char *function, int line, const char *format,
                ...) G_GNUC_PRINTF(5, 6);

#define VLOG_INFO(...) vantle_log(VANTLE_LOG_INFO, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define VLOG_ERROR(...) vantle_log(VANTLE_LOG_ERROR, __FILE__, __func__, __LINE__, __VA_ARGS__)

/* For a helper that writes a line on behalf of a class's operation: the
 * line names `function`, the operation hosts know it by, so that a host
 * filtering on "[file::function" sees every line of that operation. */
#define VLOG_INFO_AS(function, ...) vantle_log(VANTLE_LOG_INFO, __FILE__, function, __LINE__, __VA_ARGS__)
#define VLOG_ERROR_AS(function, ...) vantle_log(VANTLE_LOG_ERROR, __FILE__, function, __LINE__, __VA_ARGS__)

#endif /* VANTLE_LOG_H */
