// SPDX-License-Identifier: MIT
/* Shared pieces of the adapter tests: a discovery running on a thread of
 * its own, and log helpers (the host callbacks are recorded by
 * vantle_test::HostEvents). */
#ifndef VANTLE_TESTS_ADAPTER_SUPPORT_H
#define VANTLE_TESTS_ADAPTER_SUPPORT_H

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/discovery_thread.h"
#include "tests/support/harness.h"
#include "tests/support/host_events.h"
#include "vantle/VantleAdapter.h"
#include "vantle/vantle.h"

namespace adapter_test {

using namespace std::chrono_literals;
using vantle_test::DiscoveryThread;
using vantle_test::HostEvent;
using vantle_test::HostEvents;
using vantle_test::waitUntilNoIterate;

inline const char *kBegin = "INFO: ---- ---- GMainLoop 同步等待 【开始】";
inline const char *kEnd = "INFO: ---- ---- GMainLoop 同步等待 【结束】";
inline const char *kStopped = "INFO: ---- ---- 【蓝牙搜索 MainLoop 已停止】";
inline const char *kTimedOut = "INFO: ---- ---- 【蓝牙搜索 MainLoop 已停止】-【超时时间到】";
inline const char *kStartFailed = "ERROR: 启动失败！";
inline const char *kDuplicate = "ERROR:  ############# 重复的搜索任务 ##############";

inline std::string foundLine(const std::string &path)
{
    return "INFO: 搜索到新的 DBUS 蓝牙设备： " + path + " (has 'org.bluez.Device1')";
}

/* "%p" as the library prints it. */
template <typename F> std::string pointerText(F pointer)
{
    char text[32];
    snprintf(text, sizeof text, "%p", reinterpret_cast<void *>(pointer));
    return text;
}

inline size_t countOf(const std::vector<std::string> &lines, const std::string &line)
{
    size_t n = 0;
    for (const auto &l : lines)
        n += l == line;
    return n;
}

/* Index of the first `line` at or after `from`, or npos. */
inline size_t indexOf(const std::vector<std::string> &lines, const std::string &line, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); i++)
        if (lines[i] == line)
            return i;
    return std::string::npos;
}

} // namespace adapter_test

#endif
