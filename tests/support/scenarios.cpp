// SPDX-License-Identifier: MIT
#include "scenarios.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include <glib.h>

namespace vantle_test {

namespace {

/* `path` with every symbolic link resolved; as given when it does not exist. */
std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

/* The source folder of this test executable: the build tree mirrors the
 * source tree, so <build>/tests/adapter/x is a test of tests/adapter.  Empty
 * when the executable is not in the build tree. */
std::string own_source_folder()
{
    g_autofree gchar *exe = g_file_read_link("/proc/self/exe", nullptr);
    if (exe == nullptr)
        return "";
    g_autofree gchar *folder = g_path_get_dirname(exe);
    const std::string build = real_path(VANTLE_BINARY_DIR) + "/";
    const std::string here = std::string(folder) + "/";
    if (here.compare(0, build.size(), build) != 0)
        return "";
    return std::string(VANTLE_SOURCE_DIR) + "/" + here.substr(build.size(), here.size() - build.size() - 1);
}

} // namespace

std::vector<std::string> scenarioFolders()
{
    std::vector<std::string> folders;
    const std::string own = own_source_folder();
    if (!own.empty()) {
        folders.push_back(own + "/scenarios");
        folders.push_back(own);
    }
    folders.push_back(std::string(VANTLE_SOURCE_DIR) + "/tests/scenarios");
    folders.push_back(std::string(VANTLE_SOURCE_DIR) + "/tools/vantle-sim/scenarios");
    return folders;
}

std::string scenario(const std::string &name)
{
    if (g_path_is_absolute(name.c_str()))
        return name;
    const std::vector<std::string> folders = scenarioFolders();
    for (const std::string &folder : folders) {
        g_autofree gchar *path = g_build_filename(folder.c_str(), name.c_str(), nullptr);
        if (g_file_test(path, G_FILE_TEST_IS_REGULAR))
            return path;
    }
    std::string looked;
    for (const std::string &folder : folders)
        looked += (looked.empty() ? "" : ", ") + folder;
    throw std::runtime_error("no scenario \"" + name + "\" in " + looked);
}

} // namespace vantle_test
