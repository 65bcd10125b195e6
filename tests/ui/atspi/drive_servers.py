#!/usr/bin/python3
"""Drives the real, signed-in kestro through the accessibility tree (AT-SPI), as a screen reader
user would: on the Servers tab, "Add VPN" opens the add sheet; the share link is typed into its
field and "Add what I typed" adds it; the servers list shows a tile with the link's name, whose
Connect button connects (the connect tab then says the connection is on, and a page is fetched
through the app's proxy); on the Services tab the config's Delete button and the dialog's Delete
remove it, which disconnects first. Waits on the tree, never on a clock of its own.

    drive_servers.py KESTRO_PID LINK SERVER_NAME PAGE_URL
"""
import os
import sys
import time
import urllib.request

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_tree import SHOWN, Program, fail, find_app, programs, text_of, wait_for  # noqa: E402

DEADLINE_S = 40
PROXY = "http://127.0.0.1:10870"
APP = {"program": None}


def wait(what, find, deadline_s=DEADLINE_S):
    return wait_for(what, find, deadline_s)


def first(role, name=None, under=None):
    return APP["program"].control(role, name, under)


def named(name, under=None):
    return APP["program"].named(name, under)


def press(node, what):
    APP["program"].press(node, what)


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
    wait(what + " to have the focus", lambda: node.getState().contains(pyatspi.STATE_FOCUSED))
    pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)
    wait(what + " to hold the text (it holds %r)" % text_of(node), lambda: text_of(node) == text)


def main():
    pid, link, server, page = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    end = time.monotonic() + DEADLINE_S
    node = None
    while node is None:
        node = find_app(pid)
        if node is None and time.monotonic() > end:
            fail("gave up waiting for the program (pid %d) on the accessibility bus; on it: %s" % (pid, programs()))
        time.sleep(0.1)
    APP["program"] = Program(node)
    SHOWN["tree"] = node

    # Signed in: the home shell, with its tabs.
    servers_tab = wait("the Servers tab", lambda: first("page tab", "Servers"))
    press(servers_tab, "the Servers tab")
    wait("the servers screen's title", lambda: first("heading", "Servers"))
    press(wait("the Add VPN button", lambda: first("push button", "Add VPN")), "Add VPN")

    field = wait("the add sheet's field",
                     lambda: first("text", "Paste a config link or subscription link here")
                     or first("entry", "Paste a config link or subscription link here"))
    type_into(field, link, "the add sheet's field")
    press(wait("Add what I typed", lambda: first("push button", "Add what I typed")), "Add what I typed")
    print("add sheet: the link typed and added", flush=True)

    # The new config is chosen and the servers list shows its server under its own name.
    tile = wait("the tile of " + server, lambda: first("push button", server))
    connect = wait("the tile's Connect button", lambda: first("push button", "Connect", under=tile))
    print("servers list: found the tile %r and its Connect button" % server, flush=True)
    press(connect, "the tile's Connect button")

    # Connect now shows the connect tab, where the connection is said to be on.
    wait("the connection to be on", lambda: named("Secure connection is on"), deadline_s=60)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": PROXY}))
    with opener.open(page, timeout=15) as answer:
        if answer.status != 200:
            fail("the page through the tunnel answered %d" % answer.status)
    print("connected by the tile; a page came through the tunnel", flush=True)

    # Services tab: the config's card, its Delete button, the dialog's Delete.
    press(wait("the Services tab", lambda: first("page tab", "Services")), "the Services tab")
    card = wait("the config's card", lambda: first("push button", "Manual config"))
    press(wait("the card's Delete button", lambda: first("push button", "Delete", under=card)), "the card's Delete")
    dialog = wait("the delete dialog", lambda: first("dialog", "Delete config"))
    press(wait("the dialog's Delete button", lambda: first("push button", "Delete", under=dialog)), "the dialog's Delete")
    wait("the card to go", lambda: first("push button", "Manual config") is None and first("dialog", "Delete config") is None)

    # Gone from the servers list, and the connection it carried went first.
    press(wait("the Servers tab", lambda: first("page tab", "Servers")), "the Servers tab")
    wait("the servers screen", lambda: first("heading", "Servers"))
    wait("the tile to go", lambda: first("push button", server) is None)
    press(wait("the Connect tab", lambda: first("page tab", "Connect")), "the Connect tab")
    wait("the connection to be off", lambda: named("Tap to connect"))
    print("deleted from the services tab: gone from the servers list, and disconnected", flush=True)
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
