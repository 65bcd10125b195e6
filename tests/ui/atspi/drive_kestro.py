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

from atspi_tree import SHOWN, Program, end, fail, find_app, wait_for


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
        end(program)
        end(bus)
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
