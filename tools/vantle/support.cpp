// SPDX-License-Identifier: MIT
/* Shared pieces of the command-line host: the BlueZ presence check, the
 * output shared by two threads, the event thread and the latch. */
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <glib-unix.h>

#include "cli.h"
#include "vantle/bluez_names.h"

namespace vantle_cli {

/* ---- BlueZ on the bus --------------------------------------------------- */

bool bluez_reachable(bool verbose)
{
    // One error serves both calls: the second is made only after the first has succeeded, so error
    // is still null when it is passed again.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    g_autoptr(GVariant) reply = nullptr;
    if (bus) {
        // The question goes to the bus daemon, not to BlueZ, so an absent BlueZ gives a plain
        // FALSE; the wait is limited to 5000 ms.
        reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", bluez::kBusName), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    }
    // Stays FALSE when either call fails, so a failed call and a name without an owner end in the
    // same message.
    gboolean owned = FALSE;
    if (reply)
        g_variant_get(reply, "(b)", &owned);
    if (owned)
        return true;
    fail_message("%s", kNoBluezSentence);
    // error is null when the bus answered that nobody owns the name; there is no detail to add
    // then.
    if (verbose && error)
        note_message("(%s)", error->message);
    return false;
}

// Returns the address in upper case, or an empty string for null or any other shape than six pairs
// of hex digits joined by colons.
std::string normalise_address(const char *text)
{
    if (!text || strlen(text) != 17)
        return std::string();
    std::string out(text);
    for (size_t i = 0; i < out.size(); i++) {
        // Two digits and a colon repeat every three characters, so the colons fall at 2, 5, 8, 11
        // and 14 of the 17.
        const bool colon = i % 3 == 2;
        if (colon ? out[i] != ':' : !g_ascii_isxdigit(out[i]))
            return std::string();
        out[i] = g_ascii_toupper(out[i]);
    }
    return out;
}

/* ---- texts -------------------------------------------------------------- */

std::string plain_text(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    const char *p = text.c_str();
    const char *end = p + text.size();
    while (p < end) {
        const char *next = g_utf8_find_next_char(p, end);
        // GLib returns null once the step reaches end, which happens for the last character of the
        // text.
        if (!next)
            next = end;
        // Invalid and incomplete sequences come back as -1 and -2; both are escaped like control
        // characters, so the result is valid UTF-8.
        const gunichar c = g_utf8_get_char_validated(p, next - p);
        const bool control =
            c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || g_unichar_iscntrl(c);
        // Doubling the backslash keeps escapes unambiguous: a newline becomes \x0a, while a
        // literal \x0a in the input becomes \\x0a.
        if (*p == '\\') {
            out += "\\\\";
        } else if (control) {
            // Escapes bytes, not code points: U+0085 is stored as c2 85 and comes out as \xc2\x85.
            for (const char *b = p; b < next; b++) {
                char escaped[5];
                g_snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(*b));
                out += escaped;
            }
        } else {
            out.append(p, next);
        }
        p = next;
    }
    return out;
}

// Drops GDBus's own prefix, so that the text starts with the remote error name. message must not
// be null.
std::string dbus_error_text(const char *message)
{
    const char *prefix = "GDBus.Error:";
    return g_str_has_prefix(message, prefix) ? message + strlen(prefix) : message;
}

/* ---- standard output ---------------------------------------------------- */

namespace {

/* output_lock: guards standard output and the two values below.  Taken by
 * the discovering thread (device lines), the event thread (live line) and
 * the main thread. */
std::mutex output_lock;
bool gLive = false;        /* a live line may be drawn */
bool gStatusShown = false; /* a live line is on the screen now */
std::string gStatus;

// The caller holds output_lock. Nothing is flushed here; that is left to the caller.
void erase_status_locked()
{
    if (gStatusShown)
        fputs("\r\033[K", stdout);
    gStatusShown = false;
}

void draw_status_locked()
{
    if (!gLive || gStatus.empty())
        return;
    // Back to column 0 and clear to the end of the line, so a shorter status leaves no tail of a
    // longer one.
    fputs("\r\033[K", stdout);
    fputs(gStatus.c_str(), stdout);
    gStatusShown = true;
    // The status has no newline, so a line-buffered terminal would not show it without the flush.
    fflush(stdout);
}

/* A whole line, with the live line (gStatus) drawn again below it. */
void line_locked(const std::string &text)
{
    erase_status_locked();
    fputs(text.c_str(), stdout);
    fputc('\n', stdout);
    if (gLive)
        draw_status_locked();
    else
        fflush(stdout);
}

} // namespace

void Output::init(bool enabled)
{
    std::lock_guard<std::mutex> guard(output_lock);
    // Output to a pipe or a file gets no escape sequences, whatever the caller asked for.
    gLive = enabled && isatty(STDOUT_FILENO);
}

bool Output::live()
{
    std::lock_guard<std::mutex> guard(output_lock);
    return gLive;
}

void Output::line(const std::string &text)
{
    std::lock_guard<std::mutex> guard(output_lock);
    line_locked(text);
}

void Output::line(const std::string &text, const std::string &status)
{
    std::lock_guard<std::mutex> guard(output_lock);
    // Replaced under the same lock as the line is printed, so no other thread can draw the old
    // status below the new line.
    gStatus = status;
    line_locked(text);
}

void Output::setStatus(const std::string &text)
{
    std::lock_guard<std::mutex> guard(output_lock);
    gStatus = text;
    draw_status_locked();
}

void Output::clearStatus()
{
    std::lock_guard<std::mutex> guard(output_lock);
    erase_status_locked();
    gStatus.clear();
    fflush(stdout);
}

void add_string_or_null(JsonBuilder *b, const char *member, const std::string &value)
{
    json_builder_set_member_name(b, member);
    if (value.empty())
        json_builder_add_null_value(b);
    else
        json_builder_add_string_value(b, value.c_str());
}

void Output::printJson(JsonBuilder *builder, bool pretty)
{
    g_autoptr(JsonNode) root = json_builder_get_root(builder);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_pretty(generator, pretty);
    json_generator_set_root(generator, root);
    g_autofree gchar *text = json_generator_to_data(generator, nullptr);
    // Goes through line() for the lock and the closing newline.
    Output::line(text);
}

/* ---- event thread ------------------------------------------------------- */

namespace {

/* GLib hands an invocation to the event thread under its own locks, which
 * ThreadSanitizer cannot see (GLib is not instrumented); `published` makes
 * that hand-over visible to it: release when made, acquire before running. */
struct Invocation {
    explicit Invocation(std::function<void()> f) : fn(std::move(f))
    {
        published.store(true, std::memory_order_release);
    }
    std::function<void()> fn;
    std::atomic<bool> published{false};
};

gboolean run_invocation(gpointer data)
{
    auto *invocation = static_cast<Invocation *>(data);
    (void)invocation->published.load(std::memory_order_acquire);
    invocation->fn();
    return G_SOURCE_REMOVE;
}

// The destroy notify: GLib calls it after the run, and also for an invocation dropped with its
// context before it ran.
void free_invocation(gpointer data)
{
    delete static_cast<Invocation *>(data);
}

struct Timer {
    std::function<bool()> fn;
};

// The callback's result decides: true keeps the timer repeating, false ends it.
gboolean run_timer(gpointer data)
{
    return static_cast<Timer *>(data)->fn() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void free_timer(gpointer data)
{
    delete static_cast<Timer *>(data);
}

} // namespace

EventThread::EventThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE))
{
    sigint_.reset(g_unix_signal_source_new(SIGINT));
    sigterm_.reset(g_unix_signal_source_new(SIGTERM));
    for (GSource *source : {sigint_.get(), sigterm_.get()}) {
        g_source_set_callback(source, onSignal, this, nullptr);
        g_source_attach(source, context_.get());
    }
    // Started last, because the new thread uses context_ and loop_ at once.
    thread_ = g_thread_new("vantle-cli-events", threadMain, this);
}

EventThread::~EventThread()
{
    // Quitting from inside the loop matters: a direct g_main_loop_quit() before the thread reached
    // g_main_loop_run() would be lost and the join would hang. The destructor must not run on the
    // event thread, which cannot join itself.
    invoke([this] { g_main_loop_quit(loop_.get()); });
    g_thread_join(thread_);
    sigint_.reset();
    sigterm_.reset();
}

gpointer EventThread::threadMain(gpointer self)
{
    auto *events = static_cast<EventThread *>(self);
    // Makes asynchronous GIO work started on this thread deliver its callbacks here.
    g_main_context_push_thread_default(events->context());
    g_main_loop_run(events->loop_.get());
    g_main_context_pop_thread_default(events->context());
    return nullptr;
}

// Runs on the event thread as an ordinary callback, not in signal context, so the handler may take
// locks. The flag is set before the handler runs, and the source stays for further signals.
gboolean EventThread::onSignal(gpointer self)
{
    auto *events = static_cast<EventThread *>(self);
    events->interrupted_ = true;
    if (events->interruptHandler_)
        events->interruptHandler_();
    return G_SOURCE_CONTINUE;
}

// On the event thread fn runs at once, inside this call; from other threads it is queued. GLib
// owns the Invocation from here on.
void EventThread::invoke(std::function<void()> fn)
{
    g_main_context_invoke_full(context_.get(), G_PRIORITY_DEFAULT, run_invocation,
                               new Invocation(std::move(fn)), free_invocation);
}

void EventThread::invokeSync(const std::function<void()> &fn)
{
    Latch done;
    // Capturing by reference works because wait() keeps this frame alive until fn is done. Called
    // on the event thread, fn runs inline and the latch has fired before the wait.
    invoke([&] {
        fn();
        done.fire("done");
    });
    done.wait();
}

AttachedSource EventThread::addTimeout(unsigned milliseconds, std::function<bool()> fn)
{
    AttachedSource source(g_timeout_source_new(milliseconds));
    g_source_set_callback(source.get(), run_timer, new Timer{std::move(fn)}, free_timer);
    g_source_attach(source.get(), context_.get());
    return source;
}

/* ---- latch -------------------------------------------------------------- */

void Latch::fire(const std::string &reason)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // The first reason wins; later calls change nothing.
    if (fired_)
        return;
    fired_ = true;
    reason_ = reason;
    cond_.notify_all();
}

std::string Latch::wait()
{
    std::unique_lock<std::mutex> guard(mutex_);
    // The predicate covers a fire() that came before the wait, as well as spurious wake-ups.
    cond_.wait(guard, [this] { return fired_; });
    return reason_;
}

} // namespace vantle_cli
