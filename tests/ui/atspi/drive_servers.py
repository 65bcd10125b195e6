#!/usr/bin/python3
"""Drives the real, signed-in kestro through the accessibility tree (AT-SPI), as a screen reader
user would: on the Servers tab, "Add VPN" opens the add sheet; the share link is typed into its
field and "Add what I typed" adds it; the servers list shows a tile with the link's name, whose
Connect button connects (the connect tab then says the connection is on, and a page is fetched
through the app's proxy); on the Services tab the config's Delete button and the dialog's Delete
remove it, which disconnects first. Waits on the tree, never on a clock of its own.

    drive_servers.py KESTRO_PID LINK SERVER_NAME PAGE_URL
"""
import sys
import time
import urllib.request

import pyatspi

DEADLINE_S = 40
PROXY = "http://127.0.0.1:10870"


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def walk(node, depth=0):
    if node is None or depth > 80:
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


def name_of(node):
    try:
        return node.name or ""
    except Exception:
        return ""


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def dump(node):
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
    return "\n".join(lines[:400])


APP = {"node": None}


def wait_for(what, find, deadline_s=DEADLINE_S):
    end = time.monotonic() + deadline_s
    while True:
        found = find()
        if found:
            return found
        if time.monotonic() > end:
            print("the program's accessibility tree:\n" + dump(APP["node"]), flush=True)
            fail("gave up waiting for " + what)
        time.sleep(0.1)


def shown(role, name=None, under=None):
    return [n for n in walk(under if under is not None else APP["node"])
            if role_of(n) == role and (name is None or name_of(n) == name) and showing(n)]


def first(role, name=None, under=None):
    found = shown(role, name, under)
    return found[0] if found else None


def named(name, under=None):
    """A node on show of any role with that name (texts, labels, headings)."""
    for n in walk(under if under is not None else APP["node"]):
        if name_of(n) == name and showing(n):
            return n
    return None


def press(node, what):
    try:
        action = node.queryAction()
    except NotImplementedError:
        fail(what + " offers no action")
    names = [action.getName(i) for i in range(action.nActions)]
    index = names.index("Press") if "Press" in names else 0
    if not action.doAction(index):
        fail("pressing " + what + " did nothing")


def text_of(node):
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return None


def type_into(node, text, what):
    """Focuses the field and types the text on the keyboard (Qt Quick's fields take no text
    through the accessibility tree itself); done once the field holds it."""
    try:
        action = node.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        names = []
    if "SetFocus" in names:
        action.doAction(names.index("SetFocus"))
    else:
        node.queryComponent().grabFocus()
    wait_for(what + " to have the focus", lambda: node.getState().contains(pyatspi.STATE_FOCUSED))
    pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)
    wait_for(what + " to hold the text (it holds %r)" % text_of(node), lambda: text_of(node) == text)


def find_app(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(i)
        except Exception:
            continue
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            pass
    return None


def programs():
    desktop = pyatspi.Registry.getDesktop(0)
    out = []
    for i in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(i)
            out.append("%s (pid %d)" % (app.name, app.get_process_id()))
        except Exception as e:
            out.append("? (%s)" % e)
    return out


def main():
    pid, link, server, page = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    end = time.monotonic() + DEADLINE_S
    while APP["node"] is None:
        APP["node"] = find_app(pid)
        if APP["node"] is None and time.monotonic() > end:
            fail("gave up waiting for the program (pid %d) on the accessibility bus; on it: %s" % (pid, programs()))
        time.sleep(0.1)

    # Signed in: the home shell, with its tabs.
    servers_tab = wait_for("the Servers tab", lambda: first("page tab", "Servers"))
    press(servers_tab, "the Servers tab")
    wait_for("the servers screen's title", lambda: first("heading", "Servers"))
    press(wait_for("the Add VPN button", lambda: first("push button", "Add VPN")), "Add VPN")

    field = wait_for("the add sheet's field",
                     lambda: first("text", "Paste a config link or subscription link here")
                     or first("entry", "Paste a config link or subscription link here"))
    type_into(field, link, "the add sheet's field")
    press(wait_for("Add what I typed", lambda: first("push button", "Add what I typed")), "Add what I typed")
    print("add sheet: the link typed and added", flush=True)

    # The new config is chosen and the servers list shows its server under its own name.
    tile = wait_for("the tile of " + server, lambda: first("push button", server))
    connect = wait_for("the tile's Connect button", lambda: first("push button", "Connect", under=tile))
    print("servers list: found the tile %r and its Connect button" % server, flush=True)
    press(connect, "the tile's Connect button")

    # Connect now shows the connect tab, where the connection is said to be on.
    wait_for("the connection to be on", lambda: named("Secure connection is on"), deadline_s=60)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": PROXY}))
    with opener.open(page, timeout=15) as answer:
        if answer.status != 200:
            fail("the page through the tunnel answered %d" % answer.status)
    print("connected by the tile; a page came through the tunnel", flush=True)

    # Services tab: the config's card, its Delete button, the dialog's Delete.
    press(wait_for("the Services tab", lambda: first("page tab", "Services")), "the Services tab")
    card = wait_for("the config's card", lambda: first("push button", "Manual config"))
    press(wait_for("the card's Delete button", lambda: first("push button", "Delete", under=card)), "the card's Delete")
    dialog = wait_for("the delete dialog", lambda: first("dialog", "Delete config"))
    press(wait_for("the dialog's Delete button", lambda: first("push button", "Delete", under=dialog)), "the dialog's Delete")
    wait_for("the card to go", lambda: first("push button", "Manual config") is None and first("dialog", "Delete config") is None)

    # Gone from the servers list, and the connection it carried went first.
    press(wait_for("the Servers tab", lambda: first("page tab", "Servers")), "the Servers tab")
    wait_for("the servers screen", lambda: first("heading", "Servers"))
    wait_for("the tile to go", lambda: first("push button", server) is None)
    press(wait_for("the Connect tab", lambda: first("page tab", "Connect")), "the Connect tab")
    wait_for("the connection to be off", lambda: named("Tap to connect"))
    print("deleted from the services tab: gone from the servers list, and disconnected", flush=True)
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
