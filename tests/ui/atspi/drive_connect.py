#!/usr/bin/python3
"""Connects the real kestro through its accessibility tree (AT-SPI), as a screen reader user
would without an account: from the sign-in screen's "Import config" to the configs screen, the
add sheet's typed text (the share link), the configs screen's connect control and back. The
program runs already (window_connect_test.cpp beside it starts it, the proxy server and the
cores' stand-ins), in English.

It says "connected: LINE" on its standard output once the tree reads the connected state, then
waits for a line on its standard input (the test fetches a page through the tunnel meanwhile),
disconnects, and says "disconnected" once the tree reads that back.

    drive_connect.py PID SHARE_LINK
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_tree import SHOWN, Program, fail, find_app, name_of, role_of, showing, text_of, wait_for, walk  # noqa: E402

import pyatspi  # noqa: E402


def say(line):
    print(line, flush=True)


def type_into(node, text, what):
    """Puts text into an editable field as assistive technology does: through its editable-text
    interface, else as typed keys after giving it the focus."""
    try:
        if node.queryEditableText().setTextContents(text):
            return
    except NotImplementedError:
        pass
    try:
        node.queryComponent().grabFocus()
    except NotImplementedError:
        fail(what + " takes no focus")
    pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)


def enabled(node):
    try:
        return node.getState().contains(pyatspi.STATE_SENSITIVE)
    except Exception:
        return False



def main():
    pid, link = int(sys.argv[1]), sys.argv[2]
    app = Program(wait_for("the program on the accessibility bus", lambda: find_app(pid)))
    SHOWN["tree"] = app.app

    # Signed out: the splash gives way to the sign-in screen, whose import leads to the configs.
    app.press(wait_for("the sign-in screen's import", lambda: app.control("push button", "➕ Import config")),
              "the sign-in screen's import")
    wait_for("the configs screen", lambda: app.control("heading", "My configs"))
    # The sign-in screen's button slides away; the configs screen's own, for no configs yet, stays.
    empty = wait_for("the configs screen's import",
                     lambda: len(app.controls("push button", "➕ Import config")) == 1 and
                     app.control("push button", "➕ Import config"))
    app.press(empty, "the configs screen's import")

    hint = "Paste a config link or subscription link here"
    field = wait_for("the add sheet's text field", lambda: next(
        (n for n in walk(app.app) if name_of(n) == hint and role_of(n) in ("text", "entry") and showing(n)), None))
    type_into(field, link, "the add sheet's text field")
    wait_for("the link in the text field", lambda: text_of(field) == link)
    app.press(wait_for("the add button", lambda: app.control("push button", "Add what I typed")), "the add button")

    # Typed text makes one config named "Manual config"; its server keeps the link's name.
    wait_for("the imported config", lambda: app.control("push button", "Manual config"))
    wait_for("its single server", lambda: [n for n in app.controls("label") if "1 servers" in name_of(n)])
    say("imported: Manual config")

    toggle = wait_for("the connect control, enabled", lambda: next(
        (n for n in app.controls("push button", "Connect") if enabled(n)), None))
    app.press(toggle, "the connect control")
    wait_for("the disconnect control", lambda: app.control("push button", "Disconnect"), deadline_s=60)
    line = wait_for("the connected line", lambda: next(
        (name_of(n) for n in app.controls("label") if name_of(n).startswith("Connected · ")), None))
    say("connected: " + line)

    if sys.stdin.readline().strip() != "disconnect":
        fail("the test did not ask to disconnect")
    app.press(app.control("push button", "Disconnect"), "the disconnect control")
    wait_for("the connect control again", lambda: app.control("push button", "Connect"), deadline_s=60)
    if [n for n in app.controls("label") if name_of(n).startswith("Connected · ")]:
        fail("the connected line is still shown")
    say("disconnected")


if __name__ == "__main__":
    main()
