// SPDX-License-Identifier: MIT
#include "sim_client.h"

#include <algorithm>

#include "glib_bytes.h"
#include "harness.h"
#include "vantle/bluez_names.h"

namespace vantle_test {

namespace {

bool contains_all(const std::string &text, const std::vector<std::string> &parts)
{
    // The parts may stand in any order and may overlap; an empty list matches every text.
    for (const auto &p : parts)
        if (text.find(p) == std::string::npos)
            return false;
    return true;
}

} // namespace

SimClient::SimClient()
{
    g_autoptr(GError) error = nullptr;
    connection_.reset(PrivateBus::instance().openConnection(&error));
    // ADD_FAILURE only records the failure and goes on, so the abort keeps the lines below from
    // using a null connection.
    if (!connection_) {
        ADD_FAILURE() << "cannot connect: " << error->message;
        std::abort();
    }
    // Installed before the match is requested, so that no matching signal can arrive while nothing
    // records it. The filter keeps this pointer, so the client has to stay at one address.
    filter_ = vantle_glib::MessageFilter(
        connection_.get(), g_dbus_connection_add_filter(connection_.get(), filter, this, nullptr));
    /* Ask the bus for every signal of org.bluez. */
    g_autoptr(GVariant) r = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "AddMatch", g_variant_new("(s)", "type='signal',sender='org.bluez'"), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    // The call has waited for the bus's reply, so on success the match is in force when the
    // constructor returns and signals caused by the test's first call are recorded.
    if (!r)
        ADD_FAILURE() << "AddMatch: " << error->message;
}

SimClient::~SimClient()
{
    filter_.reset();
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

// The filter owns the message it is given: returning it passes it on, and returning null after the
// unref drops it.
GDBusMessage *SimClient::filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
{
    auto *self = static_cast<SimClient *>(data);
    // An agent call ends here even when it is left unanswered; passed on, GDBus would send an
    // error reply of its own for an object it does not know. This runs before any guard is taken
    // because answerAgent() locks lock_ itself and the mutex is not recursive.
    if (incoming && self->answerAgent(message)) {
        g_object_unref(message);
        return nullptr;
    }
    // The reply is recorded and still passed on, so the blocked caller gets its error after the
    // line is in the record.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_ERROR) {
        std::lock_guard<std::mutex> guard(self->lock_);
        if (self->recordErrors_) {
            GVariant *body = g_dbus_message_get_body(message);
            // Stays empty when the error carries anything but a single string, and the line then
            // ends after the colon.
            const gchar *text = "";
            if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)")))
                g_variant_get(body, "(&s)", &text);
            self->signals_.push_back(std::string("Error ") + g_dbus_message_get_error_name(message) + ": " +
                                     text);
            self->arrived_.notify_all();
        }
        return message;
    }
    // The comparison is exact: the bus's own signals, such as NameAcquired, are left out, while
    // those of org.freedesktop.DBus.Properties and org.freedesktop.DBus.ObjectManager are
    // recorded.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
        g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus") == 0)
        return message;
    GVariant *body = g_dbus_message_get_body(message);
    g_autofree gchar *printed = body ? g_variant_print(body, FALSE) : g_strdup("()");
    std::string text = std::string(g_dbus_message_get_member(message)) + " " +
                       g_dbus_message_get_path(message) + " " + printed;
    std::lock_guard<std::mutex> guard(self->lock_);
    self->signals_.push_back(text);
    // A woken waiter needs lock_ before it can look, and the guard lasts until the return, so it
    // sees the new line and its value together.
    self->arrived_.notify_all();
    g_autoptr(GVariant) changed = nullptr;
    // Recognised by the body's type, that of PropertiesChanged: interface, changed properties,
    // invalidated names. Child 1 is the changed dictionary.
    if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)")))
        changed = g_variant_get_child_value(body, 1);
    // The lookup gives null when Value is absent or is not a byte array.
    g_autoptr(GVariant) value =
        changed ? g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING) : nullptr;
    if (value)
        self->values_.emplace_back(g_dbus_message_get_path(message), vantle_glib::variant_bytes(value));
    return message;
}

// Holds one agent at a time: a second call replaces both path and answers, which then apply to the
// agent calls that follow.
void SimClient::serveAgent(const std::string &path, AgentAnswers answers)
{
    std::lock_guard<std::mutex> guard(lock_);
    agentPath_ = path;
    agentAnswers_ = answers;
}

// Stays on for the rest of the client's life; clearSignals() does not reset it.
void SimClient::recordErrors()
{
    std::lock_guard<std::mutex> guard(lock_);
    recordErrors_ = true;
}

// A note made after a failed call has returned comes after that call's Error line, as the filter
// records the reply before the caller is woken.
void SimClient::note(const std::string &text)
{
    std::lock_guard<std::mutex> guard(lock_);
    signals_.push_back(text);
    arrived_.notify_all();
}

/* Runs on GDBus's worker thread, as the filter does; the reply is sent
 * from here, so no main context has to run for the agent either. */
bool SimClient::answerAgent(GDBusMessage *message)
{
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_interface(message), "org.bluez.Agent1") != 0)
        return false;
    const std::string method = g_dbus_message_get_member(message);
    GVariant *body = g_dbus_message_get_body(message);
    g_autofree gchar *printed = body ? g_variant_print(body, FALSE) : g_strdup("()");
    AgentAnswers answers;
    {
        // The block ends the lock early: the answers are copied out, and the reply is built and
        // sent without holding it.
        std::lock_guard<std::mutex> guard(lock_);
        if (!agentPath_ || *agentPath_ != g_dbus_message_get_path(message))
            return false;
        answers = agentAnswers_;
        signals_.push_back("Agent1." + method + " " + printed);
        arrived_.notify_all();
    }
    // Returning true makes the filter drop the call, so the sender waits until its own timeout.
    // Stall is tested before reject and wins when both are set.
    if (answers.stall && method != "Cancel")
        return true;
    g_autoptr(GDBusMessage) reply = nullptr;
    if (answers.reject && method != "Cancel")
        reply = g_dbus_message_new_method_error(message, "org.bluez.Error.Rejected", "Rejected by the test");
    else {
        reply = g_dbus_message_new_method_reply(message);
        // The other methods are answered with an empty body.
        if (method == "RequestPasskey")
            g_dbus_message_set_body(reply, g_variant_new("(u)", answers.passkey));
    }
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_send_message(connection_.get(), reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                        &error))
        ADD_FAILURE() << "agent reply: " << error->message;
    return true;
}

std::vector<std::vector<uint8_t>> SimClient::values(const std::string &path)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::vector<uint8_t>> out;
    for (const auto &[p, v] : values_)
        if (p == path)
            out.push_back(v);
    return out;
}

// The condition is checked before sleeping, so something already recorded returns at once, and
// once more at the deadline. Since lock_ is held meanwhile, it must read the members directly;
// calling signals() or values() from it would lock twice.
bool SimClient::waitFor(const std::function<bool()> &done, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock_);
    return arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs), done);
}

bool SimClient::waitForValues(const std::string &path, size_t count, int timeoutMs)
{
    return waitFor(
        [&] {
            return static_cast<size_t>(std::count_if(values_.begin(), values_.end(), [&](const auto &v) {
                       return v.first == path;
                   })) >= count;
        },
        timeoutMs);
}

// The caller owns the returned reply and must release it; a floating `parameters` is consumed by
// the call.
GVariant *SimClient::call(const std::string &path, const std::string &interface, const std::string &method,
                          GVariant *parameters, std::string *errorName, std::string *errorMessage,
                          int timeoutMs)
{
    g_autoptr(GError) error = nullptr;
    GVariant *r = g_dbus_connection_call_sync(connection_.get(), bluez::kBusName, path.c_str(),
                                              interface.c_str(), method.c_str(), parameters, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    if (!r) {
        // Must be read before the strip below, which removes the prefix the name can be parsed
        // from. It is null for failures that were not a D-Bus error reply, such as a timeout,
        // hence the "(local) " form.
        g_autofree gchar *name = g_dbus_error_get_remote_error(error);
        if (errorName)
            *errorName = name ? name : "(local) " + std::string(error->message);
        if (errorMessage) {
            g_dbus_error_strip_remote_error(error);
            *errorMessage = error->message;
        }
    }
    return r;
}

std::string SimClient::callError(const std::string &path, const std::string &interface,
                                 const std::string &method, GVariant *parameters)
{
    std::string name;
    g_autoptr(GVariant) r = call(path, interface, method, parameters, &name);
    return r ? "" : name;
}

GVariant *SimClient::property(const std::string &path, const std::string &interface, const std::string &name)
{
    g_autoptr(GVariant) r = call(path, bluez::kPropertiesInterface, "Get",
                                 g_variant_new("(ss)", interface.c_str(), name.c_str()));
    if (!r)
        return nullptr;
    GVariant *v = nullptr;
    // Unwraps the variant in the reply and takes a reference of its own, so the value outlives
    // `r`; the caller releases it.
    g_variant_get(r, "(v)", &v);
    return v;
}

GVariant *SimClient::managedObjects()
{
    g_autoptr(GVariant) r = call("/", bluez::kObjectManagerInterface, "GetManagedObjects", nullptr);
    // Child 0 takes the dictionary of objects out of the reply's one-element tuple.
    return r ? g_variant_get_child_value(r, 0) : nullptr;
}

std::vector<std::string> SimClient::signals()
{
    std::lock_guard<std::mutex> guard(lock_);
    return signals_;
}

size_t SimClient::signalCount()
{
    std::lock_guard<std::mutex> guard(lock_);
    return signals_.size();
}

// Indexes obtained from waitForSignalWith() no longer apply afterwards. The served agent and its
// answers stay in place.
void SimClient::clearSignals()
{
    std::lock_guard<std::mutex> guard(lock_);
    signals_.clear();
    values_.clear();
}

// Compares the whole line, body included; waitForSignalWith() is the one for fragments.
bool SimClient::waitForSignal(const std::string &text, int timeoutMs)
{
    return waitFor([&] { return std::find(signals_.begin(), signals_.end(), text) != signals_.end(); },
                   timeoutMs);
}

int SimClient::waitForSignalWith(const std::vector<std::string> &parts, int timeoutMs)
{
    // Set by the condition while it holds lock_, and still -1 if the deadline passes. Index 0 is a
    // valid hit, so callers compare with >= 0.
    int found = -1;
    waitFor(
        [&] {
            for (size_t i = 0; i < signals_.size(); i++)
                if (contains_all(signals_[i], parts)) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        },
        timeoutMs);
    return found;
}

bool SimClient::waitForSignalsWith(const std::vector<std::string> &parts, size_t count, int timeoutMs)
{
    return waitFor(
        [&] {
            return static_cast<size_t>(
                       std::count_if(signals_.begin(), signals_.end(),
                                     [&](const std::string &s) { return contains_all(s, parts); })) >= count;
        },
        timeoutMs);
}

size_t SimClient::countSignalsWith(const std::vector<std::string> &parts)
{
    // Counts over a copy and does not wait, so a line arriving just after is not included.
    auto all = signals();
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string &s) { return contains_all(s, parts); });
}

} // namespace vantle_test
