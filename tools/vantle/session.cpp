// SPDX-License-Identifier: MIT
/* The steps every command that drives the library shares: usage errors,
 * the sentences of an adapter or a discovery that fail, the checks made
 * before the first entry point, and the adapter held open around the
 * command's work. */
#include <cstdio>

#include "cli.h"
#include "vantle/bluez_names.h"

namespace vantle_cli {

namespace {

/* vantle_init_adapter() for the lifetime of a command, and
 * vantle_close_adapter() at its end, after every other call. */
class AdapterSession {
public:
    AdapterSession() : ok_(vantle_init_adapter(nullptr, nullptr)) {}
    ~AdapterSession() { vantle_close_adapter(); }
    AdapterSession(const AdapterSession &) = delete;
    AdapterSession &operator=(const AdapterSession &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

int with_open_adapter(const std::function<int()> &body)
{
    AdapterSession adapter;
    if (!adapter.ok())
        return adapter_failed();
    return body();
}

} // namespace

int usage_error(const char *command, const char *message)
{
    fprintf(stderr, "vantle %s: %s\nTry 'vantle %s --help'.\n", command, message, command);
    record_error(message);
    return kExitUsage;
}

int adapter_failed()
{
    fail_message("BlueZ's adapter hci0 cannot be opened (run with --verbose to see why)");
    return kExitNoBluez;
}

int discovery_failed()
{
    const std::string error = library_discovery_error();
    if (error.rfind(bluez::kErrorNotReady, 0) == 0)
        /* BlueZ's answer while hci0 is powered off, and while rfkill
         * blocks it (it cannot be powered on then). */
        fail_message("the discovery could not start: the adapter hci0 is off or blocked by rfkill "
                     "(BlueZ answered %s)",
                     plain_text(error).c_str());
    else if (!error.empty())
        fail_message("the discovery could not start: BlueZ answered %s", plain_text(error).c_str());
    else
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

int with_adapter(const GlobalOptions &global, bool liveLine, const std::function<int(EventThread &)> &body)
{
    if (const int status = prepare(global); status != kExitOk)
        return status;
    Output::init(liveLine);
    EventThread events;
    return with_open_adapter([&] { return body(events); });
}

int with_adapter(const GlobalOptions &global, const std::function<int()> &body)
{
    if (const int status = prepare(global); status != kExitOk)
        return status;
    Output::init(false);
    return with_open_adapter(body);
}

} // namespace vantle_cli
