// SPDX-License-Identifier: MIT
/* The shared owning handles (tools/common/glib_handles.h): each registration
 * is undone exactly once, whoever holds it last; a moved-from handle undoes
 * nothing.  A second removal or a missed one would show as a GLib critical,
 * a source still attached or a handler still connected. */
#include <cstdio>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "glib_handles.h"

/* Every test links the library, which writes to its host's stream; nothing
 * here logs. */
FILE *kestlog_fd = stderr;

namespace {

using vantle_glib::AttachedSource;
using vantle_glib::Owned;
using vantle_glib::SignalHandler;
using vantle_glib::SourceId;

gboolean keep(gpointer)
{
    return G_SOURCE_CONTINUE;
}

class Handles : public ::testing::Test {
protected:
    /* A second removal (GLib's critical) or any warning ends the test. */
    void SetUp() override
    {
        g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
    }
    bool attached(guint id) const { return g_main_context_find_source_by_id(context_.get(), id) != nullptr; }
    guint idle() { return attach(g_idle_source_new()); }
    guint attach(GSource *source)
    {
        g_source_set_callback(source, keep, nullptr, nullptr);
        guint id = g_source_attach(source, context_.get());
        g_source_unref(source);
        return id;
    }

    Owned<GMainContext> context_{g_main_context_new()};
};

TEST_F(Handles, SourceIdsAreRemovedOnceByTheirLastHolder)
{
    const guint a = idle(), b = idle(), c = idle();
    {
        SourceId first(context_.get(), a);
        SourceId moved(std::move(first));
        EXPECT_FALSE(first);
        first.reset(); /* moved from: removes nothing */
        EXPECT_TRUE(attached(a));

        SourceId other(context_.get(), b);
        other = std::move(moved); /* b goes, a is held by `other` now */
        EXPECT_FALSE(attached(b));
        EXPECT_TRUE(attached(a));

        std::vector<SourceId> grown;
        grown.emplace_back(std::move(other));
        grown.emplace_back(context_.get(), c);
        grown.reserve(64); /* moves every element */
        EXPECT_TRUE(attached(a));
        EXPECT_TRUE(attached(c));

        /* What GLib removed itself is only forgotten. */
        g_source_destroy(g_main_context_find_source_by_id(context_.get(), c));
        EXPECT_EQ(grown.back().release(), c);
    }
    EXPECT_FALSE(attached(a));
}

TEST_F(Handles, AttachedSourcesAndSignalHandlersGoWithTheirHandle)
{
    GSource *timer = g_timeout_source_new(60000);
    const guint id = attach(g_source_ref(timer));
    Owned<GCancellable> cancellable(g_cancellable_new());
    int cancelled = 0;
    {
        AttachedSource held(timer);
        SignalHandler handler(cancellable.get(), g_signal_connect_swapped(
                                                     cancellable.get(), "cancelled",
                                                     G_CALLBACK(+[](int *count) { ++*count; }), &cancelled));
        SignalHandler moved = std::move(handler);
        EXPECT_TRUE(attached(id));
    }
    EXPECT_FALSE(attached(id));
    g_cancellable_cancel(cancellable.get());
    EXPECT_EQ(cancelled, 0);
}

} // namespace
