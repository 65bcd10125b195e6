#!/usr/bin/python3
"""Signs in to the real kestro and out again the way a screen reader user would: through the
accessibility tree (AT-SPI). The program talks to the backend's stand-in program, whose
environment it was given; the sign-in screen comes up in English, the e-mail and password are
typed into their fields, "Sign in with email" is pressed, the account tab shows the account's
name, "Sign out" is confirmed in its dialog, and the sign-in screen is back.

Runs inside a private D-Bus session with an unlocked keyring (tests/ui/atspi/run.sh --backend).

    drive_signin.py KESTRO DISPLAY BACKEND_LOG
"""
import os
import subprocess
import sys
import time

import pyatspi

from atspi_tree import SHOWN, Program, end, fail, find_app, showing, text_of, wait_for

EMAIL = "sara@example.com"
PASSWORD = "kestro-sara-1"
NAME = "سارا محمدی"


def focus(node, what):
    """Gives the node the keyboard's focus, as Tab would; the screen scrolls it into view."""
    try:
        if node.queryComponent().grabFocus():
            return
    except NotImplementedError:
        pass
    fail(what + " does not take the focus")


def type_into(field, text, what):
    """Focuses the field and types the text into it, key by key."""
    focus(field, what)
    time.sleep(0.3)
    pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)



def main():
    kestro, display, backend_log = sys.argv[1], sys.argv[2], sys.argv[3]
    # The registry the bus starts synthesizes the typed keys on this display.
    os.environ["DISPLAY"] = display
    bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=display, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               QT_QPA_PLATFORM="xcb", QT_QUICK_BACKEND="software")
    program = subprocess.Popen([kestro], env=env)
    try:
        app = Program(wait_for("the program on the accessibility bus", lambda: find_app(program.pid)))
        SHOWN["tree"] = app.app

        wait_for("the sign-in screen (Welcome)", lambda: app.control("heading", "Welcome"))
        email = wait_for("the e-mail field", lambda: app.anywhere("text", "Email"))
        # Qt Quick names no password field; it carries its label as the description instead.
        password = wait_for("the password field", lambda: app.anywhere("password text", description="Password"))
        type_into(email, EMAIL, "the e-mail field")
        wait_for("the e-mail field on show", lambda: showing(email), 10)
        wait_for("the e-mail typed", lambda: text_of(email) == EMAIL, 10)
        type_into(password, PASSWORD, "the password field")
        wait_for("the password field on show", lambda: showing(password), 10)
        # A password field reads back as its mask; its length says every key arrived.
        wait_for("the password typed", lambda: len(text_of(password)) == len(PASSWORD), 10)
        button = wait_for("Sign in with email", lambda: app.anywhere("push button", "Sign in with email"))
        focus(button, "Sign in with email")
        wait_for("Sign in with email on show", lambda: showing(button), 10)
        app.press(button, "Sign in with email")
        print("sign-in screen: e-mail and password typed, \"Sign in with email\" pressed", flush=True)

        account = wait_for("the home shell's Account tab", lambda: app.control("page tab", "Account"))
        app.press(account, "the Account tab")
        wait_for("the account's name " + NAME, lambda: app.control("heading", NAME))
        print("account tab: the account's name reads back", flush=True)

        sign_out = wait_for("the sign-out button", lambda: app.anywhere("push button", "Sign out / use another account"))
        focus(sign_out, "the sign-out button")
        wait_for("the sign-out button on show", lambda: showing(sign_out), 10)
        app.press(sign_out, "the sign-out button")
        app.press(wait_for("the dialog's Sign out", lambda: app.control("push button", "Sign out")),
                  "the dialog's Sign out")
        wait_for("the sign-in screen again", lambda: app.control("heading", "Welcome"))
        wait_for("the e-mail field again", lambda: app.control("text", "Email"))
        print("signed out: back on the sign-in screen", flush=True)

        def served():
            with open(backend_log, encoding="utf-8") as f:
                return f.read()
        # The backend hears of the sign-out in the background, after the screen changed.
        for path in ("/api/app/login", "/api/app/me", "/api/app/logout"):
            wait_for("the backend's stand-in to serve " + path, lambda: path in served(), 15)
        if PASSWORD in served():
            fail("the stand-in's log holds the password")
        print("the stand-in served the sign-in, the account and the sign-out", flush=True)
    finally:
        end(program)
        end(bus)
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
