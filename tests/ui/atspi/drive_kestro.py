#!/usr/bin/python3
"""Drives the real kestro the way a screen reader user would: through the accessibility tree
(AT-SPI). It starts the accessibility bus and the program on the given X display, waits for the
sign-in screen, picks English through the language button, reads the new texts back, switches
the theme with its toggle and reads the new theme back, then ends the program.

Runs inside a private D-Bus session (tests/ui/atspi/run.sh) with Debian's python3 and pyatspi.

    drive_kestro.py KESTRO DISPLAY
"""
import os
import subprocess
import sys
import time

import pyatspi

DEADLINE_S = 30


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def walk(node, depth=0):
    """Every node under `node` (itself first); nodes that vanish while we look are skipped."""
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def role_of(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def name_of(node):
    try:
        return node.name or ""
    except Exception:
        return ""


SHOWN = {"tree": None}


def dump(node):
    """The tree under `node` as indented "role 'name'" lines, for a failure's message."""
    lines = []

    def visit(n, depth):
        lines.append("  " * depth + "%s %r%s" % (role_of(n), name_of(n), "" if showing(n) else " (hidden)"))
        try:
            for i in range(n.childCount):
                visit(n.getChildAtIndex(i), depth + 1)
        except Exception:
            pass
    if node is not None:
        visit(node, 0)
    return "\n".join(lines[:200])


def wait_for(what, find, deadline_s=DEADLINE_S):
    """Polls the tree until find() returns something; fails with `what` at the deadline."""
    end = time.monotonic() + deadline_s
    while True:
        found = find()
        if found:
            return found
        if time.monotonic() > end:
            if SHOWN["tree"] is not None:
                print("the program's accessibility tree:\n" + dump(SHOWN["tree"]), flush=True)
            fail("gave up waiting for " + what)
        time.sleep(0.1)


class Program:
    def __init__(self, app):
        self.app = app

    def controls(self, role, name=None):
        """The nodes on show with that role (and name); hidden ones are what a reader skips."""
        return [n for n in walk(self.app)
                if role_of(n) == role and (name is None or name_of(n) == name) and showing(n)]

    def control(self, role, name):
        found = self.controls(role, name)
        return found[0] if found else None

    def press(self, node, what):
        try:
            action = node.queryAction()
        except NotImplementedError:
            fail(what + " offers no action")
        names = [action.getName(i) for i in range(action.nActions)]
        index = names.index("Press") if "Press" in names else 0
        if not action.doAction(index):
            fail("pressing " + what + " did nothing")


def find_app(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(i)
        except Exception:
            continue
        if app is None:
            continue
        try:
            if app.get_process_id() == pid:
                return app
        except Exception:
            pass
    return None


def main():
    kestro, display = sys.argv[1], sys.argv[2]
    bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=display, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               QT_QPA_PLATFORM="xcb", QT_QUICK_BACKEND="software")
    env.pop("LOCALAPPDATA", None)
    program = subprocess.Popen([kestro], env=env)
    try:
        app = Program(wait_for("the program on the accessibility bus", lambda: find_app(program.pid)))
        SHOWN["tree"] = app.app

        # Persian first: no account, so the splash gives way to the sign-in screen.
        language = wait_for("the language button (زبان)", lambda: app.control("push button", "زبان"))
        wait_for("the Persian welcome", lambda: app.control("heading", "خوش آمدید"))
        print("sign-in screen in Persian: found the language button and the welcome", flush=True)

        app.press(language, "the language button")
        english = wait_for("English in the language sheet", lambda: app.control("push button", "English"))
        app.press(english, "English")

        wait_for("the English welcome", lambda: app.control("heading", "Welcome"))
        wait_for("the import button in English", lambda: app.control("push button", "➕ Import config"))
        wait_for("the language button in English", lambda: app.control("push button", "Language"))
        print("English: the welcome and the import button read back in English", flush=True)

        toggle = wait_for("the theme toggle", lambda: app.control("push button", "App theme"))
        before = toggle.description
        if before != "☀️ Light":
            fail("the theme toggle says %r, not the light theme" % before)
        app.press(toggle, "the theme toggle")
        wait_for("the theme toggle to say dark",
                 lambda: [t for t in app.controls("push button", "App theme") if t.description == "🌙 Dark"])
        print("theme: the toggle went from %r to '🌙 Dark'" % before, flush=True)
    finally:
        program.terminate()
        try:
            program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
        bus.terminate()
        try:
            bus.wait(timeout=10)
        except subprocess.TimeoutExpired:
            bus.kill()
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
