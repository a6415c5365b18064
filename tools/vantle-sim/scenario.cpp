// SPDX-License-Identifier: MIT
#include "scenario.h"

#include <algorithm>
#include <cstdarg>
#include <gio/gio.h>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>

namespace vantle_sim {

namespace {

// The Bluetooth base UUID after its first eight digits; uuid_expand() puts a short UUID in front
// of it.
const char *const kBaseUuidTail = "-0000-1000-8000-00805f9b34fb";

// An empty string counts as not hex, so a caller that accepts empty input has to test for that
// itself, as hex() does.
bool all_hex(const std::string &s)
{
    for (char c : s)
        if (!g_ascii_isxdigit(c))
            return false;
    return !s.empty();
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    // For " a b " b is 1 and e is 3, giving "a b". A string of blanks has no first character to
    // find and becomes empty.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

/* Reads the keys of one group; every failure names the source, the group
 * and the key, and is kept in the one error slot of the parse. */
class GroupReader {
public:
    // `source` is held by reference and must outlive the reader; the group name is copied. The
    // readers below share one convention: a missing key leaves `out` at its default and counts as
    // success, and false means that fail() has already set the error.
    GroupReader(GKeyFile *file, const std::string &source, const std::string &group, GError **error)
        : file_(file), source_(source), group_(group), error_(error)
    {
    }

    // Always returns false, so callers can write `return fail(...)` or `test || fail(...)`. The
    // parse has to stop after the first failure, because GLib warns when an error that is already
    // set is set again. In the printf attribute the format is argument 3, as `this` counts as the
    // first.
    bool fail(const char *key, const char *format, ...) G_GNUC_PRINTF(3, 4)
    {
        va_list args;
        va_start(args, format);
        g_autofree gchar *message = g_strdup_vprintf(format, args);
        va_end(args);
        if (key)
            g_set_error(error_, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                        "%s: group [%s], key %s: %s", source_.c_str(), group_.c_str(), key, message);
        else
            g_set_error(error_, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s: group [%s]: %s",
                        source_.c_str(), group_.c_str(), message);
        return false;
    }

    /* Refuses keys outside `allowed`, so that a typo does not pass silently. */
    bool onlyKeys(std::initializer_list<const char *> allowed)
    {
        gsize n = 0;
        g_auto(GStrv) keys = g_key_file_get_keys(file_, group_.c_str(), &n, nullptr);
        for (gsize i = 0; i < n; i++) {
            bool known = false;
            for (const char *k : allowed)
                known = known || strcmp(k, keys[i]) == 0;
            if (!known)
                return fail(keys[i], "unknown key");
        }
        return true;
    }

    bool has(const char *key) const { return g_key_file_has_key(file_, group_.c_str(), key, nullptr); }

    // A missing key and an empty value both give "", so callers that care about the difference ask
    // has() first. Stripping works in place and returns the same pointer, so the automatic free
    // stays correct.
    std::string raw(const char *key) const
    {
        g_autofree gchar *v = g_key_file_get_string(file_, group_.c_str(), key, nullptr);
        return v ? std::string(g_strstrip(v)) : std::string();
    }

    bool required(const char *key) { return has(key) || fail(key, "missing"); }

    bool text(const char *key, std::string &out)
    {
        if (has(key))
            out = raw(key);
        return true;
    }

    // An empty value still fills the optional: `name=` gives a present but empty string, while
    // leaving the line out gives no value.
    bool text(const char *key, std::optional<std::string> &out)
    {
        if (has(key))
            out = raw(key);
        return true;
    }

    bool boolean(const char *key, bool &out)
    {
        if (!has(key))
            return true;
        std::string v = raw(key);
        if (v == "true" || v == "yes" || v == "1")
            out = true;
        else if (v == "false" || v == "no" || v == "0")
            out = false;
        else
            return fail(key, "expected true or false, got '%s'", v.c_str());
        return true;
    }

    bool integer(const char *key, gint64 min, gint64 max, gint64 &out)
    {
        std::string v = raw(key);
        gchar *end = nullptr;
        // Base 0 accepts prefixes: "0x1f" is 31 and "010" is octal 8. A number too large for 64
        // bits is clamped to the limit, which the range check then refuses for the narrower ranges
        // used here.
        gint64 n = g_ascii_strtoll(v.c_str(), &end, 0);
        // The empty test is needed because nothing is parsed then and `end` already points at the
        // terminator; "12ab" is refused because `end` stops at "a".
        if (v.empty() || *end != '\0')
            return fail(key, "expected a number, got '%s'", v.c_str());
        if (n < min || n > max)
            return fail(key, "%s is out of range %" G_GINT64_FORMAT "..%" G_GINT64_FORMAT, v.c_str(), min,
                        max);
        out = n;
        return true;
    }

    template <typename T> bool number(const char *key, gint64 min, gint64 max, T &out)
    {
        if (!has(key))
            return true;
        gint64 n = 0;
        if (!integer(key, min, max, n))
            return false;
        // The cast loses nothing as long as min..max fits into T, so a new caller must choose the
        // range by the field's type, as 1..0xffff for a uint16_t handle.
        out = static_cast<T>(n);
        return true;
    }

    template <typename T> bool number(const char *key, gint64 min, gint64 max, std::optional<T> &out)
    {
        // Reads into a plain T, which selects the overload above, and fills the optional after
        // success. A missing key thus leaves it empty instead of 0.
        T value{};
        if (!has(key))
            return true;
        if (!number(key, min, max, value))
            return false;
        out = value;
        return true;
    }

    /* Seconds as a decimal number; "never" (where allowed) is -1. */
    bool seconds(const char *key, double &out, bool neverAllowed = false)
    {
        if (!has(key))
            return true;
        std::string v = raw(key);
        if (neverAllowed && v == "never") {
            // -1 cannot come from a number, since negative input is refused below, so it is free
            // to mean never.
            out = -1;
            return true;
        }
        gchar *end = nullptr;
        double d = g_ascii_strtod(v.c_str(), &end);
        // Written as !(d >= 0) so that NaN fails too, as every comparison with it is false;
        // infinity is caught by the upper limit.
        if (v.empty() || *end != '\0' || !(d >= 0) || d > 3600)
            return fail(key, "expected seconds (0 to 3600%s), got '%s'", neverAllowed ? " or never" : "",
                        v.c_str());
        out = d;
        return true;
    }

    bool uuid(const char *key, std::string &out)
    {
        if (!required(key))
            return false;
        std::string v = raw(key);
        out = uuid_expand(v);
        // uuid_expand() reports bad input as an empty string, so no separate flag is needed.
        return !out.empty() || fail(key, "'%s' is not a UUID", v.c_str());
    }

    bool list(const char *key, std::vector<std::string> &out)
    {
        if (!has(key))
            return true;
        gsize n = 0;
        g_auto(GStrv) items = g_key_file_get_string_list(file_, group_.c_str(), key, &n, nullptr);
        out.clear();
        for (gsize i = 0; i < n; i++) {
            // Items are stripped and blank ones dropped, so "a, , b," gives "a" and "b". A key
            // that is present replaces the earlier content of `out`, even with an empty list.
            std::string item = g_strstrip(items[i]);
            if (!item.empty())
                out.push_back(item);
        }
        return true;
    }

    /* Hex bytes, optionally separated by spaces, colons or dashes. */
    bool bytes(const char *key, Bytes &out) { return !has(key) || hex(key, raw(key), out); }

    /* A comma-separated list of hex byte groups, none of them empty. */
    bool byteList(const char *key, std::vector<Bytes> &out)
    {
        std::vector<std::string> items;
        if (!list(key, items))
            return false;
        out.clear();
        for (const auto &item : items) {
            // The group is added first and filled in place. On failure a half-read list remains,
            // which is harmless because the parse ends there.
            out.emplace_back();
            if (!hex(key, item, out.back()))
                return false;
        }
        return true;
    }

    bool hex(const char *key, const std::string &v, Bytes &out)
    {
        std::string digits;
        // Separators are dropped before pairing, so they may stand anywhere: "01:a4-ff" and
        // "01a4ff" are the same. The 0x prefix is taken off once, at the start.
        for (char c : v)
            if (c != ' ' && c != ':' && c != '-')
                digits += c;
        if (digits.rfind("0x", 0) == 0)
            digits.erase(0, 2);
        // Two digits make a byte, so an odd count is refused. No digits at all is valid and gives
        // an empty value.
        if (digits.size() % 2 != 0 || (!digits.empty() && !all_hex(digits)))
            return fail(key, "expected hex bytes such as '01 a4 ff', got '%s'", v.c_str());
        out.clear();
        // For "01a4" the first round gives 0*16+1 = 1 and the second 10*16+4 = 164.
        for (size_t i = 0; i < digits.size(); i += 2)
            out.push_back(static_cast<uint8_t>(g_ascii_xdigit_value(digits[i]) * 16 +
                                               g_ascii_xdigit_value(digits[i + 1])));
        return true;
    }

    /* "value" (hex) or "value-text" (UTF-8 text) of an attribute. */
    bool value(Bytes &out)
    {
        if (has("value") && has("value-text"))
            return fail("value-text", "give either value or value-text, not both");
        if (has("value-text")) {
            std::string t = raw("value-text");
            // Copies the characters alone, without a terminating zero. raw() has already stripped
            // blanks from both ends, so a value that needs them has to be given in hex.
            out.assign(t.begin(), t.end());
            return true;
        }
        return bytes("value", out);
    }

    // Handles start at 1, as ATT reserves 0 as invalid.
    bool handle(uint16_t &out) { return required("handle") && number("handle", 1, 0xffff, out); }

private:
    GKeyFile *file_;
    // A reference to the string the caller of the parse passed in, the same one that Parser holds.
    const std::string &source_;
    const std::string group_;
    GError **error_;
};

class Parser {
public:
    // `source` and `out` are kept by reference, so both must outlive the parser.
    Parser(GKeyFile *file, const std::string &source, Scenario &out, GError **error)
        : file_(file), source_(source), out_(out), error_(error)
    {
    }

    bool run()
    {
        out_.source = source_;
        // Earlier devices are dropped before reading. After a failure `out` holds the devices read
        // so far, so its content counts only when the result is true.
        out_.devices.clear();
        gsize n = 0;
        // GKeyFile returns the groups in file order. The lookups below depend on it: a device must
        // come before its services, a service before its characteristics, and these before their
        // descriptors.
        g_auto(GStrv) groups = g_key_file_get_groups(file_, &n);
        for (gsize i = 0; i < n; i++)
            if (!group(groups[i]))
                return false;
        return true;
    }

private:
    bool group(const std::string &name)
    {
        GroupReader r(file_, source_, name, error_);
        size_t space = name.find(' ');
        // For "characteristic hr/s1/c1" the kind is "characteristic" and the id "hr/s1/c1", split
        // below into three parts. Without a space `space` is npos and the whole name is the kind.
        std::string kind = name.substr(0, space);
        std::string id = space == std::string::npos ? "" : name.substr(space + 1);
        if (kind == "adapter" && id.empty())
            return adapter(r);
        std::vector<std::string> parts;
        g_auto(GStrv) split = g_strsplit(id.c_str(), "/", -1);
        for (gchar **p = split; *p; p++)
            parts.push_back(*p);
        // "hr//c1" splits into "hr", "" and "c1". Refusing empty parts keeps the joined keys of
        // the maps unambiguous.
        for (const auto &p : parts)
            if (p.empty())
                return r.fail(nullptr, "empty name part in '%s'", id.c_str());
        // The number of parts must match the kind, so [service hr] or [device a/b] falls through
        // to the error at the end.
        if (kind == "device" && parts.size() == 1)
            return device(r, parts);
        if (kind == "service" && parts.size() == 2)
            return service(r, parts);
        if (kind == "characteristic" && parts.size() == 3)
            return characteristic(r, parts);
        if (kind == "descriptor" && parts.size() == 4)
            return descriptor(r, parts);
        return r.fail(nullptr, "unknown group; expected [adapter], [device D], [service D/S], "
                               "[characteristic D/S/C] or [descriptor D/S/C/X]");
    }

    bool adapter(GroupReader &r)
    {
        AdapterDef &a = out_.adapter;
        if (!r.onlyKeys({"address", "name", "alias", "powered", "discoverable", "pairable", "class"}))
            return false;
        if (r.has("address")) {
            // Returns "" for a malformed address, which is why the message reads the raw text
            // again.
            a.address = address_normalise(r.raw("address"));
            if (a.address.empty())
                return r.fail("address", "expected an address such as 00:1A:7D:DA:71:13, got '%s'",
                              r.raw("address").c_str());
        }
        // The && chain stops at the first failure, which keeps a second error from being set. The
        // same pattern is used for devices, services, characteristics and descriptors.
        return r.text("name", a.name) && r.text("alias", a.alias) && r.boolean("powered", a.powered) &&
               r.boolean("discoverable", a.discoverable) && r.boolean("pairable", a.pairable) &&
               r.number("class", 0, 0xffffff, a.deviceClass);
    }

    bool device(GroupReader &r, const std::vector<std::string> &parts)
    {
        if (!r.onlyKeys({"address",
                         "address-type",
                         "name",
                         "name-delay",
                         "alias",
                         "rssi",
                         "rssi-interval",
                         "manufacturer-id",
                         "manufacturer-data",
                         "manufacturer-interval",
                         "service-data",
                         "tx-power",
                         "appearance",
                         "icon",
                         "class",
                         "appear",
                         "remove-after",
                         "known",
                         "paired",
                         "trusted",
                         "pairing",
                         "passkey",
                         "uuids",
                         "connect",
                         "connect-error",
                         "connect-delay",
                         "resolve-delay",
                         "gatt-export",
                         "drop-after"}))
            return false;
        if (devices_.count(parts[0]))
            return r.fail(nullptr, "device '%s' is defined twice", parts[0].c_str());
        // Built locally and appended at the very end, so a device that fails a check never reaches
        // the scenario.
        DeviceDef d;
        d.id = parts[0];
        if (!r.required("address"))
            return false;
        d.address = address_normalise(r.raw("address"));
        if (d.address.empty())
            return r.fail("address", "expected an address such as AA:BB:CC:DD:EE:FF, got '%s'",
                          r.raw("address").c_str());
        // Compares normalised addresses, so two that differ just in letter case count as the same
        // one.
        auto used = addresses_.find(d.address);
        if (used != addresses_.end())
            return r.fail("address", "%s is already used by device '%s'", d.address.c_str(),
                          out_.devices[used->second].id.c_str());
        if (!(r.text("address-type", d.addressType) && r.text("name", d.name) &&
              r.seconds("name-delay", d.nameDelay) && r.text("alias", d.alias) &&
              r.number("rssi", -127, 20, d.rssi) && r.seconds("rssi-interval", d.rssiInterval) &&
              r.number("manufacturer-id", 0, 0xffff, d.manufacturerId) &&
              r.bytes("manufacturer-data", d.manufacturerData) &&
              r.seconds("manufacturer-interval", d.manufacturerInterval) &&
              r.number("tx-power", -127, 20, d.txPower) && r.number("appearance", 0, 0xffff, d.appearance) &&
              r.text("icon", d.icon) && r.number("class", 0, 0xffffff, d.deviceClass) &&
              r.seconds("appear", d.appear) && r.seconds("remove-after", d.removeAfter, true) &&
              r.boolean("known", d.known) && r.boolean("paired", d.paired) &&
              r.boolean("trusted", d.trusted) && r.number("passkey", 0, 999999, d.passkey) &&
              r.seconds("connect-delay", d.connectDelay) &&
              r.seconds("resolve-delay", d.resolveDelay, true) && r.seconds("drop-after", d.dropAfter, true)))
            return false;
        if (d.addressType != "public" && d.addressType != "random")
            return r.fail("address-type", "expected public or random, got '%s'", d.addressType.c_str());
        // Cross-checks need the fields above to be read first. A delay of 0 counts as no delay and
        // needs no name.
        if (d.nameDelay > 0 && !d.name)
            return r.fail("name-delay", "needs a name to learn");
        if (!d.manufacturerData.empty() && !d.manufacturerId)
            return r.fail("manufacturer-data", "needs manufacturer-id");
        if (r.has("uuids")) {
            std::vector<std::string> list;
            r.list("uuids", list);
            // Fills the optional before the loop, so `uuids=` with nothing after it means an empty
            // list, not an unset one. The result of list() can be ignored, as it has no failing
            // path.
            d.uuids.emplace();
            for (const auto &u : list) {
                std::string full = uuid_expand(u);
                if (full.empty())
                    return r.fail("uuids", "'%s' is not a UUID", u.c_str());
                d.uuids->push_back(full);
            }
        }
        if (!serviceData(r, d) || !connectOutcome(r, d) || !gattExport(r, d) || !pairing(r, d))
            return false;
        // The current size is the index the device is about to get, so both maps are filled before
        // push_back. The moved-from `d` could no longer supply the keys afterwards.
        devices_[d.id] = out_.devices.size();
        addresses_[d.address] = out_.devices.size();
        out_.devices.push_back(std::move(d));
        return true;
    }

    /* "UUID: hex bytes, UUID: hex bytes" */
    bool serviceData(GroupReader &r, DeviceDef &d)
    {
        std::vector<std::string> items;
        r.list("service-data", items);
        for (const auto &item : items) {
            // The first colon ends the UUID, as a UUID has none; later colons separate bytes.
            // "180d: 01:a4" gives the expanded 180d and the bytes 01 a4.
            size_t colon = item.find(':');
            std::string uuid = uuid_expand(trim(item.substr(0, colon)));
            // The colon test has to come before `colon + 1` is used: npos + 1 wraps to 0 and would
            // read the UUID as data.
            if (colon == std::string::npos || uuid.empty())
                return r.fail("service-data", "expected UUID: bytes, got '%s'", item.c_str());
            d.serviceData.emplace_back(uuid, Bytes());
            if (!r.hex("service-data", item.substr(colon + 1), d.serviceData.back().second))
                return false;
        }
        return true;
    }

    bool pairing(GroupReader &r, DeviceDef &d)
    {
        static const std::pair<const char *, PairingKind> kinds[] = {{"just-works", PairingKind::JustWorks},
                                                                     {"passkey", PairingKind::Passkey},
                                                                     {"confirm", PairingKind::Confirm},
                                                                     {"keyboard", PairingKind::Keyboard},
                                                                     {"refuse", PairingKind::Refuse}};
        // A missing key keeps the default that DeviceDef sets.
        if (!r.has("pairing"))
            return true;
        std::string p = r.raw("pairing");
        for (const auto &[name, kind] : kinds)
            if (p == name) {
                d.pairing = kind;
                return true;
            }
        return r.fail("pairing", "expected just-works, passkey, confirm, keyboard or refuse, got '%s'",
                      p.c_str());
    }

    bool gattExport(GroupReader &r, DeviceDef &d)
    {
        // The default is set here and not in DeviceDef, so gattAfterResolve is assigned for each
        // device.
        std::string when = r.has("gatt-export") ? r.raw("gatt-export") : "before-resolve";
        if (when != "before-resolve" && when != "after-resolve")
            return r.fail("gatt-export", "expected before-resolve or after-resolve, got '%s'", when.c_str());
        d.gattAfterResolve = when == "after-resolve";
        return true;
    }

    bool connectOutcome(GroupReader &r, DeviceDef &d)
    {
        std::string c = r.has("connect") ? r.raw("connect") : "accept";
        if (c == "accept")
            d.connect = ConnectOutcome::Accept;
        else if (c == "refuse")
            d.connect = ConnectOutcome::Refuse;
        else if (c == "gone")
            d.connect = ConnectOutcome::Gone;
        else
            return r.fail("connect", "expected accept, refuse or gone, got '%s'", c.c_str());
        if (!r.has("connect-error"))
            return true;
        // The outcome must be settled first, since an error name has a meaning only for a refused
        // connection.
        if (d.connect != ConnectOutcome::Refuse)
            return r.fail("connect-error", "only used with connect=refuse");
        std::string e = r.raw("connect-error");
        // D-Bus error names contain no colon, so the first one ends the name and the message may
        // hold more. "org.bluez.Error.Failed: no answer" gives that name and "no answer"; without
        // a colon the message is empty.
        size_t colon = e.find(':');
        d.connectError = trim(e.substr(0, colon));
        d.connectMessage = colon == std::string::npos ? "" : trim(e.substr(colon + 1));
        if (!g_dbus_is_error_name(d.connectError.c_str()))
            return r.fail("connect-error", "'%s' is not a D-Bus error name (NAME: message)",
                          d.connectError.c_str());
        return true;
    }

    // Returns NULL after setting the error, so callers just return false. The pointer leads into a
    // vector and is good until the next device is appended, which is why the maps keep indices.
    DeviceDef *owner(GroupReader &r, const std::string &id)
    {
        auto it = devices_.find(id);
        if (it == devices_.end()) {
            r.fail(nullptr, "device '%s' is not defined above", id.c_str());
            return nullptr;
        }
        return &out_.devices[it->second];
    }

    bool uniqueHandle(GroupReader &r, const std::string &device, uint16_t handle)
    {
        // insert() reports false for a handle that is already there. Services, characteristics and
        // descriptors of a device share one set, as they share one attribute table; another device
        // may use the same numbers.
        if (handles_[device].insert(handle).second)
            return true;
        return r.fail("handle", "handle 0x%04x is already used in device '%s'", handle, device.c_str());
    }

    // Uses the first two parts and ignores the rest, so it also serves the longer names of
    // characteristics and descriptors.
    ServiceDef *findService(GroupReader &r, const std::vector<std::string> &parts)
    {
        std::string key = parts[0] + "/" + parts[1];
        auto it = services_.find(key);
        if (it == services_.end()) {
            r.fail(nullptr, "service '%s' is not defined above", key.c_str());
            return nullptr;
        }
        DeviceDef *d = owner(r, parts[0]);
        // The stored index counts within this device's services, so the device has to be looked up
        // as well.
        return d ? &d->services[it->second] : nullptr;
    }

    CharacteristicDef *findCharacteristic(GroupReader &r, const std::vector<std::string> &parts)
    {
        std::string key = parts[0] + "/" + parts[1] + "/" + parts[2];
        auto it = characteristics_.find(key);
        if (it == characteristics_.end()) {
            r.fail(nullptr, "characteristic '%s' is not defined above", key.c_str());
            return nullptr;
        }
        // Walks down through the service to the device, because the index has a meaning just
        // inside its own service.
        ServiceDef *s = findService(r, parts);
        return s ? &s->characteristics[it->second] : nullptr;
    }

    bool service(GroupReader &r, const std::vector<std::string> &parts)
    {
        if (!r.onlyKeys({"uuid", "handle", "primary", "path", "device"}))
            return false;
        DeviceDef *d = owner(r, parts[0]);
        std::string key = parts[0] + "/" + parts[1];
        if (!d)
            return false;
        if (services_.count(key))
            return r.fail(nullptr, "service '%s' is defined twice", key.c_str());
        ServiceDef s;
        // The order matters: the handle must be read before uniqueHandle() can record it.
        if (!(r.uuid("uuid", s.uuid) && r.handle(s.handle) && uniqueHandle(r, parts[0], s.handle) &&
              r.boolean("primary", s.primary) && r.text("path", s.pathSuffix) &&
              r.text("device", s.devicePath)))
            return false;
        // The suffix is relative, and the GLib check accepts absolute paths only, so a slash is
        // put in front for the test: "service0010" is checked as "/service0010".
        if (!s.pathSuffix.empty() && !g_variant_is_object_path(("/" + s.pathSuffix).c_str()))
            return r.fail("path", "'%s' is not an object path element", s.pathSuffix.c_str());
        if (!s.devicePath.empty() && !g_variant_is_object_path(s.devicePath.c_str()))
            return r.fail("device", "'%s' is not an object path", s.devicePath.c_str());
        // As for devices, the size before push_back is the index of the new entry.
        services_[key] = d->services.size();
        d->services.push_back(std::move(s));
        return true;
    }

    bool characteristic(GroupReader &r, const std::vector<std::string> &parts)
    {
        if (!r.onlyKeys({"uuid", "handle", "flags", "value", "value-text", "notify-interval", "notify-values",
                         "notify-times", "notify-repeat"}))
            return false;
        ServiceDef *s = findService(r, parts);
        std::string key = parts[0] + "/" + parts[1] + "/" + parts[2];
        if (!s)
            return false;
        if (characteristics_.count(key))
            return r.fail(nullptr, "characteristic '%s' is defined twice", key.c_str());
        CharacteristicDef c;
        // Reads the fields alone; whether the notify keys fit together is checked below, once they
        // have all been read.
        if (!(r.uuid("uuid", c.uuid) && r.handle(c.handle) && uniqueHandle(r, parts[0], c.handle) &&
              r.list("flags", c.flags) && r.value(c.value) &&
              r.seconds("notify-interval", c.notifyInterval) && r.byteList("notify-values", c.notifyValues) &&
              notifyTimes(r, c) && r.seconds("notify-repeat", c.notifyRepeat)))
            return false;
        // Notifications run either at a fixed interval or at listed times. After the next check at
        // most one of the two holds, so `timed` also picks the key that an error names. An
        // interval of 0 counts as not given.
        bool timed = !c.notifyTimes.empty();
        if (timed && c.notifyInterval > 0)
            return r.fail("notify-times", "give either notify-interval or notify-times, not both");
        if ((c.notifyInterval > 0 || timed) && c.notifyValues.empty())
            return r.fail(timed ? "notify-times" : "notify-interval", "needs notify-values");
        // The reverse of the check above: values without a time to send them would otherwise be
        // ignored silently.
        if (!c.notifyValues.empty() && !(c.notifyInterval > 0) && !timed)
            return r.fail("notify-values", "needs a notify-interval above 0 or notify-times");
        // Times and values are paired by position, so "0, 1.5" needs exactly two groups such as
        // "01, 02 03".
        if (timed && c.notifyTimes.size() != c.notifyValues.size())
            return r.fail("notify-times", "%zu times for %zu notify-values", c.notifyTimes.size(),
                          c.notifyValues.size());
        if (r.has("notify-repeat") && !timed)
            return r.fail("notify-repeat", "needs notify-times");
        // With times 0, 1 and 2.5 a repeat of 2.5 is refused and 3 is accepted, so a new round
        // starts after the last value of the one before. A repeat of 0 is let through.
        if (timed && c.notifyRepeat > 0 && c.notifyRepeat <= c.notifyTimes.back())
            return r.fail("notify-repeat", "must be later than the last of notify-times");
        // Checked last, as it needs both the flags and the final choice of timing.
        if ((c.notifyInterval > 0 || timed) && !flags_allow_notify(c.flags))
            return r.fail(timed ? "notify-times" : "notify-interval", "needs a notify or indicate flag");
        characteristics_[key] = s->characteristics.size();
        s->characteristics.push_back(std::move(c));
        return true;
    }

    /* Seconds after the subscription, in order. */
    bool notifyTimes(GroupReader &r, CharacteristicDef &c)
    {
        std::vector<std::string> items;
        r.list("notify-times", items);
        for (const auto &item : items) {
            gchar *end = nullptr;
            double t = g_ascii_strtod(item.c_str(), &end);
            // No empty test is needed here, since list() drops blank items; text without a number
            // leaves `end` at its start and is refused.
            if (*end != '\0' || !(t >= 0) || t > 3600)
                return r.fail("notify-times", "expected seconds (0 to 3600), got '%s'", item.c_str());
            // Equal times are allowed, so two values can be due together. The order guarantees
            // that back() is the latest time, which the repeat check in characteristic() relies
            // on.
            if (!c.notifyTimes.empty() && t < c.notifyTimes.back())
                return r.fail("notify-times", "%s comes before the time ahead of it", item.c_str());
            c.notifyTimes.push_back(t);
        }
        return true;
    }

    bool descriptor(GroupReader &r, const std::vector<std::string> &parts)
    {
        if (!r.onlyKeys({"uuid", "handle", "flags", "value", "value-text"}))
            return false;
        CharacteristicDef *c = findCharacteristic(r, parts);
        if (!c)
            return false;
        DescriptorDef x;
        if (!(r.uuid("uuid", x.uuid) && r.handle(x.handle) && uniqueHandle(r, parts[0], x.handle) &&
              r.list("flags", x.flags) && r.value(x.value)))
            return false;
        // Nothing refers to a descriptor later, so unlike the levels above it gets no entry in an
        // index map.
        c->descriptors.push_back(std::move(x));
        return true;
    }

    GKeyFile *file_;
    const std::string &source_;
    Scenario &out_;
    GError **error_;
    // The maps hold indices because the vectors move their elements when they grow, which would
    // leave stored pointers dangling.
    std::map<std::string, size_t> devices_;         /* id -> index in out_.devices */
    std::map<std::string, size_t> addresses_;       /* address -> index in out_.devices */
    std::map<std::string, size_t> services_;        /* "dev/svc" -> index in the device */
    std::map<std::string, size_t> characteristics_; /* "dev/svc/chr" -> index in the service */
    // Device id to the handles used so far in it.
    std::map<std::string, std::set<uint16_t>> handles_;
};

bool parse(GKeyFile *file, const std::string &source, Scenario &out, GError **error)
{
    // GKeyFile splits lists at semicolons by default, so this has to happen before any list is
    // read.
    g_key_file_set_list_separator(file, ',');
    return Parser(file, source, out, error).run();
}

} // namespace

bool flags_allow_notify(const std::vector<std::string> &flags)
{
    // Compares whole flag names and minds the case. Either flag will do.
    return std::find(flags.begin(), flags.end(), "notify") != flags.end() ||
           std::find(flags.begin(), flags.end(), "indicate") != flags.end();
}

std::string uuid_expand(const std::string &text)
{
    // Lower case comes first, so "0X180D" loses its prefix as well and equal UUIDs compare equal
    // as strings.
    g_autofree gchar *lower = g_ascii_strdown(text.c_str(), -1);
    std::string t = lower;
    if (t.rfind("0x", 0) == 0)
        t.erase(0, 2);
    // Short forms are padded to eight digits: "180D" becomes
    // "0000180d-0000-1000-8000-00805f9b34fb". A form with eight digits gets no padding.
    if ((t.size() == 4 || t.size() == 8) && all_hex(t))
        return std::string(8 - t.size(), '0') + t + kBaseUuidTail;
    // The size is tested first, so the fixed positions exist. Joining the five pieces without the
    // four dashes leaves 32 characters, and a dash anywhere else fails the hex test.
    if (t.size() == 36 && t[8] == '-' && t[13] == '-' && t[18] == '-' && t[23] == '-') {
        std::string digits =
            t.substr(0, 8) + t.substr(9, 4) + t.substr(14, 4) + t.substr(19, 4) + t.substr(24);
        if (all_hex(digits))
            return t;
    }
    return "";
}

std::string address_normalise(const std::string &text)
{
    // Six pairs and five colons make 17 characters. With the length fixed, the loop just checks
    // each position.
    if (text.size() != 17)
        return "";
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        // Positions 2, 5, 8, 11 and 14 hold the colons; the others must be hex digits.
        if (i % 3 == 2) {
            if (c != ':')
                return "";
        } else if (!g_ascii_isxdigit(c)) {
            return "";
        }
        // Upper case gives one spelling per address, which the duplicate check for devices needs.
        // A colon passes through unchanged.
        out += g_ascii_toupper(c);
    }
    return out;
}

bool scenario_load_file(const std::string &path, Scenario &out, GError **error)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autoptr(GError) local = nullptr;
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, &local)) {
        // The load error is rebuilt to put the path in front, with domain and code kept, so
        // callers can still tell a missing file from bad syntax.
        g_set_error(error, local->domain, local->code, "%s: %s", path.c_str(), local->message);
        return false;
    }
    // `path` doubles as the source name in the messages of the parse.
    return parse(file, path, out, error);
}

bool scenario_load_data(const std::string &source, const char *data, gsize length, Scenario &out,
                        GError **error)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autoptr(GError) local = nullptr;
    // The text does not have to end in a zero byte when `length` gives its size. `source` is used
    // for messages only and need not be a file name.
    if (!g_key_file_load_from_data(file, data, length, G_KEY_FILE_NONE, &local)) {
        g_set_error(error, local->domain, local->code, "%s: %s", source.c_str(), local->message);
        return false;
    }
    return parse(file, source, out, error);
}

} // namespace vantle_sim
