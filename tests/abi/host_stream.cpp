// SPDX-License-Identifier: MIT
/* The log stream a host program defines; the library only refers to it. */
#include <cstdio>

FILE *kestlog_fd = stderr;
