// SPDX-License-Identifier: MIT
/*
 * The library's exported interface, read from its dynamic symbol table with
 * binutils: every listed name is exported as a global function under exactly
 * that (C or mangled C++) name, nothing else is exported, the host's log
 * stream stays undefined, and the SONAME carries the major version.
 *
 * The expected names live in the *.symbols files beside this source, one
 * name a line ('#' starts a comment).
 */
#include <cxxabi.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

namespace {

/* The readable form of a mangled name, for failure messages only. */
std::string demangled(const std::string &name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                 std::free);
    return status == 0 && text ? name + " (" + text.get() + ")" : name;
}

/* Runs a binutils tool on the library; its standard output. */
std::string runTool(const char *tool, const std::vector<const char *> &arguments)
{
    std::vector<const char *> argv = {tool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(VANTLE_LIBRARY);
    argv.push_back(nullptr);
    gchar *out = nullptr, *err = nullptr;
    gint status = 0;
    GError *error = nullptr;
    const gboolean spawned = g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), nullptr,
                                          G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error);
    std::string output = out ? out : "";
    std::string errors = err ? err : "";
    g_free(out);
    g_free(err);
    if (!spawned) {
        ADD_FAILURE() << "cannot run " << tool << ": " << error->message;
        g_error_free(error);
        return "";
    }
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << tool << " failed: " << errors;
    return output;
}

/* Symbol name -> nm type letter, from `nm -D` with the given filter. */
std::map<std::string, char> dynamicSymbols(const char *filter)
{
    std::map<std::string, char> symbols;
    std::istringstream lines(runTool(VANTLE_NM, {"-D", filter}));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;)
            parts.push_back(part);
        if (parts.size() >= 2 && parts[parts.size() - 2].size() == 1)
            symbols[parts.back()] = parts[parts.size() - 2][0];
    }
    return symbols;
}

const std::map<std::string, char> &exported()
{
    static const std::map<std::string, char> symbols = dynamicSymbols("--defined-only");
    return symbols;
}

/* The names of one data file, in file order. */
std::vector<std::string> listed(const std::string &file)
{
    std::ifstream in(std::string(VANTLE_ABI_DATA_DIR) + "/" + file);
    EXPECT_TRUE(in.good()) << "cannot read " << file;
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        line.erase(0, line.find_first_not_of(" \t"));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (!line.empty())
            names.push_back(line);
    }
    return names;
}

struct Binding {
    const char *prefix;
    size_t functions;
};
const std::vector<Binding> bindings = {
    {"org_bluez_adapter1_", 60},         {"org_bluez_device1_", 90},
    {"org_bluez_gatt_service1_", 24},    {"org_bluez_gatt_characteristic1_", 58},
    {"org_bluez_gatt_descriptor1_", 30},
};

std::string dataFile(const Binding &b)
{
    std::string name = b.prefix;
    return name.substr(0, name.size() - 1) + ".symbols";
}

const char *const nonBindingFiles[] = {"uuid_c.symbols", "cxx.symbols"};

std::set<std::string> everythingListed()
{
    std::set<std::string> all;
    for (const Binding &b : bindings)
        for (const std::string &name : listed(dataFile(b)))
            all.insert(name);
    for (const char *file : nonBindingFiles)
        for (const std::string &name : listed(file))
            all.insert(name);
    return all;
}

/* Why a listed name is not found as a global function. */
void expectGlobalFunction(const std::string &name)
{
    const auto found = exported().find(name);
    if (found == exported().end()) {
        ADD_FAILURE() << "not exported: " << demangled(name);
        return;
    }
    EXPECT_EQ(found->second, 'T') << demangled(name) << " is exported as '" << found->second
                                  << "', not as a global function";
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/* Each binding exports exactly the functions of its families, with C
 * linkage, and as many as its interface has. */
TEST(Abi, BindingsExportExactlyTheirFunctions)
{
    for (const Binding &b : bindings) {
        SCOPED_TRACE(b.prefix);
        const std::vector<std::string> expected = listed(dataFile(b));
        EXPECT_EQ(expected.size(), b.functions) << "the data file " << dataFile(b);
        for (const std::string &name : expected)
            expectGlobalFunction(name);

        const std::set<std::string> wanted(expected.begin(), expected.end());
        size_t count = 0;
        for (const auto &[name, type] : exported()) {
            if (!startsWith(name, b.prefix))
                continue;
            ++count;
            EXPECT_TRUE(wanted.count(name)) << "exported but not part of the interface: " << name;
        }
        EXPECT_EQ(count, b.functions);
    }
}

/* Fifteen GObject types: interface, proxy and skeleton of five interfaces. */
TEST(Abi, FifteenGetTypeFunctions)
{
    std::set<std::string> expected;
    for (const Binding &b : bindings)
        for (const char *kind : {"", "proxy_", "skeleton_"})
            expected.insert(std::string(b.prefix) + kind + "get_type");
    ASSERT_EQ(expected.size(), 15u);
    std::set<std::string> found;
    for (const auto &[name, type] : exported())
        if (endsWith(name, "_get_type"))
            found.insert(name);
    EXPECT_EQ(found, expected);
    for (const std::string &name : expected)
        expectGlobalFunction(name);
}

/* The UUID functions and the C++ interface under their exact names: a name
 * with the wrong linkage or parameter types shows up as missing here (and
 * as unexpected below). */
TEST(Abi, UuidFunctionsEntryPointsAndClassesKeepTheirNames)
{
    for (const char *file : nonBindingFiles) {
        SCOPED_TRACE(file);
        const std::vector<std::string> names = listed(file);
        EXPECT_FALSE(names.empty());
        for (const std::string &name : names)
            expectGlobalFunction(name);
    }
    EXPECT_EQ(listed("uuid_c.symbols").size(), 9u);
    /* The linkage of each UUID function: C names unmangled, the three C++
     * ones mangled only. */
    for (const char *cxxOnly : {"bt_uuid_to_uuid", "gatt_uuid_to_string", "gatt_string_to_uuid"})
        EXPECT_EQ(exported().count(cxxOnly), 0u) << cxxOnly << " is exported with C linkage";
    for (const std::string &name : listed("uuid_c.symbols"))
        for (const auto &[symbol, type] : exported())
            EXPECT_FALSE(startsWith(symbol, "_Z") &&
                         symbol.find(std::to_string(name.size()) + name) != std::string::npos)
                << name << " is exported with C++ linkage as " << demangled(symbol);
}

/* Nothing beyond the listed interface leaves the library: internal helpers
 * (the log writer among them) and template instances stay hidden. */
TEST(Abi, NothingElseIsExported)
{
    const std::set<std::string> all = everythingListed();
    std::vector<std::string> extra;
    for (const auto &[name, type] : exported())
        if (!all.count(name))
            extra.push_back(demangled(name) + " [" + type + "]");
    std::string report;
    for (const std::string &name : extra)
        report += "\n  " + name;
    EXPECT_TRUE(extra.empty()) << extra.size() << " names exported beyond the interface:" << report;
    for (const auto &[name, type] : exported())
        EXPECT_EQ(name.find("vantle_log"), std::string::npos) << demangled(name);
}

/* The log stream belongs to the host: referenced, never defined. */
TEST(Abi, LogStreamIsLeftToTheHost)
{
    const std::map<std::string, char> undefined = dynamicSymbols("--undefined-only");
    ASSERT_TRUE(undefined.count("kestlog_fd")) << "the library does not reference kestlog_fd";
    EXPECT_EQ(undefined.at("kestlog_fd"), 'U');
    EXPECT_EQ(exported().count("kestlog_fd"), 0u) << "the library defines kestlog_fd itself";
}

TEST(Abi, SonameCarriesTheMajorVersion)
{
    std::istringstream lines(runTool(VANTLE_READELF, {"-d", "-W"}));
    std::vector<std::string> sonames;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(SONAME)") == std::string::npos)
            continue;
        const size_t open = line.find('['), close = line.find(']');
        if (open != std::string::npos && close != std::string::npos && close > open)
            sonames.push_back(line.substr(open + 1, close - open - 1));
    }
    EXPECT_EQ(sonames, std::vector<std::string>{"libvantle.so.1"});
}

} // namespace
