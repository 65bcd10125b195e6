#!/usr/bin/python3
"""Drives the real kestro as a user and a desktop would, inside an X server, a private session
bus with a keyring and the accessibility bus (app_under_xvfb.sh sets those up):

- the window appears, titled "Kestro" (found in the accessibility tree, waited for, no sleep);
- kestro-cli refuses to change the data while the app holds it (exit 3);
- a second start hands a .conf file over and exits 0 without writing to the log, and a sign-in
  link's code never reaches the log;
- the tray icon's menu (read over D-Bus from a stand-in panel) lists its entries, and its
  "Quit Kestro" ends the app with exit code 0 and frees the instance port.

Usage: drive_app.py KESTRO KESTRO_CLI DATA_DIR WORK_DIR"""
import os
import socket
import subprocess
import sys
import time

import pyatspi
from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
TRAY_HOST = os.path.join(HERE, "..", "stand-ins", "tray_host.py")
PORT = 48711


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    raise SystemExit(1)


def wait_for(what, check, seconds=30.0):
    """Polls a condition of the outside world (a tree, a file, a bus name) until it holds."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(0.05)


def log_entries(data_dir):
    path = os.path.join(data_dir, "Kestro", "app.log")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n")[20:] for line in f if len(line) > 20 and line[4] == "-" and line[10] == "T"]


def kestro_window():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        for child in app:
            if child is not None and child.name == "Kestro" and child.getRole() in (pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW):
                return child
    return None


def name_has_owner(bus, name):
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def prop(bus, service, path, interface, name):
    reply = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (interface, name)),
                          GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def tray_items(bus):
    return prop(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                "RegisteredStatusNotifierItems")


def menu_entries(bus, service, menu_path):
    reply = bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    _revision, (_id, _props, children) = reply.unpack()
    entries = []
    for child in children:
        cid, props, _sub = child
        if props.get("type") == "separator":
            entries.append((cid, "--", props.get("enabled", True)))
        elif props.get("visible", True):
            entries.append((cid, props.get("label", "").replace("_", ""), props.get("enabled", True)))
    return entries


def port_free():
    """Nobody listens on the port any more. (A plain bind would still fail for a while: the
    instance's side of the hand-over connections lingers in TIME_WAIT; a new instance binds
    with SO_REUSEADDR all the same.)"""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", PORT))
        s.listen(1)
        return True
    except OSError:
        return False
    finally:
        s.close()


def main():
    kestro, cli, data_dir, work = sys.argv[1:5]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    host = subprocess.Popen(["/usr/bin/python3", TRAY_HOST])
    app = None
    try:
        wait_for("the stand-in panel's tray", lambda: name_has_owner(bus, "org.kde.StatusNotifierWatcher"))
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
        app = subprocess.Popen([kestro], env=env)

        window = wait_for("the window titled Kestro in the accessibility tree", kestro_window)
        print("window:", window.name, window.getRoleName())
        wait_for("the start line in the log", lambda: "start " in log_entries(data_dir))
        wait_for("the first frame", lambda: any(e.startswith("window: first frame") for e in log_entries(data_dir)))
        # The start ends with the updater, which on Linux says once that it is off: after it the
        # instance logs nothing of its own accord.
        wait_for("the end of the start", lambda: any(e.startswith("update: off") for e in log_entries(data_dir)))

        busy = subprocess.run([cli, "refresh"], env=env, capture_output=True, text=True, timeout=60)
        if busy.returncode != 3:
            fail("kestro-cli refresh while the app runs exited %d: %s" % (busy.returncode, busy.stderr))

        conf = os.path.join(work, "home office.conf")
        with open(conf, "w") as f:
            f.write("[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.0.0.2/32\n")
        before = log_entries(data_dir)
        second = subprocess.run([kestro, conf], env=env, timeout=60)
        if second.returncode != 0:
            fail("the second start exited %d" % second.returncode)
        link = subprocess.run([kestro, "kestro://login?c=S3CR3T-CODE"], env=env, timeout=60)
        if link.returncode != 0:
            fail("the start with a link exited %d" % link.returncode)
        new = log_entries(data_dir)[len(before):]
        # A start without a link ends its lines with "show".
        if new != ["instance: file:" + conf, "instance: show", "instance: kestro://login?c=<hidden>"]:
            fail("the instance logged %r" % new)
        with open(os.path.join(data_dir, "Kestro", "app.log"), encoding="utf-8") as f:
            if "S3CR3T-CODE" in f.read():
                fail("the sign-in code reached the log")
        if app.poll() is not None:
            fail("the app ended after the hand-over")

        item = wait_for("the tray icon", lambda: tray_items(bus))[0]
        service, _, path = item.partition("/")
        path = "/" + path if path else "/StatusNotifierItem"
        menu_path = prop(bus, service, path, "org.kde.StatusNotifierItem", "Menu")
        entries = menu_entries(bus, service, menu_path)
        labels = [label for _id, label, _enabled in entries]
        if labels != ["Show Kestro", "Connect", "--", "Quit Kestro"]:
            fail("tray menu %r" % labels)
        tooltip = prop(bus, service, path, "org.kde.StatusNotifierItem", "ToolTip")
        if tooltip[2] != "Kestro":
            fail("tray tooltip %r" % (tooltip,))
        print("tray menu:", labels)

        quit_id = entries[-1][0]
        bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (quit_id, "clicked", GLib.Variant("s", ""), 0)), None, Gio.DBusCallFlags.NONE,
                      5000, None)
        code = app.wait(timeout=60)
        if code != 0:
            fail("the app exited %d after Quit Kestro" % code)
        if not port_free():
            fail("port %d is still taken after the quit" % PORT)
        starts = [e for e in log_entries(data_dir) if e.startswith("start ")]
        if len(starts) != 1:
            fail("%d start lines in the log: the later starts must write none" % len(starts))
        print("PASS: window, hand-over, busy data folder, tray menu and quit")
        return 0
    finally:
        if app is not None and app.poll() is None:
            app.kill()
            app.wait()
        host.terminate()
        host.wait()


if __name__ == "__main__":
    sys.exit(main())
