#!/usr/bin/python3
"""Bluetooth pairing agent of the cast suite.

Registers with BlueZ as the default agent while casting runs, so the phone can pair with the
PC's Bluetooth keyboard without a dialog. It confirms only the device that is pairing now: the
first one to ask, until that pairing ends or times out; any other device asking meanwhile is
refused, and so is every request that would need a PIN typed in. Ended by SIGTERM.
"""

import signal
import sys
import time

AGENT_INTERFACE = "org.bluez.Agent1"
AGENT_PATH = "/com/velmora/tavlio/agent"
CAPABILITY = "DisplayYesNo"
# A pairing that has not ended after this long no longer holds the gate.
PAIRING_WINDOW_S = 60.0


class PairingGate:
    """Which device may pair now. Pure logic, so it can be checked without a bus."""

    def __init__(self, clock=time.monotonic, window=PAIRING_WINDOW_S):
        self._clock = clock
        self._window = window
        self._device = None
        self._since = 0.0
        self._confirmed = set()

    def _expire(self):
        if self._device is not None and self._clock() - self._since > self._window:
            self._device = None

    def claim(self, device):
        """True when the device may go on pairing: nobody else is pairing, or it is itself."""
        self._expire()
        if self._device is None:
            self._device = device
            self._since = self._clock()
        return self._device == device

    def confirm(self, device):
        if not self.claim(device):
            return False
        self._confirmed.add(device)
        return True

    def authorize_service(self, device):
        """Services only for a device this agent let pair."""
        return device in self._confirmed

    def release(self, device=None):
        """The pairing ended (or was cancelled): the gate is open again."""
        if device is None or device == self._device:
            self._device = None


def tell(why):
    """One line on standard error, for whoever started the agent; no traceback."""
    sys.stderr.write("tavlio_btmngr: %s\n" % why)
    return 1


def main():
    try:
        import dbus
        import dbus.mainloop.glib
        import dbus.service
        from gi.repository import GLib
    except ImportError as error:
        return tell("Python's dbus and gi modules are needed (Debian: python3-dbus python3-gi): %s" % error)

    class Rejected(dbus.DBusException):
        _dbus_error_name = "org.bluez.Error.Rejected"

    class Agent(dbus.service.Object):
        def __init__(self, bus, gate):
            super().__init__(bus, AGENT_PATH)
            self._bus = bus
            self._gate = gate

        def _trust(self, device):
            props = dbus.Interface(self._bus.get_object("org.bluez", device), "org.freedesktop.DBus.Properties")
            props.Set("org.bluez.Device1", "Trusted", dbus.Boolean(True))

        def _confirm(self, device):
            if not self._gate.confirm(str(device)):
                raise Rejected("another device is pairing")
            self._trust(device)

        @dbus.service.method(AGENT_INTERFACE, in_signature="", out_signature="")
        def Release(self):
            self._gate.release()

        @dbus.service.method(AGENT_INTERFACE, in_signature="ou", out_signature="")
        def RequestConfirmation(self, device, passkey):
            self._confirm(device)

        @dbus.service.method(AGENT_INTERFACE, in_signature="o", out_signature="")
        def RequestAuthorization(self, device):
            self._confirm(device)

        @dbus.service.method(AGENT_INTERFACE, in_signature="os", out_signature="")
        def AuthorizeService(self, device, uuid):
            if not self._gate.authorize_service(str(device)):
                raise Rejected("device did not pair with this agent")

        # Nothing can be typed in on this side: PIN and passkey entry are refused.
        @dbus.service.method(AGENT_INTERFACE, in_signature="o", out_signature="s")
        def RequestPinCode(self, device):
            raise Rejected("no PIN entry")

        @dbus.service.method(AGENT_INTERFACE, in_signature="o", out_signature="u")
        def RequestPasskey(self, device):
            raise Rejected("no passkey entry")

        @dbus.service.method(AGENT_INTERFACE, in_signature="os", out_signature="")
        def DisplayPinCode(self, device, pincode):
            pass

        @dbus.service.method(AGENT_INTERFACE, in_signature="ouq", out_signature="")
        def DisplayPasskey(self, device, passkey, entered):
            pass

        @dbus.service.method(AGENT_INTERFACE, in_signature="", out_signature="")
        def Cancel(self):
            self._gate.release()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    try:
        bus = dbus.SystemBus()
    except dbus.DBusException as error:
        return tell("no system bus: %s" % error.get_dbus_message())
    gate = PairingGate()
    agent = Agent(bus, gate)

    def on_property_change(interface, changed, invalidated, path=None):
        # A finished pairing opens the gate for the next device.
        if interface == "org.bluez.Device1" and "Paired" in changed:
            gate.release(str(path))

    bus.add_signal_receiver(on_property_change, dbus_interface="org.freedesktop.DBus.Properties",
                            signal_name="PropertiesChanged", path_keyword="path")
    try:
        manager = dbus.Interface(bus.get_object("org.bluez", "/org/bluez"), "org.bluez.AgentManager1")
        manager.RegisterAgent(AGENT_PATH, CAPABILITY)
        manager.RequestDefaultAgent(AGENT_PATH)
    except dbus.DBusException as error:
        return tell("BlueZ does not answer on the system bus (is bluetoothd installed and running? "
                    "Debian: bluez): %s" % error.get_dbus_name())

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    loop.run()
    try:
        manager.UnregisterAgent(AGENT_PATH)
    except dbus.DBusException:
        pass
    del agent
    return 0


if __name__ == "__main__":
    sys.exit(main())
