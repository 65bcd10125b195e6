"""What the drivers of the real kestro share: walking its accessibility tree (AT-SPI), finding
controls by role and name as a screen reader would, pressing them, and waiting for them.
"""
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


def text_of(node):
    """What a text node or field holds; "" when it has no text."""
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return ""


def description_of(node):
    try:
        return node.description or ""
    except Exception:
        return ""


SHOWN = {"tree": None}


def dump(node):
    """The tree under `node` as indented "role 'name'" lines, for a failure's message."""
    lines = []

    def visit(n, depth):
        extra = description_of(n)
        lines.append("  " * depth + "%s %r%s%s" % (role_of(n), name_of(n), " [%s]" % extra if extra else "",
                                                  "" if showing(n) else " (hidden)"))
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

    def controls(self, role, name=None, under=None):
        """The nodes on show with that role (and name), under `under` or anywhere; hidden ones
        are what a reader skips."""
        return [n for n in walk(under if under is not None else self.app)
                if role_of(n) == role and (name is None or name_of(n) == name) and showing(n)]

    def control(self, role, name=None, under=None):
        found = self.controls(role, name, under)
        return found[0] if found else None

    def named(self, name, under=None):
        """A node on show of any role with that name (texts, labels, headings)."""
        for n in walk(under if under is not None else self.app):
            if name_of(n) == name and showing(n):
                return n
        return None

    def anywhere(self, role, name=None, description=None):
        """The first node with that role (and name, description), on show or scrolled away."""
        for n in walk(self.app):
            if role_of(n) != role or (name is not None and name_of(n) != name):
                continue
            if description is not None and description_of(n) != description:
                continue
            return n
        return None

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


def programs():
    """The programs on the accessibility bus, for a failure's message."""
    desktop = pyatspi.Registry.getDesktop(0)
    out = []
    for i in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(i)
            out.append("%s (pid %d)" % (app.name, app.get_process_id()))
        except Exception as e:
            out.append("? (%s)" % e)
    return out


def end(process, seconds=10):
    """Ends a process the driver started: asked first, killed when it does not go in time."""
    process.terminate()
    try:
        process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
