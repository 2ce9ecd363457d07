#!/usr/bin/python3
"""The pairing agent against a stand-in BlueZ on a bus of the test's own: it registers as the
default agent, confirms only the device that is pairing now, authorizes services only for a
device it let pair, refuses PIN entry, and unregisters when it is ended."""

import os
import signal
import subprocess
import sys
import unittest

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

HERE = os.path.dirname(os.path.abspath(__file__))
AGENT = os.path.join(HERE, "..", "..", "platform", "btagent", "tavlio_btmngr.py")
AGENT_PATH = "/com/velmora/tavlio/agent"
DEV_A = "/org/bluez/hci0/dev_48_2C_A0_11_22_33"
DEV_B = "/org/bluez/hci0/dev_00_1B_66_AA_BB_CC"
HID_UUID = "00001124-0000-1000-8000-00805f9b34fb"

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(AGENT))
import tavlio_btmngr  # noqa: E402  (the agent's own gate, checked on its own below)


class FakeAgentManager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/bluez")
        self.calls = []

    @dbus.service.method("org.bluez.AgentManager1", in_signature="os", out_signature="", sender_keyword="sender")
    def RegisterAgent(self, path, capability, sender=None):
        self.calls.append(("register", str(path), str(capability), str(sender)))

    @dbus.service.method("org.bluez.AgentManager1", in_signature="o", out_signature="")
    def RequestDefaultAgent(self, path):
        self.calls.append(("default", str(path)))

    @dbus.service.method("org.bluez.AgentManager1", in_signature="o", out_signature="")
    def UnregisterAgent(self, path):
        self.calls.append(("unregister", str(path)))


class FakeDevice(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.props = {}

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        self.props[(str(interface), str(name))] = value

    @dbus.service.signal("org.freedesktop.DBus.Properties", signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


# The test time factor that ctest hands down: a busy machine stretches every deadline.
TIME_SCALE = max(1.0, float(os.environ.get("NEVRA_TEST_TIME_SCALE") or 1))


def run_until(predicate, timeout_ms=5000):
    loop = GLib.MainLoop()
    context = loop.get_context()
    deadline = GLib.get_monotonic_time() + int(timeout_ms * TIME_SCALE * 1000)
    while not predicate() and GLib.get_monotonic_time() < deadline:
        context.iteration(False)
        GLib.usleep(2000)
    return predicate()


class PairingGateTest(unittest.TestCase):
    def test_one_device_at_a_time_and_window(self):
        now = [0.0]
        gate = tavlio_btmngr.PairingGate(clock=lambda: now[0], window=60.0)
        self.assertTrue(gate.confirm("A"))
        self.assertTrue(gate.confirm("A"))
        self.assertFalse(gate.confirm("B"))
        self.assertTrue(gate.authorize_service("A"))
        self.assertFalse(gate.authorize_service("B"))
        gate.release("B")  # not the one pairing: changes nothing
        self.assertFalse(gate.confirm("B"))
        now[0] = 61.0      # a pairing that never ended no longer holds the gate
        self.assertTrue(gate.confirm("B"))
        gate.release("B")
        self.assertTrue(gate.confirm("A"))


class AgentOnBusTest(unittest.TestCase):
    def setUp(self):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, text=True)
        address = self.daemon.stdout.readline().strip()
        self.bus = dbus.bus.BusConnection(address)
        self.bus.request_name("org.bluez")
        self.manager = FakeAgentManager(self.bus)
        self.devices = {path: FakeDevice(self.bus, path) for path in (DEV_A, DEV_B)}
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
        self.agent = subprocess.Popen([sys.executable, AGENT], env=env)

    def tearDown(self):
        if self.agent.poll() is None:
            self.agent.kill()
            self.agent.wait()
        self.bus.close()
        self.daemon.terminate()
        self.daemon.wait()
        self.daemon.stdout.close()

    def call(self, method, *args):
        result = {}
        method(*args, dbus_interface="org.bluez.Agent1",
               reply_handler=lambda *r: result.setdefault("ok", r),
               error_handler=lambda e: result.setdefault("error", e.get_dbus_name()))
        self.assertTrue(run_until(lambda: result))
        return result.get("error", "ok")

    def test_agent(self):
        self.assertTrue(run_until(lambda: len(self.manager.calls) >= 2), self.manager.calls)
        kind, path, capability, sender = self.manager.calls[0]
        self.assertEqual((kind, path), ("register", AGENT_PATH))
        self.assertEqual(self.manager.calls[1], ("default", AGENT_PATH))
        agent = self.bus.get_object(sender, AGENT_PATH)
        rejected = "org.bluez.Error.Rejected"

        self.assertEqual(self.call(agent.RequestConfirmation, dbus.ObjectPath(DEV_A), dbus.UInt32(123456)), "ok")
        self.assertEqual(self.devices[DEV_A].props.get(("org.bluez.Device1", "Trusted")), True)
        # Another device asking while the phone pairs is refused, and not trusted.
        self.assertEqual(self.call(agent.RequestConfirmation, dbus.ObjectPath(DEV_B), dbus.UInt32(1)), rejected)
        self.assertEqual(self.call(agent.RequestAuthorization, dbus.ObjectPath(DEV_B)), rejected)
        self.assertNotIn(("org.bluez.Device1", "Trusted"), self.devices[DEV_B].props)
        self.assertEqual(self.call(agent.AuthorizeService, dbus.ObjectPath(DEV_A), HID_UUID), "ok")
        self.assertEqual(self.call(agent.AuthorizeService, dbus.ObjectPath(DEV_B), HID_UUID), rejected)
        self.assertEqual(self.call(agent.RequestPinCode, dbus.ObjectPath(DEV_A)), rejected)
        self.assertEqual(self.call(agent.RequestPasskey, dbus.ObjectPath(DEV_A)), rejected)

        # Once the phone's pairing is done, the next device may pair.
        self.devices[DEV_A].PropertiesChanged("org.bluez.Device1", {"Paired": dbus.Boolean(True)}, [])
        self.assertEqual(self.call(agent.RequestAuthorization, dbus.ObjectPath(DEV_B)), "ok")

        self.agent.send_signal(signal.SIGTERM)
        self.assertTrue(run_until(lambda: ("unregister", AGENT_PATH) in self.manager.calls), self.manager.calls)
        self.assertEqual(self.agent.wait(timeout=5 * TIME_SCALE), 0)


class WithoutBluezTest(unittest.TestCase):
    """Where BlueZ is missing, or no bus runs at all, the agent ends with 1 and one plain line."""

    def run_agent(self, address):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
        return subprocess.run([sys.executable, AGENT], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=60 * TIME_SCALE)

    def test_no_bluez_on_the_bus(self):
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            result = self.run_agent(daemon.stdout.readline().strip())
        finally:
            daemon.terminate()
            daemon.wait()
            daemon.stdout.close()
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"^tavlio_btmngr: BlueZ does not answer on the system bus .*"
                                        r"org\.freedesktop\.DBus\.Error\.ServiceUnknown\n$")

    def test_no_bus(self):
        result = self.run_agent("unix:path=/nonexistent/bus")
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"^tavlio_btmngr: no system bus: [^\n]*\n$")


if __name__ == "__main__":
    unittest.main()
