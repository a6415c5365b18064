/* vantle: a command-line host of libvantle.  It links the library like any
 * host program, defines the log stream the library writes to and drives the
 * entry points; see `vantle --help`. */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <glib.h>

#include "cli.h"

/* The library's log stream: null (nothing is written), the --log file, or
 * standard error with --verbose.  Set before the first entry point is
 * called and closed after vantle_close_adapter(). */
FILE *kestlog_fd = nullptr;

namespace vantle_cli {

const char *const kExitStatusHelp =
    "Exit status:\n"
    "  0  success\n"
    "  1  any other failure: the discovery could not start, the log file cannot\n"
    "     be written, or Ctrl-C came before the command was done\n"
    "  2  usage error: unknown command or option, missing or bad argument\n"
    "  3  BlueZ is not reachable on the D-Bus system bus\n"
    "  4  device not found\n"
    "  5  the connection failed\n";

const char *const kNoBluezSentence =
    "BlueZ is not reachable on the D-Bus system bus (is bluetoothd running? "
    "is this user allowed on the system bus?)";

namespace {

const char *const kTopHelp =
    "Usage: vantle COMMAND [OPTIONS]\n"
    "\n"
    "Find Bluetooth Low Energy devices and connect to them through BlueZ.\n"
    "\n"
    "Commands:\n"
    "  scan [--seconds N] [--json]\n"
    "      run a discovery and show the devices as they are found\n"
    "  list [--json]\n"
    "      show the devices BlueZ already knows\n"
    "  connect ADDRESS [--hold SECONDS] [--timeout SECONDS] [--json]\n"
    "      connect, print the primary services, hold, then disconnect\n"
    "  info ADDRESS|OBJECT-PATH [--json]\n"
    "      show the properties BlueZ holds for a device or the adapter\n"
    "\n"
    "Options of every command:\n"
    "  --log FILE   append the library's log lines to FILE\n"
    "  --verbose    write the library's log lines to standard error\n"
    "               (ignored with --log)\n"
    "  -h, --help   show the help of the command\n"
    "\n"
    "BlueZ is reached on the system bus named by DBUS_SYSTEM_BUS_ADDRESS,\n"
    "or on the machine's own system bus when that is not set.\n"
    "\n";

bool gLogIsFile = false; /* kestlog_fd was opened by open_log */

} // namespace

void fail_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree gchar *message = g_strdup_vprintf(format, args);
    va_end(args);
    fprintf(stderr, "vantle: %s\n", message);
}

bool parse_command_line(const char *command, const char *parameters, const char *summary,
                        const GOptionEntry *entries, bool withJson, GlobalOptions &global,
                        int &argc, char **&argv)
{
    const GOptionEntry globalEntries[] = {
        {"log", 0, 0, G_OPTION_ARG_FILENAME, &global.logFile,
         "Append the library's log lines to FILE", "FILE"},
        {"verbose", 0, 0, G_OPTION_ARG_NONE, &global.verbose,
         "Write the library's log lines to standard error", nullptr},
        VANTLE_OPTION_END};
    const GOptionEntry jsonEntries[] = {
        {"json", 0, 0, G_OPTION_ARG_NONE, &global.json, "Print the result as JSON", nullptr},
        VANTLE_OPTION_END};

    g_autofree gchar *prgname = g_strdup_printf("vantle %s", command);
    g_set_prgname(prgname);
    g_autoptr(GOptionContext) context = g_option_context_new(parameters);
    g_option_context_set_summary(context, summary);
    g_option_context_set_description(context, kExitStatusHelp);
    if (entries)
        g_option_context_add_main_entries(context, entries, nullptr);
    if (withJson)
        g_option_context_add_main_entries(context, jsonEntries, nullptr);
    g_option_context_add_main_entries(context, globalEntries, nullptr);

    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        fprintf(stderr, "vantle %s: %s\nTry 'vantle %s --help'.\n", command, error->message,
                command);
        return false;
    }
    return true;
}

bool open_log(const GlobalOptions &global)
{
    if (global.logFile) {
        FILE *file = fopen(global.logFile, "a");
        if (!file) {
            fail_message("cannot open the log file %s: %s", global.logFile, g_strerror(errno));
            return false;
        }
        /* Line-buffered, so the file shows each line as it is written. */
        setvbuf(file, nullptr, _IOLBF, 0);
        kestlog_fd = file;
        gLogIsFile = true;
    } else if (global.verbose) {
        kestlog_fd = stderr;
    }
    return true;
}

void close_log()
{
    if (gLogIsFile)
        fclose(kestlog_fd);
    kestlog_fd = nullptr;
    gLogIsFile = false;
}

} // namespace vantle_cli

namespace {

struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
};

const Command kCommands[] = {
    {"scan", vantle_cli::cmd_scan},
    {"list", vantle_cli::cmd_list},
    {"connect", vantle_cli::cmd_connect},
    {"info", vantle_cli::cmd_info},
};

void print_top_help(FILE *stream)
{
    fputs(vantle_cli::kTopHelp, stream);
    fputs(vantle_cli::kExitStatusHelp, stream);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        print_top_help(stderr);
        return vantle_cli::kExitUsage;
    }
    const char *name = argv[1];
    if (strcmp(name, "-h") == 0 || strcmp(name, "--help") == 0 || strcmp(name, "help") == 0) {
        print_top_help(stdout);
        return vantle_cli::kExitOk;
    }
    for (const Command &command : kCommands) {
        if (strcmp(name, command.name) == 0) {
            /* The command sees its own name as argv[0]. */
            int commandArgc = argc - 1;
            char **commandArgv = argv + 1;
            const int status = command.run(commandArgc, commandArgv);
            vantle_cli::close_log();
            return status;
        }
    }
    fprintf(stderr, "vantle: unknown command '%s'\nTry 'vantle --help'.\n", name);
    return vantle_cli::kExitUsage;
}
