#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What BlueZ does when a central pairs with the end-to-end peripheral: one
log of calls, their answers, the agent's callbacks and the devices'
property changes, in the order they happened.

    pairing_probe.py --central hci0 --peripheral hci1 --address ADDR

The peripheral (e2e/peripheral.py) keeps serving its application; this
script adds one of its own on the peripheral's adapter with a service whose
characteristics need encryption (encrypt-read) and authentication
(encrypt-authenticated-read), so that a read before and after pairing shows
BlueZ's answers.  Both adapters belong to the same bluetoothd, so the one
default agent answers the central's and the peripheral's requests alike;
each callback is logged with the adapter it came for.

Every line starts with "probe: "; a case starts with "probe: case NAME".
"""

import argparse
import signal
import sys
import time

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

BLUEZ = "org.bluez"
PROPERTIES = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
AGENT_IFACE = "org.bluez.Agent1"
ROOT = "/org/vantle/probe"
AGENT_PATH = "/org/vantle/probe/agent"
SECURE_SERVICE = "6e7a0010-9d3c-4b1f-a5e2-0c4d5e6f7a80"
ENCRYPT_CHRC = "6e7a0011-9d3c-4b1f-a5e2-0c4d5e6f7a80"
AUTH_CHRC = "6e7a0012-9d3c-4b1f-a5e2-0c4d5e6f7a80"

t0 = time.monotonic()


def log(text):
    print("probe: [%6.3f] %s" % (time.monotonic() - t0, text), flush=True)


def role(path):
    """hci0/dev (the central's device), hci1/dev (the peripheral's)."""
    parts = str(path).split("/")
    if len(parts) >= 5 and parts[4].startswith("dev_"):
        rest = "/".join(parts[5:])
        return parts[3] + "/dev" + ("/" + rest if rest else "")
    return str(path)


def text(value):
    if isinstance(value, dbus.Boolean):
        return "true" if value else "false"
    if isinstance(value, dbus.Array) and value.signature == "y":
        return "[" + " ".join("%02x" % b for b in value) + "]"
    return str(value)


class Rejected(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.Rejected"


class Canceled(dbus.DBusException):
    _dbus_error_name = "org.bluez.Error.Canceled"


class Agent(dbus.service.Object):
    """Answers as a user would: confirms, authorises, and types the passkey
    the other side displayed.  `refuse` rejects what comes for that adapter;
    `stall` leaves the first request unanswered (for CancelPairing)."""

    def __init__(self, bus, side):
        super().__init__(bus, AGENT_PATH)
        self.side = side
        self.refuse = False
        self.stall = False
        self.stalled = None
        self.shown = None
        self.on_request = None

    def _seen(self, what, device, *rest):
        log("%s agent %s(%s%s)" % (self.side, what, role(device), "".join(", " + str(r) for r in rest)))
        if self.on_request:
            self.on_request(what)

    def _answer(self, device, ok, fail):
        if self.refuse:
            log("%s agent rejects" % self.side)
            fail(Rejected("Rejected by the probe"))
        elif self.stall and self.stalled is None:
            log("%s agent leaves it unanswered" % self.side)
            self.stalled = (ok, fail)
        else:
            ok()

    @dbus.service.method(AGENT_IFACE, in_signature="", out_signature="")
    def Release(self):
        log("%s agent Release()" % self.side)

    @dbus.service.method(AGENT_IFACE, in_signature="os", out_signature="")
    def AuthorizeService(self, device, uuid):
        log("%s agent AuthorizeService(%s, %s)" % (self.side, role(device), uuid))

    @dbus.service.method(AGENT_IFACE, in_signature="o", out_signature="s")
    def RequestPinCode(self, device):
        log("%s agent RequestPinCode(%s)" % (self.side, role(device)))
        return "0000"

    @dbus.service.method(AGENT_IFACE, in_signature="os", out_signature="")
    def DisplayPinCode(self, device, pincode):
        log("%s agent DisplayPinCode(%s, %s)" % (self.side, role(device), pincode))

    @dbus.service.method(AGENT_IFACE, in_signature="o", out_signature="u",
                         async_callbacks=("ok", "fail"))
    def RequestPasskey(self, device, ok, fail):
        self._seen("RequestPasskey", device)
        key = self.shown if self.shown is not None else 0
        self._answer(device, lambda: ok(dbus.UInt32(key)), fail)

    @dbus.service.method(AGENT_IFACE, in_signature="ouq", out_signature="")
    def DisplayPasskey(self, device, passkey, entered):
        self.other.shown = int(passkey)
        self._seen("DisplayPasskey", device, "%06u" % passkey, "entered %u" % entered)

    @dbus.service.method(AGENT_IFACE, in_signature="ou", out_signature="",
                         async_callbacks=("ok", "fail"))
    def RequestConfirmation(self, device, passkey, ok, fail):
        self._seen("RequestConfirmation", device, "%06u" % passkey)
        self._answer(device, ok, fail)

    @dbus.service.method(AGENT_IFACE, in_signature="o", out_signature="",
                         async_callbacks=("ok", "fail"))
    def RequestAuthorization(self, device, ok, fail):
        self._seen("RequestAuthorization", device)
        self._answer(device, ok, fail)

    @dbus.service.method(AGENT_IFACE, in_signature="", out_signature="")
    def Cancel(self):
        log("%s agent Cancel()" % self.side)
        if self.stalled:
            self.stalled = None


class Characteristic(dbus.service.Object):
    def __init__(self, bus, path, service, uuid, flags, value):
        super().__init__(bus, path)
        self.path, self.service, self.uuid, self.flags, self.value = path, service, uuid, flags, value

    def props(self):
        return {"org.bluez.GattCharacteristic1": {
            "Service": dbus.ObjectPath(self.service), "UUID": self.uuid,
            "Flags": dbus.Array(self.flags, signature="s")}}

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        return dbus.Array([dbus.Byte(b) for b in self.value], signature="y")


class Application(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, ROOT)
        self.service = ROOT + "/service0"
        self.chrcs = [
            Characteristic(bus, self.service + "/char0", self.service, ENCRYPT_CHRC,
                           ["encrypt-read"], b"sealed"),
            Characteristic(bus, self.service + "/char1", self.service, AUTH_CHRC,
                           ["encrypt-authenticated-read"], b"signed"),
        ]

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        objects = {dbus.ObjectPath(self.service): {"org.bluez.GattService1": {
            "UUID": SECURE_SERVICE, "Primary": dbus.Boolean(True)}}}
        for c in self.chrcs:
            objects[dbus.ObjectPath(c.path)] = c.props()
        return objects


class Probe:
    """The central's side (its agent, and every call) on a connection of its
    own, so that the peripheral's default agent and the central's agent are
    two agents, as on two machines."""

    def __init__(self, bus, central_bus, central, peripheral, address):
        self.bus = central_bus
        self.peripheral_bus = bus
        self.central = "/org/bluez/" + central
        self.peripheral = "/org/bluez/" + peripheral
        self.address = address
        self.device = self.central + "/dev_" + address.replace(":", "_")
        self.agents = dbus.Interface(bus.get_object(BLUEZ, "/org/bluez"), "org.bluez.AgentManager1")
        self.agent = Agent(central_bus, "central")
        self.peer_agent = Agent(bus, "peripheral")
        self.agent.other, self.peer_agent.other = self.peer_agent, self.agent
        bus.add_signal_receiver(self.changed, dbus_interface=PROPERTIES, signal_name="PropertiesChanged",
                                bus_name=BLUEZ, path_keyword="path")
        bus.add_signal_receiver(self.added, dbus_interface=OBJECT_MANAGER, signal_name="InterfacesAdded",
                                bus_name=BLUEZ)
        bus.add_signal_receiver(self.removed, dbus_interface=OBJECT_MANAGER,
                                signal_name="InterfacesRemoved", bus_name=BLUEZ)

    # ---- what BlueZ announces
    def changed(self, interface, props, invalidated, path=None):
        if "/dev_" not in path or interface != "org.bluez.Device1":
            return
        shown = {k: v for k, v in props.items() if k not in ("RSSI", "TxPower", "ManufacturerData",
                                                               "ServiceData", "UUIDs")}
        if shown:
            log("signal %s %s" % (role(path), " ".join("%s=%s" % (k, text(v)) for k, v in shown.items())))

    def added(self, path, interfaces):
        if "/dev_" in path and "org.bluez.Device1" in interfaces:
            d = interfaces["org.bluez.Device1"]
            log("added %s Paired=%s Bonded=%s Trusted=%s" % (
                role(path), text(d.get("Paired")), text(d.get("Bonded")), text(d.get("Trusted"))))

    def removed(self, path, interfaces):
        if "/dev_" in path and "org.bluez.Device1" in interfaces:
            log("removed %s" % role(path))

    # ---- calls, answered while the loop runs the agent
    def call(self, obj_path, iface, method, *args, timeout=40, quiet=False, bus=None):
        loop = GLib.MainLoop()
        result = {}

        def ok(*value):
            result["ok"] = value
            loop.quit()

        def fail(error):
            result["error"] = error
            loop.quit()

        proxy = dbus.Interface((bus or self.bus).get_object(BLUEZ, obj_path), iface)
        getattr(proxy, method)(*args, reply_handler=ok, error_handler=fail, timeout=timeout)
        timer = GLib.timeout_add_seconds(timeout + 5, loop.quit)
        loop.run()
        GLib.source_remove(timer) if "ok" in result or "error" in result else None
        name = "%s %s.%s" % (role(obj_path), iface.split(".")[-1], method)
        if "error" in result:
            e = result["error"]
            log("reply %s error %s: %s" % (name, e.get_dbus_name(), e.get_dbus_message()))
            return None
        if "ok" not in result:
            log("reply %s: none within %d s" % (name, timeout + 5))
            return None
        if not quiet:
            shown = result["ok"]
            if shown and isinstance(shown[0], dbus.Array) and shown[0].signature == "y":
                shown = text(shown[0])
            log("reply %s ok %s" % (name, shown if shown else ""))
        return result["ok"]

    def wait(self, seconds, check):
        """Runs the loop until check() holds, looking again on every signal."""
        loop = GLib.MainLoop()
        end = time.monotonic() + seconds

        def look(*_a, **_k):
            if check() or time.monotonic() > end:
                loop.quit()
            return True

        match = self.bus.add_signal_receiver(look, bus_name=BLUEZ)
        timer = GLib.timeout_add(250, look)
        if not check():
            loop.run()
        GLib.source_remove(timer)
        match.remove()
        return check()

    def prop(self, path, name, iface="org.bluez.Device1"):
        try:
            return dbus.Interface(self.bus.get_object(BLUEZ, path), PROPERTIES).Get(iface, name)
        except dbus.DBusException:
            return None

    def objects(self):
        om = dbus.Interface(self.bus.get_object(BLUEZ, "/"), OBJECT_MANAGER)
        return om.GetManagedObjects()

    def secure_paths(self):
        found = {}
        for path, ifaces in self.objects().items():
            c = ifaces.get("org.bluez.GattCharacteristic1")
            if c and str(path).startswith(self.device) and str(c["UUID"]) in (ENCRYPT_CHRC, AUTH_CHRC):
                found[str(c["UUID"])] = path
        return found

    # ---- steps
    def discover(self):
        if self.prop(self.device, "Address") is not None:
            return True
        self.call(self.central, "org.bluez.Adapter1", "StartDiscovery", quiet=True)
        seen = self.wait(40, lambda: self.prop(self.device, "Address") is not None)
        self.call(self.central, "org.bluez.Adapter1", "StopDiscovery", quiet=True)
        if not seen:
            log("the peripheral was not found")
        return seen

    def connect(self):
        self.call(self.device, "org.bluez.Device1", "Connect")
        return self.wait(30, lambda: self.prop(self.device, "ServicesResolved") == True)

    def read_secured(self, when):
        paths = self.secure_paths()
        for uuid, flag in ((ENCRYPT_CHRC, "encrypt-read"), (AUTH_CHRC, "encrypt-authenticated-read")):
            if uuid not in paths:
                log("no %s characteristic in BlueZ's tree" % flag)
                continue
            flags = self.prop(paths[uuid], "Flags", "org.bluez.GattCharacteristic1")
            log("read %s (%s, Flags %s) %s" % (flag, role(paths[uuid]), ",".join(flags or []), when))
            self.call(paths[uuid], "org.bluez.GattCharacteristic1", "ReadValue", dbus.Dictionary({}, "sv"))

    def state(self, path):
        log("state %s Paired=%s Bonded=%s Trusted=%s Connected=%s" % (
            role(path), text(self.prop(path, "Paired")), text(self.prop(path, "Bonded")),
            text(self.prop(path, "Trusted")), text(self.prop(path, "Connected"))))

    def peer_device(self):
        central_address = str(self.prop(self.central, "Address", "org.bluez.Adapter1"))
        return self.peripheral + "/dev_" + central_address.replace(":", "_")

    def forget_both(self):
        for adapter, dev in ((self.central, self.device), (self.peripheral, self.peer_device())):
            if self.prop(dev, "Address") is not None:
                self.call(adapter, "org.bluez.Adapter1", "RemoveDevice", dbus.ObjectPath(dev), quiet=True)
        self.wait(10, lambda: self.prop(self.device, "Address") is None)

    def register(self, capability, peer_capability):
        """The peripheral's agent is the default one (bluetoothd gives its
        capability to every adapter); the central's is its caller's own."""
        if peer_capability is not None:
            for method, *args in (("RegisterAgent", peer_capability), ("RequestDefaultAgent",)):
                self.call("/org/bluez", "org.bluez.AgentManager1", method, dbus.ObjectPath(AGENT_PATH), *args,
                          quiet=True, bus=self.peripheral_bus)
        if capability is not None:
            self.call("/org/bluez", "org.bluez.AgentManager1", "RegisterAgent", dbus.ObjectPath(AGENT_PATH),
                      capability)

    def unregister(self, capability, peer_capability):
        if capability is not None:
            self.call("/org/bluez", "org.bluez.AgentManager1", "UnregisterAgent", dbus.ObjectPath(AGENT_PATH))
        if peer_capability is not None:
            self.call("/org/bluez", "org.bluez.AgentManager1", "UnregisterAgent", dbus.ObjectPath(AGENT_PATH),
                      quiet=True, bus=self.peripheral_bus)

    def case(self, name, capability, peer_capability, refuse=None, cancel=False, read=False, pair=True,
             trust=False, remove=False):
        log("case %s (central agent %s, peripheral agent %s)" % (name, capability or "none",
                                                                 peer_capability or "none"))
        for agent in (self.agent, self.peer_agent):
            agent.refuse, agent.stall, agent.stalled, agent.shown = refuse == agent.side, False, None, None
            agent.on_request = None
        self.agent.stall = cancel
        self.register(capability, peer_capability)
        if not self.discover() or not self.connect():
            log("case %s: no connection" % name)
            self.unregister(capability, peer_capability)
            self.forget_both()
            return
        self.state(self.device)
        if read:
            self.read_secured("before pairing")
            self.state(self.device)
        if cancel:
            def cancel_now(_what):
                self.agent.on_request = None
                log("call CancelPairing")
                proxy = dbus.Interface(self.bus.get_object(BLUEZ, self.device), "org.bluez.Device1")
                proxy.CancelPairing(reply_handler=lambda: log("reply CancelPairing ok"),
                                    error_handler=lambda e: log("reply CancelPairing error %s: %s" % (
                                        e.get_dbus_name(), e.get_dbus_message())))
            self.agent.on_request = cancel_now
        if pair:
            log("call Pair")
            self.call(self.device, "org.bluez.Device1", "Pair")
            self.wait(3, lambda: False)  # what follows the answer
            self.state(self.device)
            self.state(self.peer_device())
            log("call Pair again")
            self.call(self.device, "org.bluez.Device1", "Pair")
        if read:
            if self.prop(self.device, "Connected") != True:
                self.connect()
            self.read_secured("after Pair")
        if trust:
            log("call Set Trusted true")
            self.call(self.device, PROPERTIES, "Set", "org.bluez.Device1", "Trusted", dbus.Boolean(True))
            self.wait(2, lambda: False)
        if remove:
            log("call RemoveDevice (central)")
            self.call(self.central, "org.bluez.Adapter1", "RemoveDevice", dbus.ObjectPath(self.device))
            self.wait(5, lambda: self.prop(self.device, "Address") is None)
            self.state(self.peer_device())
            log("rediscover after RemoveDevice")
            if self.discover():
                self.state(self.device)
        self.unregister(capability, peer_capability)
        self.forget_both()


def serve(bus, peripheral):
    """The peripheral's side for a central that pairs by itself (the CLI in
    e2e/guest.sh): the secured service, and the default agent, which answers
    the peripheral's Just Works request; "probe: serving" once both are
    registered."""
    app = Application(bus)
    agent = Agent(bus, "peripheral")
    agent.other = agent
    loop = GLib.MainLoop()
    pending = {"application", "agent"}

    def done(what):
        def ok(*_):
            pending.discard(what)
            if not pending:
                log("serving")
        return ok

    def failed(error):
        log("serving failed: %s" % error)
        loop.quit()

    manager = dbus.Interface(bus.get_object(BLUEZ, "/org/bluez"), "org.bluez.AgentManager1")
    manager.RegisterAgent(dbus.ObjectPath(AGENT_PATH), "NoInputNoOutput")
    manager.RequestDefaultAgent(dbus.ObjectPath(AGENT_PATH), reply_handler=done("agent"), error_handler=failed)
    gatt = dbus.Interface(bus.get_object(BLUEZ, "/org/bluez/" + peripheral), "org.bluez.GattManager1")
    gatt.RegisterApplication(dbus.ObjectPath(ROOT), dbus.Dictionary({}, "sv"), reply_handler=done("application"),
                             error_handler=failed)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    del app
    return 0 if not pending else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--central", default="hci0")
    parser.add_argument("--peripheral", default="hci1")
    parser.add_argument("--address", required=True)
    parser.add_argument("--serve", action="store_true",
                        help="only serve the secured service and a default agent that accepts "
                        "(NoInputNoOutput) on the peripheral's side until terminated")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    if args.serve:
        return serve(bus, args.peripheral)
    central_bus = dbus.SystemBus(private=True)
    app = Application(bus)
    probe = Probe(bus, central_bus, args.central, args.peripheral, args.address)
    # The application is on the peripheral's connection, which bluetoothd
    # asks for its objects while the call waits.
    probe.call(probe.peripheral, "org.bluez.GattManager1", "RegisterApplication", dbus.ObjectPath(ROOT),
               dbus.Dictionary({}, "sv"), bus=bus)
    probe.forget_both()
    # A read that needs encryption starts a pairing of BlueZ's own.
    probe.case("read-no-agent", None, None, read=True, pair=False)
    probe.case("read-just-works", None, "NoInputNoOutput", read=True, pair=False)
    probe.case("read-numeric-comparison", "KeyboardDisplay", "KeyboardDisplay", read=True, pair=False)
    probe.case("no-agent", None, None)
    probe.case("just-works", "NoInputNoOutput", "NoInputNoOutput", read=True, trust=True, remove=True)
    probe.case("numeric-comparison", "KeyboardDisplay", "KeyboardDisplay", read=True)
    probe.case("display-yes-no", "DisplayYesNo", "DisplayYesNo")
    probe.case("central-types", "KeyboardOnly", "DisplayOnly")
    probe.case("central-displays", "DisplayOnly", "KeyboardOnly")
    probe.case("cancel", "KeyboardDisplay", "KeyboardDisplay", cancel=True)
    probe.case("peripheral-refuses", "KeyboardDisplay", "KeyboardDisplay", refuse="peripheral")
    probe.case("central-refuses", "KeyboardDisplay", "KeyboardDisplay", refuse="central")
    # Pairable off on the peripheral's adapter: the kernel refuses alone.
    dbus.Interface(bus.get_object(BLUEZ, probe.peripheral), PROPERTIES).Set(
        "org.bluez.Adapter1", "Pairable", dbus.Boolean(False))
    probe.case("not-pairable", "NoInputNoOutput", "NoInputNoOutput")
    dbus.Interface(bus.get_object(BLUEZ, probe.peripheral), PROPERTIES).Set(
        "org.bluez.Adapter1", "Pairable", dbus.Boolean(True))
    # The agent manager's own answers.
    probe.call("/org/bluez", "org.bluez.AgentManager1", "RequestDefaultAgent", dbus.ObjectPath(AGENT_PATH))
    probe.call("/org/bluez", "org.bluez.AgentManager1", "UnregisterAgent", dbus.ObjectPath(AGENT_PATH))
    probe.call("/org/bluez", "org.bluez.AgentManager1", "RegisterAgent", dbus.ObjectPath(AGENT_PATH), "Bogus")
    probe.call("/org/bluez", "org.bluez.AgentManager1", "RegisterAgent", dbus.ObjectPath(AGENT_PATH), "")
    probe.call("/org/bluez", "org.bluez.AgentManager1", "RegisterAgent", dbus.ObjectPath(AGENT_PATH + "2"),
               "DisplayOnly")
    probe.call("/org/bluez", "org.bluez.AgentManager1", "RequestDefaultAgent", dbus.ObjectPath(AGENT_PATH + "2"))
    probe.call("/org/bluez", "org.bluez.AgentManager1", "RequestDefaultAgent", dbus.ObjectPath(AGENT_PATH))
    probe.call("/org/bluez", "org.bluez.AgentManager1", "UnregisterAgent", dbus.ObjectPath(AGENT_PATH))
    probe.wait(1, lambda: False)
    log("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
