/* The steps every command that drives the library shares: usage errors,
 * the sentences of an adapter or a discovery that fail, and the checks made
 * before the first entry point. */
#include <cstdio>

#include "cli.h"

namespace vantle_cli {

int usage_error(const char *command, const char *message)
{
    fprintf(stderr, "vantle %s: %s\nTry 'vantle %s --help'.\n", command, message, command);
    return kExitUsage;
}

int adapter_failed()
{
    fail_message("BlueZ's adapter hci0 cannot be opened (run with --verbose to see why)");
    return kExitNoBluez;
}

int discovery_failed()
{
    fail_message("the discovery could not start (run with --verbose to see the library's log)");
    return kExitFailure;
}

bool live_line_wanted(const GlobalOptions &global)
{
    return !global.json && !(global.verbose && !global.logFile);
}

int prepare(const GlobalOptions &global)
{
    if (!open_log(global))
        return kExitFailure;
    return bluez_reachable(global.verbose) ? kExitOk : kExitNoBluez;
}

} // namespace vantle_cli
