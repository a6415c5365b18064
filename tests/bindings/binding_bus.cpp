// SPDX-License-Identifier: MIT
#include "binding_bus.h"
#include "vantle/bluez_names.h"

#include <cstdio>

#include <algorithm>

/* Defined by the host program; here a temporary file the tests read back. */
FILE *kestlog_fd = std::tmpfile();

namespace binding_test {

// Returns all text written to the stream so far, as nothing truncates the file between calls.
// Reading on to the end of the file leaves the position there, so a later write appends.
std::string hostStreamContents()
{
    if (kestlog_fd == nullptr)
        return "(no stream)";
    std::fflush(kestlog_fd);
    std::rewind(kestlog_fd);
    std::string text;
    for (int c; (c = std::fgetc(kestlog_fd)) != EOF;)
        text += char(c);
    return text;
}

// The whole text has to parse, since no end pointer is given. On failure the expectation is
// recorded but not fatal, and the caller gets an empty handle.
Owned<GVariant> parse(const char *type, const char *text)
{
    ErrorSlot error;
    GVariant *value = g_variant_parse(G_VARIANT_TYPE(type), text, nullptr, nullptr, error.out());
    EXPECT_NE(value, nullptr) << "cannot parse " << text << " as " << type << ": " << error.message();
    return Owned<GVariant>(value);
}

std::string print(GVariant *value)
{
    if (value == nullptr)
        return "(null)";
    Owned<gchar> text(g_variant_print(value, TRUE));
    return text.get();
}

std::vector<std::string> strings(const gchar *const *strv)
{
    if (strv == nullptr)
        return {"(null)"};
    return std::vector<std::string>(strv, strv + g_strv_length(const_cast<gchar **>(strv)));
}

// Checks the condition before the first iteration, so one that already holds returns without
// dispatching anything. It is checked again after the iteration in which the timeout fires, so a
// condition met just then still counts.
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds deadline)
{
    GMainContext *context = g_main_context_default();
    bool late = false;
    Owned<GSource> timeout(g_timeout_source_new(guint(deadline.count())));
    g_source_set_callback(
        timeout.get(),
        [](gpointer flag) -> gboolean {
            *static_cast<bool *>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(timeout.get(), context);
    bool held = condition();
    while (!held && !late) {
        g_main_context_iteration(context, TRUE);
        held = condition();
    }
    // When the condition holds early the timeout is still attached, and its callback would later
    // write to late after this frame is gone. Destroying a source that already fired is harmless.
    g_source_destroy(timeout.get());
    return held;
}

/* ---- TestBus ------------------------------------------------------------ */

TestBus::TestBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE))
{
    g_test_dbus_up(bus_.get());
}

TestBus::~TestBus()
{
    // In BusTest bus_ is the first member and so the last destroyed: the client handle and the
    // server thread are gone before the daemon stops.
    g_test_dbus_down(bus_.get());
}

const char *TestBus::address() const
{
    return g_test_dbus_get_bus_address(bus_.get());
}

Owned<GDBusConnection> TestBus::connect() const
{
    ErrorSlot error;
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
        address(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out());
    EXPECT_NE(connection, nullptr) << "cannot connect to the test bus: " << error.message();
    return Owned<GDBusConnection>(connection);
}

/* ---- ServerThread ------------------------------------------------------- */

ServerThread::ServerThread(const char *address)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE))
{
    // The thread starts in the body, once mutex_, cond_ and ready_ are initialised. The address is
    // copied into a string here, in the calling thread, so the new thread does not depend on the
    // caller's pointer.
    thread_ = std::thread(&ServerThread::main, this, std::string(address));
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, 10s, [this] { return ready_; }))
        g_error("the server thread did not start within 10 s");
    if (connection_ == nullptr)
        g_error("the server thread could not connect to the test bus");
}

ServerThread::~ServerThread()
{
    // The quit is posted and not called directly because the constructor can return before
    // g_main_loop_run has started; a quit at that point would be lost, whereas a queued one is
    // dispatched inside the loop.
    post([this] { g_main_loop_quit(loop_.get()); });
    thread_.join();
}

const char *ServerThread::name() const
{
    return g_dbus_connection_get_unique_name(connection_);
}

void ServerThread::main(std::string address)
{
    // Has to come before the connection and any registration: GDBus delivers callbacks to the
    // context that was the thread default when they were set up.
    g_main_context_push_thread_default(context_.get());
    ErrorSlot error;
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out());
    if (connection == nullptr)
        g_printerr("server connection: %s\n", error.message().c_str());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection_ = connection;
        ready_ = true;
    }
    cond_.notify_all();
    if (connection != nullptr) {
        g_main_loop_run(loop_.get());
        stopOnThread();
    }
    g_main_context_pop_thread_default(context_.get());
}

// Runs after the loop has ended but still on the server thread. Skeletons are unexported, newest
// first, while the connection is open; other kept objects are only released.
void ServerThread::stopOnThread()
{
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (G_IS_DBUS_INTERFACE_SKELETON(it->get()))
            g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(it->get()));
    }
    kept_.clear();
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

bool ServerThread::Task::finished(std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, deadline, [this] { return done_; });
}

std::shared_ptr<ServerThread::Task> ServerThread::post(std::function<void()> body)
{
    auto task = std::make_shared<Task>();
    task->body_ = std::move(body);
    /* An idle source of our own rather than g_main_context_invoke(), which
     * would run the body in the calling thread whenever it can acquire the
     * context. */
    Owned<GSource> source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    // The source owns a heap copy of the shared_ptr, freed by the destroy notify, so the task
    // survives a caller that drops the returned pointer.
    g_source_set_callback(
        source.get(),
        [](gpointer data) -> gboolean {
            Task &task = **static_cast<std::shared_ptr<Task> *>(data);
            task.body_();
            {
                std::lock_guard<std::mutex> lock(task.mutex_);
                task.done_ = true;
            }
            task.cond_.notify_all();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Task>(task),
        [](gpointer data) { delete static_cast<std::shared_ptr<Task> *>(data); });
    g_source_attach(source.get(), context_.get());
    return task;
}

// Blocking is what lets a body capture the caller's locals by reference. Calling it on the server
// thread would wait for a task that cannot start until the wait is over.
void ServerThread::run(const std::function<void()> &body)
{
    if (!post(body)->finished())
        g_error("a task on the server thread did not finish within 10 s");
}

void ServerThread::exportOnServer(GDBusInterfaceSkeleton *skeleton, const char *path)
{
    ErrorSlot error;
    EXPECT_TRUE(g_dbus_interface_skeleton_export(skeleton, connection_, path, error.out()))
        << "export at " << path << ": " << error.message();
}

/* ---- RemoteObject ------------------------------------------------------- */

RemoteObject::RemoteObject(ServerThread &server, const char *path, GDBusInterfaceInfo *info)
    : server_(server), path_(path), info_(info)
{
    static const GDBusInterfaceVTable vtable = {onMethodCall, onGetProperty, onSetProperty, {}};
    server_.run([&] {
        ErrorSlot error;
        registration_ = g_dbus_connection_register_object(server_.connection(), path, info, &vtable, this,
                                                          nullptr, error.out());
        EXPECT_NE(registration_, 0u) << "register " << path << ": " << error.message();
    });
}

// Handlers run on the same thread as this task, so none is halfway through using the object when
// its members are destroyed. An id of 0 means the registration failed and there is nothing to
// undo.
RemoteObject::~RemoteObject()
{
    if (registration_ != 0)
        server_.run([&] { g_dbus_connection_unregister_object(server_.connection(), registration_); });
}

static Owned<GVariant> *findIn(std::vector<std::pair<std::string, Owned<GVariant>>> &entries, const char *key)
{
    for (auto &entry : entries)
        if (entry.first == key)
            return &entry.second;
    return nullptr;
}

static void storeIn(std::vector<std::pair<std::string, Owned<GVariant>>> &entries, const char *key,
                    GVariant *value)
{
    // Takes over a floating value and adds a reference to any other, so both a fresh g_variant_new
    // result and the borrowed pointer of an Owned can be passed.
    Owned<GVariant> held(g_variant_ref_sink(value));
    if (Owned<GVariant> *slot = findIn(entries, key))
        *slot = std::move(held);
    else
        entries.emplace_back(key, std::move(held));
}

void RemoteObject::set(const char *property, GVariant *value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    storeIn(values_, property, value);
}

void RemoteObject::setReply(const char *method, GVariant *reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    storeIn(replies_, method, reply);
}

// Values are updated before the signal goes out, so a client that reads back on receiving it gets
// the new state. A name in both arguments ends up removed, since the invalidated ones are dropped
// last.
void RemoteObject::announce(GVariant *changed, const std::vector<std::string> &invalidated)
{
    std::vector<const gchar *> names;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        GVariantIter iter;
        const gchar *key;
        GVariant *value;
        g_variant_iter_init(&iter, changed);
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            storeIn(values_, key, value);
            g_variant_unref(value);
        }
        for (const auto &name : invalidated) {
            values_.erase(std::remove_if(values_.begin(), values_.end(),
                                         [&](const auto &entry) { return entry.first == name; }),
                          values_.end());
            names.push_back(name.c_str());
        }
    }
    // The ^as format reads a NULL-terminated array. Its pointers borrow from invalidated, which
    // outlives the call.
    names.push_back(nullptr);
    ErrorSlot error;
    EXPECT_TRUE(g_dbus_connection_emit_signal(
        server_.connection(), nullptr, path_.c_str(), bluez::kPropertiesInterface, "PropertiesChanged",
        g_variant_new("(s@a{sv}^as)", info_->name, changed, names.data()), error.out()))
        << error.message();
}

size_t RemoteObject::requestCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

// Copies under the lock, because a request arriving on the server thread can reallocate the
// vector. An index out of range throws from at().
RemoteObject::Request RemoteObject::request(size_t index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Request &found = requests_.at(index);
    return Request{found.member, found.property, Owned<GVariant>(g_variant_ref(found.value.get()))};
}

void RemoteObject::onMethodCall(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                                gpointer data)
{
    auto *self = static_cast<RemoteObject *>(data);
    Owned<GVariant> reply;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Recorded before the reply is sent, so a client whose synchronous call has returned finds
        // its request already here.
        self->requests_.push_back(Request{method, "", Owned<GVariant>(g_variant_ref(parameters))});
        if (Owned<GVariant> *found = findIn(self->replies_, method))
            reply.reset(g_variant_ref(found->get()));
    }
    g_main_context_wakeup(g_main_context_default()); /* a waitUntil of the test thread looks again */
    // With no stored reply the handle is empty, and GDBus answers a NULL value with the empty
    // tuple.
    g_dbus_method_invocation_return_value(invocation, reply.get());
}

// A property without a value gives an error for Get and is left out of GetAll.
GVariant *RemoteObject::onGetProperty(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                      const gchar *property, GError **error, gpointer data)
{
    auto *self = static_cast<RemoteObject *>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (Owned<GVariant> *found = findIn(self->values_, property))
        return g_variant_ref(found->get());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s has no value", property);
    return nullptr;
}

gboolean RemoteObject::onSetProperty(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                     const gchar *property, GVariant *value, GError **, gpointer data)
{
    auto *self = static_cast<RemoteObject *>(data);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->requests_.push_back(Request{"Set", property, Owned<GVariant>(g_variant_ref(value))});
        storeIn(self->values_, property, value);
    }
    g_main_context_wakeup(g_main_context_default());
    return TRUE;
}

/* ---- SignalRecorder ----------------------------------------------------- */

SignalRecorder::SignalRecorder(GDBusConnection *connection, const char *path)
    : subscription_(connection,
                    g_dbus_connection_signal_subscribe(connection, nullptr, nullptr, nullptr, path, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr))
{
    /* The match rule goes to the bus without a reply; one round trip to the
     * bus makes sure it is in place before anything is emitted. */
    ErrorSlot error;
    Owned<GVariant> id(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
    EXPECT_NE(id, nullptr) << error.message();
}

SignalRecorder::~SignalRecorder() = default;

bool SignalRecorder::waitFor(size_t count)
{
    // No lock is needed: onSignal appends from inside the iterations made here, in the same
    // thread.
    return waitUntil([&] { return signals_.size() >= count; });
}

void SignalRecorder::onSignal(GDBusConnection *, const gchar *, const gchar *, const gchar *interface,
                              const gchar *member, GVariant *parameters, gpointer data)
{
    auto *self = static_cast<SignalRecorder *>(data);
    self->signals_.push_back(Signal{interface, member, Owned<GVariant>(g_variant_ref(parameters))});
}

/* ---- LogCapture --------------------------------------------------------- */

LogCapture::LogCapture()
    : handler_(g_log_set_handler(
          nullptr, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION), onLog, this))
{
}

LogCapture::~LogCapture()
{
    // Removed in the destructor body, while mutex_ and entries_ still exist for a message logged
    // until then.
    g_log_remove_handler(nullptr, handler_);
}

std::vector<LogCapture::Entry> LogCapture::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

void LogCapture::onLog(const gchar *, GLogLevelFlags level, const gchar *message, gpointer data)
{
    auto *self = static_cast<LogCapture *>(data);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Strips the fatal and recursion bits so that a level compares equal to its plain
        // constant: a fatal warning arrives as 16 + 2 = 18 and is stored as 16,
        // G_LOG_LEVEL_WARNING.
        self->entries_.push_back(Entry{GLogLevelFlags(level & G_LOG_LEVEL_MASK), message});
    }
    g_main_context_wakeup(g_main_context_default()); /* it may come from the server thread */
}

} // namespace binding_test
