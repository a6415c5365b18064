#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# SetDiscoveryFilter as BlueZ answers it, for the simulator's fidelity
# table: GetDiscoveryFilters, the refusals, and whether a discovery with a
# UUID filter reports the peripheral (which advertises 180d and 180f).
# One line per observation; reported by the guest, not counted.
#
#   filters.py PERIPHERAL-ADDRESS
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
adapter_path = "/org/bluez/hci0"
adapter = dbus.Interface(bus.get_object("org.bluez", adapter_path), "org.bluez.Adapter1")
manager = dbus.Interface(bus.get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
address = sys.argv[1]
device_path = adapter_path + "/dev_" + address.replace(":", "_")


def say(text):
    print("filters: " + text, flush=True)


def answer(call):
    try:
        call()
        return "ok"
    except dbus.exceptions.DBusException as e:
        return "%s: %s" % (e.get_dbus_name(), e.get_dbus_message())


say("GetDiscoveryFilters: %s" % [str(k) for k in adapter.GetDiscoveryFilters()])
cases = [
    ("RSSI and Pathloss", {"RSSI": dbus.Int16(-60), "Pathloss": dbus.UInt16(30)}),
    ("unknown key", {"Colour": "red"}),
    ("RSSI as int32", {"RSSI": dbus.Int32(-60)}),
    ("RSSI 40", {"RSSI": dbus.Int16(40)}),
    ("Pathloss 200", {"Pathloss": dbus.UInt16(200)}),
    ("Transport usb", {"Transport": "usb"}),
    ("bad UUID", {"UUIDs": dbus.Array(["not-a-uuid"], signature="s")}),
    ("Pattern as int", {"Pattern": dbus.Int32(5)}),
    ("empty", dbus.Dictionary({}, signature="sv")),
]
for name, value in cases:
    say("SetDiscoveryFilter %s: %s" % (name, answer(lambda: adapter.SetDiscoveryFilter(value))))


def reported(uuids, seconds=5):
    """Whether a discovery with this UUID filter reports the peripheral,
    forgotten first, within `seconds`."""
    answer(lambda: adapter.RemoveDevice(device_path))
    adapter.SetDiscoveryFilter({"UUIDs": dbus.Array(uuids, signature="s")})
    loop = GLib.MainLoop()
    seen = []

    def added(path, interfaces):
        if path == device_path:
            seen.append(True)
            loop.quit()

    match = bus.add_signal_receiver(added, "InterfacesAdded", "org.freedesktop.DBus.ObjectManager", "org.bluez")
    adapter.StartDiscovery()
    GLib.timeout_add_seconds(seconds, loop.quit)
    loop.run()
    match.remove()
    answer(adapter.StopDiscovery)
    adapter.SetDiscoveryFilter(dbus.Dictionary({}, signature="sv"))
    return bool(seen)


for uuids in (["180f"], ["0000180d-0000-1000-8000-00805f9b34fb"], ["1234"]):
    say("UUIDs %s: the peripheral %s" % (uuids, "reported" if reported(uuids) else "not reported in 5 s"))
say("RSSI filter: %s" % answer(lambda: adapter.SetDiscoveryFilter({"RSSI": dbus.Int16(-127)})))
adapter.SetDiscoveryFilter(dbus.Dictionary({}, signature="sv"))
