"""What a program's windows show, read through the desktop's accessibility bus (AT-SPI), the way a
screen reader reads it: widgets with their role, text and place on the screen.

Qt programs publish their widgets there when QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 is set and a
session bus offers org.a11y.Bus. Only python3-dbus is needed.
"""

import dbus

ACCESSIBLE = "org.a11y.atspi.Accessible"
COMPONENT = "org.a11y.atspi.Component"
ROOT = "/org/a11y/atspi/accessible/root"
STATE_SHOWING = 25
# A box's button that Return presses.
STATE_IS_DEFAULT = 39
COORD_SCREEN = 0


class Widget:
    def __init__(self, name, role, extents, states=0):
        self.name = name
        self.role = role
        self.x, self.y, self.width, self.height = extents
        self.states = states

    def is_default(self):
        return bool(self.states & (1 << STATE_IS_DEFAULT))

    def centre(self):
        return self.x + self.width // 2, self.y + self.height // 2

    def __repr__(self):
        return "%s %r at %d,%d %dx%d" % (self.role, self.name, self.x, self.y, self.width, self.height)


class Desktop:
    def __init__(self, session_address):
        session = dbus.bus.BusConnection(session_address)
        self.session = session
        address = session.get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(dbus_interface="org.a11y.Bus")
        self.bus = dbus.bus.BusConnection(str(address))
        self.dbus = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")

    def _connections(self):
        """(bus name, process id) of every program connected to the accessibility bus."""
        for name in self.dbus.ListNames(dbus_interface="org.freedesktop.DBus"):
            if not name.startswith(":"):
                continue
            try:
                yield str(name), int(self.dbus.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus"))
            except dbus.DBusException:
                continue

    def _apps(self, pid):
        return [name for name, owner in self._connections() if owner == pid]

    def programs(self):
        """The process id of every program connected to the accessibility bus."""
        return [owner for _, owner in self._connections()]

    def widgets(self, pid):
        """Every widget on screen of the program with this process id."""
        found = []
        for app in self._apps(pid):
            self._walk(app, ROOT, found, 0)
        return found

    def windows(self, pid):
        """The program's top-level windows on screen: (the window as a widget, what to hand
        window_widgets for the widgets it shows) each. A file dialog holds a widget for every file
        of its folder: only the window asked for is walked."""
        found = []
        for app in self._apps(pid):
            try:
                tops = self.bus.get_object(app, ROOT, introspect=False).GetChildren(dbus_interface=ACCESSIBLE)
            except dbus.DBusException:
                continue
            for top_app, top_path in tops:
                top = self._widget(str(top_app), str(top_path))
                if top is not None:
                    found.append((top, (str(top_app), str(top_path))))
        return found

    def window_widgets(self, place):
        """The widgets that the window (from windows) shows."""
        found = []
        self._walk(place[0], place[1], found, 1)
        return found[1:]

    def _widget(self, app, path):
        """The object as a widget, or None when it is not on screen."""
        try:
            obj = self.bus.get_object(app, path, introspect=False)
            states = obj.GetState(dbus_interface=ACCESSIBLE)
            bits = int(states[0]) | (int(states[1]) << 32) if len(states) > 1 else int(states[0])
            if not bits & (1 << STATE_SHOWING):
                return None
            name = obj.Get(ACCESSIBLE, "Name", dbus_interface="org.freedesktop.DBus.Properties")
            role = obj.GetRoleName(dbus_interface=ACCESSIBLE)
            try:
                extents = obj.GetExtents(dbus.UInt32(COORD_SCREEN), dbus_interface=COMPONENT)
            except dbus.DBusException:
                extents = (0, 0, 0, 0)
            return Widget(str(name), str(role), tuple(int(v) for v in extents), bits)
        except dbus.DBusException:
            return None

    def _walk(self, app, path, found, depth):
        if depth > 40:
            return
        try:
            children = self.bus.get_object(app, path, introspect=False).GetChildren(dbus_interface=ACCESSIBLE)
        except dbus.DBusException:
            return
        if path != ROOT:
            widget = self._widget(app, path)
            if widget is None:
                return
            found.append(widget)
        for child_app, child_path in children:
            self._walk(str(child_app), str(child_path), found, depth + 1)

    def dump(self, pid, limit=60):
        """Every accessible object of the program, shown or not, with its state bits, or the
        error that a call on it raised: for a failure report."""
        lines = []

        def walk(app, path, depth):
            if depth > 40 or len(lines) >= limit:
                return
            try:
                obj = self.bus.get_object(app, path, introspect=False)
                children = obj.GetChildren(dbus_interface=ACCESSIBLE)
                states = obj.GetState(dbus_interface=ACCESSIBLE)
                name = obj.Get(ACCESSIBLE, "Name", dbus_interface="org.freedesktop.DBus.Properties")
                role = obj.GetRoleName(dbus_interface=ACCESSIBLE)
                lines.append("%s%s %r %s states %s" % ("  " * depth, path, str(name), role,
                                                      [hex(int(v)) for v in states]))
            except dbus.DBusException as e:
                lines.append("%s%s: %s" % ("  " * depth, path, e))
                return
            for child_app, child_path in children:
                walk(str(child_app), str(child_path), depth + 1)
        for app in self._apps(pid):
            walk(app, ROOT, 0)
        # A program whose toolkit put its objects on the session bus instead shows them there.
        session = self.session.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        for name in session.ListNames(dbus_interface="org.freedesktop.DBus"):
            if not name.startswith(":"):
                continue
            owner = None
            try:
                owner = int(session.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus"))
                obj = self.session.get_object(name, ROOT, introspect=False)
                if owner == pid:
                    children = obj.GetChildren(dbus_interface=ACCESSIBLE)
                    lines.append("on the session bus, %s has the root with %d children" % (name, len(children)))
            except dbus.DBusException as e:
                if owner == pid:
                    lines.append("on the session bus, %s: %s" % (name, e))
        return lines

    def find(self, pid, name=None, role=None, match=None):
        """The first widget on screen whose name is this (or fits match) and whose role is this."""
        for widget in self.widgets(pid):
            if role is not None and widget.role != role:
                continue
            if name is not None and widget.name != name:
                continue
            if match is not None and not match(widget.name):
                continue
            if widget.width > 0 and widget.height > 0:
                return widget
        return None
