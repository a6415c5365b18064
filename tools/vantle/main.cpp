// SPDX-License-Identifier: MIT
/* vantle: a command-line host of libvantle.  It links the library like any
 * host program, defines the log stream the library writes to and drives the
 * entry points; see `vantle --help`. */
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "cli.h"

/* The library's log stream: null (nothing is written), the --log file, or
 * standard error with --verbose.  Set before the first entry point is
 * called and closed after vantle_close_adapter(). */
FILE *kestlog_fd = nullptr;

namespace vantle_cli {

const char *const kExitStatusHelp =
    "Exit status:\n"
    "  0  success, and Ctrl-C during a scan, during notify's values or during\n"
    "     connect's --hold: it ends them as their limit would\n"
    "  1  any other failure: the discovery could not start, the log file cannot\n"
    "     be written, or Ctrl-C while a command searches for the device or\n"
    "     connects to it\n"
    "  2  usage error: unknown command or option, missing or bad argument\n"
    "  3  BlueZ is not reachable on the D-Bus system bus\n"
    "  4  device not found (a device BlueZ does not know is searched for\n"
    "     10 s, or --timeout), or no such characteristic or descriptor\n"
    "  5  the connection failed\n"
    "  6  BlueZ or the device refused the GATT operation or the pairing (its\n"
    "     error is shown)\n"
    "  7  the device ended the connection while the command was using it\n"
    "  8  connected, but BlueZ did not resolve the device's services within 4 s\n"
    "     (every command that connects waits that long, then disconnects)\n";

const char *const kNoBluezSentence = "BlueZ is not reachable on the D-Bus system bus (is bluetoothd running? "
                                     "is this user allowed on the system bus?)";

const char *const kNoNameMark = "(no name)";

namespace {

const char *const kTopHelpHead = "Usage: vantle COMMAND [OPTIONS]\n"
                                 "       vantle --help | --version\n"
                                 "\n"
                                 "Find Bluetooth Low Energy devices and connect to them through BlueZ.\n"
                                 "\n"
                                 "Commands:\n";

const char *const kTopHelpTail = "\n"
                                 "Options of every command:\n"
                                 "  --log FILE   append the library's log lines to FILE\n"
                                 "  --verbose    write the library's log lines to standard error\n"
                                 "               (ignored with --log)\n"
                                 "  -h, --help   show the help of the command\n"
                                 "\n"
                                 "BlueZ is reached on the system bus named by DBUS_SYSTEM_BUS_ADDRESS,\n"
                                 "or on the machine's own system bus when that is not set.\n"
                                 "\n";

/* What parse_command_line tells of a command while the top-level help is
 * made: its parameters and its own options, taken from the very entries
 * the command parses with (main thread only). */
struct CommandHelp {
    std::string parameters;
    std::vector<std::pair<std::string, std::string>> options; /* "-o, --output=FILE", description */
};
CommandHelp *gCollecting = nullptr;

/* kestlog_fd is a stream of the tool's own: each line the library writes
 * goes on to the sink the options name (the --log file, standard error, or
 * nowhere), and the BlueZ error of a failed connect request is kept.  glibc
 * calls tap_write with the stream locked; tap_lock guards the state below
 * all the same, since the main thread reads the error while the library's
 * threads may write. */
struct LogTap {
    std::mutex tap_lock;
    FILE *sink = nullptr;       /* the --log file, stderr or null */
    bool sinkIsFile = false;    /* opened by open_log, closed by close_log */
    std::string partial;        /* a line not ended yet */
    bool connectFailed = false; /* the last error line said the connect failed */
    std::string connectError;
    std::string discoveryError; /* BlueZ's answer to the last StartDiscovery that failed */
};
// A single instance, since there is one library stream. The tap functions reach it directly and
// ignore their cookie argument.
LogTap gTap;

/* One whole line of the library, without its newline; tap_lock held. */
void inspect_line_locked(const std::string &line)
{
    const std::string marker = "] [ERROR]: ";
    const size_t at = line.find(marker);
    if (at == std::string::npos)
        return;
    const std::string message = line.substr(at + marker.size());
    const std::string detail = "Error message: ";
    const std::string discovery = "Failed to start discovery: ";
    if (message.rfind(discovery, 0) == 0)
        gTap.discoveryError = dbus_error_text(message.c_str() + discovery.size());
    if (message == "Device connect failed" || message == "Device cannot be found") {
        gTap.connectFailed = true;
        return;
    }
    if (gTap.connectFailed && message.rfind(detail, 0) == 0)
        gTap.connectError = dbus_error_text(message.c_str() + detail.size());
    gTap.connectFailed = false;
}

ssize_t tap_write(void *, const char *buffer, size_t size)
{
    std::lock_guard<std::mutex> guard(gTap.tap_lock);
    // A call may bring part of a line or several at once, so the text is collected and only whole
    // lines are passed on.
    gTap.partial.append(buffer, size);
    size_t start = 0;
    // For "a\nb\nc" two rounds pass on "a" and "b" and leave `start` at 4; the erase below then
    // keeps "c" for the next call.
    for (size_t end; (end = gTap.partial.find('\n', start)) != std::string::npos; start = end + 1) {
        if (gTap.sink)
            fwrite(gTap.partial.data() + start, 1, end + 1 - start, gTap.sink);
        // The line is inspected even when there is no sink, so the connect error is known without
        // --log or --verbose.
        inspect_line_locked(gTap.partial.substr(start, end - start));
    }
    gTap.partial.erase(0, start);
    // Reports everything as taken whatever became of the sink; a smaller number would count as a
    // write error on the library's stream.
    return static_cast<ssize_t>(size);
}

int tap_close(void *)
{
    std::lock_guard<std::mutex> guard(gTap.tap_lock);
    // A last line without its newline would otherwise be lost. It has to be written before the
    // sink is closed.
    if (gTap.sink && !gTap.partial.empty())
        fwrite(gTap.partial.data(), 1, gTap.partial.size(), gTap.sink);
    gTap.partial.clear();
    // Only a file that open_log() opened is closed; standard error belongs to the process and is
    // still needed for messages.
    if (gTap.sinkIsFile)
        fclose(gTap.sink);
    gTap.sink = nullptr;
    gTap.sinkIsFile = false;
    return 0;
}

} // namespace

namespace {

/* The first failure a command reported, for the JSON error object; guarded
 * by error_lock, as a failure may be reported on the event thread. */
std::mutex error_lock;
std::string gFirstError;

} // namespace

void record_error(const std::string &message)
{
    std::lock_guard<std::mutex> guard(error_lock);
    if (gFirstError.empty())
        gFirstError = message;
}

namespace {

/* "vantle: <message>" on standard error; returns the message. */
std::string say(const char *format, va_list args)
{
    g_autofree gchar *message = g_strdup_vprintf(format, args);
    fprintf(stderr, "vantle: %s\n", message);
    return message;
}

} // namespace

void fail_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    record_error(say(format, args));
    va_end(args);
}

void note_message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    say(format, args);
    va_end(args);
}

void print_json_error(int status)
{
    std::string message;
    {
        std::lock_guard<std::mutex> guard(error_lock);
        message = gFirstError;
    }
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "error");
    json_builder_add_string_value(b, message.c_str());
    json_builder_set_member_name(b, "status");
    json_builder_add_int_value(b, status);
    json_builder_end_object(b);
    Output::printJson(b, false);
}

bool parse_command_line(const char *command, const char *parameters, const char *summary,
                        const GOptionEntry *entries, bool withJson, GlobalOptions &global, int &argc,
                        char **&argv, int arguments, const char *wrongCount)
{
    const GOptionEntry globalEntries[] = {{"log", 0, 0, G_OPTION_ARG_FILENAME, &global.logFile,
                                           "Append the library's log lines to FILE", "FILE"},
                                          {"verbose", 0, 0, G_OPTION_ARG_NONE, &global.verbose,
                                           "Write the library's log lines to standard error", nullptr},
                                          VANTLE_OPTION_END};
    const GOptionEntry jsonEntries[] = {
        {"json", 0, 0, G_OPTION_ARG_NONE, &global.json, "Print the result as JSON", nullptr},
        VANTLE_OPTION_END};

    if (gCollecting) {
        gCollecting->parameters = parameters;
        std::vector<const GOptionEntry *> all;
        for (const GOptionEntry *e = entries; e && e->long_name; e++)
            all.push_back(e);
        if (withJson)
            all.push_back(&jsonEntries[0]);
        for (const GOptionEntry *e : all) {
            std::string option =
                e->short_name ? std::string("-") + e->short_name + ", --" : std::string("--");
            option += e->long_name;
            if (e->arg != G_OPTION_ARG_NONE && e->arg_description)
                option += std::string("=") + e->arg_description;
            gCollecting->options.emplace_back(option, e->description ? e->description : "");
        }
        return false;
    }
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
        usage_error(command, error->message);
        return false;
    }
    if (arguments >= 0 && argc != arguments + 1) {
        usage_error(command, wrongCount);
        return false;
    }
    return true;
}

bool open_log(const GlobalOptions &global)
{
    FILE *sink = nullptr;
    if (global.logFile) {
        // Opened for appending, so the lines of earlier runs stay in the file.
        sink = fopen(global.logFile, "a");
        if (!sink) {
            fail_message("cannot open the log file %s: %s", global.logFile, g_strerror(errno));
            return false;
        }
        /* Line-buffered, so the file shows each line as it is written. */
        setvbuf(sink, nullptr, _IOLBF, 0);
    } else if (global.verbose) {
        sink = stderr;
    }
    {
        // The sink is in place before the stream exists, so not even the first line can miss it.
        std::lock_guard<std::mutex> guard(gTap.tap_lock);
        gTap.sink = sink;
        gTap.sinkIsFile = global.logFile != nullptr;
    }
    // No read and no seek function: the stream can only be written. fopencookie is a glibc
    // extension.
    const cookie_io_functions_t tap = {nullptr, tap_write, nullptr, tap_close};
    kestlog_fd = fopencookie(nullptr, "w", tap);
    if (!kestlog_fd) {
        fail_message("cannot open the log stream: %s", g_strerror(errno));
        // There is no stream whose closing would do this, so it is called by hand to close the log
        // file just opened. The message comes first because it needs errno.
        tap_close(nullptr);
        return false;
    }
    // Each line reaches tap_write() as soon as it ends, so a connect error can be read right after
    // the failed call and not only when a buffer fills.
    setvbuf(kestlog_fd, nullptr, _IOLBF, 0);
    return true;
}

void close_log()
{
    // A command that stopped at a usage error may have opened no log. Otherwise fclose hands the
    // remaining text to tap_write() and then runs tap_close(); the null afterwards makes a second
    // call do nothing.
    if (kestlog_fd)
        fclose(kestlog_fd);
    kestlog_fd = nullptr;
}

std::string library_connect_error()
{
    std::lock_guard<std::mutex> guard(gTap.tap_lock);
    // The copy is made while the lock is held, so the caller's string is not touched by later log
    // lines. It is empty if no connect error has been seen.
    return gTap.connectError;
}

std::string library_discovery_error()
{
    std::lock_guard<std::mutex> guard(gTap.tap_lock);
    return gTap.discoveryError;
}

void forget_library_connect_error()
{
    std::lock_guard<std::mutex> guard(gTap.tap_lock);
    // To be called before a new attempt, so an earlier error is not reported for it. The flag goes
    // too, or a late detail line could still fill the text.
    gTap.connectError.clear();
    gTap.connectFailed = false;
}

} // namespace vantle_cli

namespace {

struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *summary; /* for the top-level help */
};

const Command kCommands[] = {
    {"scan", vantle_cli::cmd_scan,
     "run a discovery and show the devices as they are found, with their signal strength, then the known "
     "ones that stayed silent"},
    {"list", vantle_cli::cmd_list, "show the devices BlueZ already knows, sorted by address"},
    {"connect", vantle_cli::cmd_connect, "connect, print the primary services, hold, then disconnect"},
    {"info", vantle_cli::cmd_info, "show the properties BlueZ holds for a device or the adapter"},
    {"gatt", vantle_cli::cmd_gatt, "connect and show the GATT services, characteristics and descriptors"},
    {"read", vantle_cli::cmd_read, "read a characteristic or descriptor (UUID or object path)"},
    {"write", vantle_cli::cmd_write, "write hex DATA (0a1b, 0x0a1b, 0a:1b) or a string's bytes"},
    {"notify", vantle_cli::cmd_notify, "print each notified value with a time stamp until Ctrl-C"},
    {"capture", vantle_cli::cmd_capture,
     "write a scenario with which vantle-sim serves a replica of the device"},
    {"pair", vantle_cli::cmd_pair, "pair and bond with a device, asking for a passkey on the terminal"},
    {"trust", vantle_cli::cmd_trust, "mark a device BlueZ knows as trusted"},
    {"untrust", vantle_cli::cmd_untrust, "take a device's trust away"},
    {"remove", vantle_cli::cmd_remove, "remove a device from BlueZ, forgetting its bond"},
};

/* The words of `text` after `line` (which ends at column `line.size()`),
 * in lines of at most 79 columns, each continuation `indent` spaces in. */
std::string wrapped(std::string line, const std::string &text, size_t indent)
{
    std::string out;
    bool first = true;
    g_auto(GStrv) words = g_strsplit(text.c_str(), " ", -1);
    for (gchar **w = words; *w; w++) {
        if (!first && line.size() + 1 + strlen(*w) > 79) {
            out += line + "\n";
            line = std::string(indent, ' ');
        } else if (!first) {
            line += ' ';
        }
        line += *w;
        first = false;
    }
    return out + line + "\n";
}

/* Each command with its parameters, what it does and its own options, taken
 * from the entries it parses its command line with. */
std::string commands_help()
{
    std::string text;
    for (const Command &command : kCommands) {
        vantle_cli::CommandHelp help;
        vantle_cli::gCollecting = &help;
        char *argv[] = {const_cast<char *>(command.name), nullptr};
        command.run(1, argv);
        vantle_cli::gCollecting = nullptr;
        text += "  " + std::string(command.name) + (help.parameters.empty() ? "" : " " + help.parameters) +
                " [OPTIONS]\n";
        text += wrapped("      ", command.summary, 6);
        /* The descriptions in a column of their own, 28 in. */
        for (const auto &[option, description] : help.options) {
            std::string line = "      " + option;
            if (line.size() > 26) {
                text += line + "\n";
                line.clear();
            }
            line.resize(28, ' ');
            text += wrapped(line, description, 28);
        }
    }
    return text;
}

void print_top_help(FILE *stream)
{
    fputs(vantle_cli::kTopHelpHead, stream);
    fputs(commands_help().c_str(), stream);
    fputs(vantle_cli::kTopHelpTail, stream);
    fputs(vantle_cli::kExitStatusHelp, stream);
}

} // namespace

/* A failure under --json: the sentence on standard error, and the JSON
 * object on standard output. */
int finish(int status, bool json)
{
    if (json && status != vantle_cli::kExitOk)
        vantle_cli::print_json_error(status);
    return status;
}

int main(int argc, char **argv)
{
    const bool json = std::any_of(argv + std::min(argc, 2), argv + argc,
                                  [](const char *a) { return strcmp(a, "--json") == 0; });
    if (argc < 2) {
        print_top_help(stderr);
        return vantle_cli::kExitUsage;
    }
    const char *name = argv[1];
    if (strcmp(name, "-h") == 0 || strcmp(name, "--help") == 0 || strcmp(name, "help") == 0) {
        print_top_help(stdout);
        return vantle_cli::kExitOk;
    }
    if (strcmp(name, "--version") == 0) {
        printf("vantle %s\n", VANTLE_VERSION);
        return vantle_cli::kExitOk;
    }
    for (const Command &command : kCommands) {
        if (strcmp(name, command.name) == 0) {
            /* The command sees its own name as argv[0]. */
            int commandArgc = argc - 1;
            char **commandArgv = argv + 1;
            const int status = command.run(commandArgc, commandArgv);
            vantle_cli::close_log();
            return finish(status, json);
        }
    }
    fprintf(stderr, "vantle: unknown command '%s'\nTry 'vantle --help'.\n", name);
    g_autofree gchar *unknown = g_strdup_printf("unknown command '%s'", name);
    vantle_cli::record_error(unknown);
    return finish(vantle_cli::kExitUsage, json);
}
