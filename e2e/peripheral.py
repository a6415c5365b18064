#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The end-to-end run's peripheral: a GATT server and an advertisement that
bluetoothd serves on one adapter (hci1).

Services: Battery (180F), Heart Rate (180D), Device Information (180A) and
one 128-bit service whose characteristic carries two descriptors.  Heart
Rate Measurement notifies every 100 ms while subscribed; reads and writes
honour the offset option.  Prints
"peripheral: ready" once bluetoothd has taken both the application and the
advertisement, and runs until it is terminated.

The emulated radio hands a scanner the advertiser's report only at two
moments: when the scanner enables its scan, and when the advertiser enables
its advertising.  The first comes before the kernel marks its discovery as
running, so the kernel may drop it.  With --central, the advertisement is
therefore registered anew each time that adapter's Discovering turns true:
the central's discovery is running then, and the report that the new
advertising brings is kept.
"""

import argparse
import signal
import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

BLUEZ = "org.bluez"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
SERVICE_IFACE = "org.bluez.GattService1"
CHRC_IFACE = "org.bluez.GattCharacteristic1"
DESC_IFACE = "org.bluez.GattDescriptor1"
ADV_IFACE = "org.bluez.LEAdvertisement1"
ROOT = "/org/vantle/peripheral"

CUSTOM_SERVICE = "6e7a0001-9d3c-4b1f-a5e2-0c4d5e6f7a80"
CUSTOM_CHRC = "6e7a0002-9d3c-4b1f-a5e2-0c4d5e6f7a80"
CUSTOM_DESC = "6e7a0003-9d3c-4b1f-a5e2-0c4d5e6f7a80"


def log(text):
    print("peripheral: " + text, flush=True)


def byte_array(data):
    return dbus.Array([dbus.Byte(b) for b in data], signature="y")


class NotPermitted(dbus.exceptions.DBusException):
    """bluetoothd answers the central with the ATT error Read (or Write)
    Not Permitted, as a peripheral does."""
    _dbus_error_name = "org.bluez.Error.NotPermitted"


class InvalidOffset(dbus.exceptions.DBusException):
    _dbus_error_name = "org.bluez.Error.InvalidOffset"


def from_offset(value, options):
    """The value from the "offset" option on, as a read blob returns it."""
    offset = int(options.get("offset", 0))
    if offset > len(value):
        raise InvalidOffset("offset beyond the value")
    return value[offset:]


class PropertyObject(dbus.service.Object):
    """An exported object with one BlueZ interface and its properties."""

    interface = None

    def __init__(self, bus, path):
        self.path = path
        self.bus_ref = bus
        dbus.service.Object.__init__(self, bus, path)

    def properties(self):
        raise NotImplementedError

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != self.interface:
            raise dbus.exceptions.DBusException(
                "org.freedesktop.DBus.Error.InvalidArgs", "no interface " + interface)
        return self.properties()


class Descriptor(PropertyObject):
    interface = DESC_IFACE

    def __init__(self, bus, chrc, index, uuid, value):
        PropertyObject.__init__(self, bus, "%s/desc%d" % (chrc.path, index))
        self.chrc = chrc
        self.uuid = uuid
        self.value = value

    def properties(self):
        return {"Characteristic": dbus.ObjectPath(self.chrc.path),
                "UUID": self.uuid,
                "Flags": dbus.Array(["read"], signature="s")}

    @dbus.service.method(DESC_IFACE, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        return byte_array(from_offset(bytes(self.value), options))


class Characteristic(PropertyObject):
    interface = CHRC_IFACE

    def __init__(self, bus, service, index, uuid, flags, value=b""):
        PropertyObject.__init__(self, bus, "%s/char%d" % (service.path, index))
        self.service = service
        self.uuid = uuid
        self.flags = flags
        self.value = bytes(value)
        self.descriptors = []
        self.notifier = None  # (milliseconds, values) sent while subscribed
        self.timer = None
        self.sent = 0

    def add_descriptor(self, uuid, value):
        desc = Descriptor(self.bus_ref, self, len(self.descriptors), uuid, value)
        self.descriptors.append(desc)
        return desc

    def properties(self):
        return {"Service": dbus.ObjectPath(self.service.path),
                "UUID": self.uuid,
                "Flags": dbus.Array(self.flags, signature="s"),
                "Descriptors": dbus.Array([dbus.ObjectPath(d.path) for d in self.descriptors],
                                          signature="o")}

    @dbus.service.method(CHRC_IFACE, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        if "read" not in self.flags:
            raise NotPermitted("not readable")
        return byte_array(from_offset(self.value, options))

    @dbus.service.method(CHRC_IFACE, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        if "write" not in self.flags:
            raise NotPermitted("not writable")
        kept = len(self.value) - len(from_offset(self.value, options))
        self.value = self.value[:kept] + bytes(value)

    @dbus.service.method(CHRC_IFACE)
    def StartNotify(self):
        if self.notifier and self.timer is None:
            self.timer = GLib.timeout_add(self.notifier[0], self.notify_next)

    @dbus.service.method(CHRC_IFACE)
    def StopNotify(self):
        if self.timer is not None:
            GLib.source_remove(self.timer)
            self.timer = None

    def notify_next(self):
        values = self.notifier[1]
        self.value = bytes(values[self.sent % len(values)])
        self.sent += 1
        self.PropertiesChanged(CHRC_IFACE, {"Value": byte_array(self.value)}, [])
        return True

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Service(PropertyObject):
    interface = SERVICE_IFACE

    def __init__(self, bus, index, uuid):
        PropertyObject.__init__(self, bus, "%s/service%d" % (ROOT, index))
        self.uuid = uuid
        self.characteristics = []

    def add_characteristic(self, uuid, flags, value=b""):
        chrc = Characteristic(self.bus_ref, self, len(self.characteristics), uuid, flags, value)
        self.characteristics.append(chrc)
        return chrc

    def properties(self):
        return {"UUID": self.uuid,
                "Primary": dbus.Boolean(True),
                "Characteristics": dbus.Array(
                    [dbus.ObjectPath(c.path) for c in self.characteristics], signature="o")}


class Application(dbus.service.Object):
    """The object tree handed to GattManager1.RegisterApplication."""

    def __init__(self, bus):
        dbus.service.Object.__init__(self, bus, ROOT)
        self.services = []

    def add_service(self, service):
        self.services.append(service)
        return service

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        objects = {}
        for service in self.services:
            objects[dbus.ObjectPath(service.path)] = {SERVICE_IFACE: service.properties()}
            for chrc in service.characteristics:
                objects[dbus.ObjectPath(chrc.path)] = {CHRC_IFACE: chrc.properties()}
                for desc in chrc.descriptors:
                    objects[dbus.ObjectPath(desc.path)] = {DESC_IFACE: desc.properties()}
        return objects


class Advertisement(PropertyObject):
    interface = ADV_IFACE

    def __init__(self, bus, name, service_uuids):
        PropertyObject.__init__(self, bus, ROOT + "/advertisement0")
        self.name = name
        self.service_uuids = service_uuids

    def properties(self):
        return {"Type": "peripheral",
                "LocalName": self.name,
                "ServiceUUIDs": dbus.Array(self.service_uuids, signature="s")}

    @dbus.service.method(ADV_IFACE)
    def Release(self):
        log("advertisement released")


def build_application(bus):
    app = Application(bus)

    battery = app.add_service(Service(bus, 0, "180f"))
    battery.add_characteristic("2a19", ["read", "notify"], [87])

    heart = app.add_service(Service(bus, 1, "180d"))
    measurement = heart.add_characteristic("2a37", ["notify"], [0x06, 72])
    # While subscribed: 8-bit and 16-bit rates (flags 0x06, 0x07), a zero
    # byte inside one of them.
    measurement.notifier = (100, [[0x06, 72], [0x06, 74], [0x07, 76, 0x00], [0x06, 75]])
    heart.add_characteristic("2a38", ["read"], [1])
    heart.add_characteristic("2a39", ["write"])

    info = app.add_service(Service(bus, 2, "180a"))
    info.add_characteristic("2a29", ["read"], b"vantle")
    info.add_characteristic("2a24", ["read"], b"e2e-1")

    custom = app.add_service(Service(bus, 3, CUSTOM_SERVICE))
    chrc = custom.add_characteristic(CUSTOM_CHRC, ["read", "write"], b"hello")
    chrc.add_descriptor("2901", b"vantle test value")
    chrc.add_descriptor(CUSTOM_DESC, [0x01, 0x02])
    return app


def readvertise_for_discoveries(bus, central_path, advertising, adv, pending):
    """Registers the advertisement again whenever the central starts
    discovering (see the module's text); every renewal is logged and
    counted."""
    renewals = [0]

    def renewed():
        renewals[0] += 1
        log("advertisement renewed for discovery %d" % renewals[0])

    def renewal_failed(error):
        log("advertisement renewal failed: %s" % error)

    def register_again(*_):
        advertising.RegisterAdvertisement(dbus.ObjectPath(adv.path), {},
                                          reply_handler=renewed, error_handler=renewal_failed)

    def changed(interface, props, _invalidated):
        if interface != "org.bluez.Adapter1" or not props.get("Discovering", False):
            return
        if pending:
            return  # the first registration is still under way
        advertising.UnregisterAdvertisement(dbus.ObjectPath(adv.path),
                                            reply_handler=register_again,
                                            error_handler=register_again)

    bus.add_signal_receiver(changed, dbus_interface=PROPERTIES, signal_name="PropertiesChanged",
                            bus_name=BLUEZ, path=central_path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--adapter", default="hci1")
    parser.add_argument("--name", default="vantle-peri")
    parser.add_argument("--central", help="adapter (e.g. hci0) whose discoveries the "
                        "advertisement is renewed for")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    adapter_path = "/org/bluez/" + args.adapter
    adapter = bus.get_object(BLUEZ, adapter_path)
    adapter_props = dbus.Interface(adapter, PROPERTIES)
    adapter_props.Set("org.bluez.Adapter1", "Discoverable", dbus.Boolean(True))

    app = build_application(bus)
    adv = Advertisement(bus, args.name, ["180d", "180f"])
    loop = GLib.MainLoop()
    pending = {"application", "advertisement"}

    def registered(what):
        def done():
            log(what + " registered")
            pending.discard(what)
            if not pending:
                log("ready")
        return done

    def failed(what):
        def done(error):
            log("%s registration failed: %s" % (what, error))
            loop.quit()
            sys.exit(1)
        return done

    gatt = dbus.Interface(adapter, "org.bluez.GattManager1")
    advertising = dbus.Interface(adapter, "org.bluez.LEAdvertisingManager1")
    gatt.RegisterApplication(dbus.ObjectPath(ROOT), {},
                             reply_handler=registered("application"),
                             error_handler=failed("application"))
    advertising.RegisterAdvertisement(dbus.ObjectPath(adv.path), {},
                                      reply_handler=registered("advertisement"),
                                      error_handler=failed("advertisement"))

    if args.central:
        readvertise_for_discoveries(bus, "/org/bluez/" + args.central, advertising, adv, pending)

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    loop.run()
    log("stopped")


if __name__ == "__main__":
    main()
