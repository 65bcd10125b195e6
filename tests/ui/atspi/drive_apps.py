#!/usr/bin/python3
"""Drives the real kestro through the accessibility tree (AT-SPI) as a screen-reader user:
the sign-in screen's "Import config" leads to the configs screen with the imported server,
"Connect" connects in proxy-only mode, "Apps without VPN" opens the apps screen, its check box
"All Iranian sites without VPN" is switched on, "Back" raises the apply question and "Apply now"
rebuilds the connection: its sing-box (the test stand-in, which lists the rules it serves in its
log) runs again, now with the rule of Iranian sites, and the app is connected again.

Runs inside the session apps_run.sh prepares.

    drive_apps.py KESTRO KESTRO_CLI DATA_DIR
"""
import json
import os
import subprocess
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_tree import SHOWN, Program, end, fail, find_app, wait_for  # noqa: E402


def iran_rule(rule):
    """The rule that sends Iranian sites direct: their names and Iranian addresses together."""
    return rule.startswith("logical((domain_suffix=[") and " ir " in rule and "ip_cidr=" in rule and "route(direct)" in rule


def sing_box_starts(data):
    """The rules of each start of the app's own sing-box, from its log, oldest first."""
    path = os.path.join(data, "sing-box.log")
    starts, rules = [], []
    if not os.path.exists(path):
        return starts
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if "router: rule[" in line:
                rules.append(line.split("router: rule[", 1)[1].split("] ", 1)[1].strip())
            elif "sing-box started" in line:
                starts.append(rules)
                rules = []
    return starts


def wait_for_quietly(find, seconds):
    """find()'s answer within the time, else None."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        found = find()
        if found:
            return found
        time.sleep(0.1)
    return None


def status(cli):
    out = subprocess.run([cli, "status", "--json"], capture_output=True, text=True, timeout=20)
    try:
        return json.loads(out.stdout)
    except ValueError:
        return {}


def main():
    kestro, cli, data = sys.argv[1], sys.argv[2], sys.argv[3]
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb", QT_QUICK_BACKEND="software")
    program = subprocess.Popen([kestro], env=env)
    try:
        app = Program(wait_for("the program on the accessibility bus", lambda: find_app(program.pid)))
        SHOWN["tree"] = app.app

        app.press(wait_for("the import button", lambda: app.control("push button", "➕ Import config")), "Import config")
        # The button answers once the imported config is shown (after its latency test).
        def connecting():
            button = app.control("push button", "Connect")
            if button is not None:
                app.press(button, "Connect")
            return wait_for_quietly(lambda: app.control("push button", "Cancel") or app.control("push button", "Disconnect"), 2)
        wait_for("the connect to begin", connecting)
        wait_for("the connection", lambda: app.control("push button", "Disconnect"), deadline_s=60)
        before = sing_box_starts(data)
        if not before or any(iran_rule(r) for r in before[-1]):
            fail("the first connection's sing-box should run without the Iranian rule: %r" % before)
        print("connected in proxy-only mode; sing-box runs %d rules" % len(before[-1]), flush=True)

        # Without an account, a first connection invites to sign in: not now.
        app.press(wait_for("the sign-in reminder's Later", lambda: app.control("push button", "Later")), "Later")
        wait_for("the reminder to close", lambda: not app.control("push button", "Later"))
        app.press(wait_for("the apps row", lambda: app.control("push button", "Apps without VPN")), "Apps without VPN")
        iran = wait_for("the Iranian sites' switch",
                        lambda: app.control("check box", "All Iranian sites without VPN"), deadline_s=60)
        if iran.getState().contains(pyatspi.STATE_CHECKED):
            fail("the Iranian sites' switch is on before it was pressed")
        app.press(iran, "All Iranian sites without VPN")
        wait_for("the switch to be on", lambda: [c for c in app.controls("check box", "All Iranian sites without VPN")
                                                  if c.getState().contains(pyatspi.STATE_CHECKED)])
        print("apps screen: all Iranian sites switched on", flush=True)

        # The apps screen's own: the last on show (the pages under it are before it in the tree).
        app.press(wait_for("the back button", lambda: (app.controls("push button", "Back") or [None])[-1]), "Back")
        apply_now = wait_for("the apply question", lambda: app.control("push button", "Apply now"))
        if not app.control("push button", "Later"):
            fail("the apply question has no Later")
        app.press(apply_now, "Apply now")

        # A core's rules never change while it runs: the rule means a new start (whose log
        # begins afresh).
        wait_for("sing-box started again with the Iranian rule",
                 lambda: sing_box_starts(data) and any(iran_rule(r) for r in sing_box_starts(data)[-1]), deadline_s=60)
        wait_for("the connection again", lambda: app.control("push button", "Disconnect"), deadline_s=60)
        now = wait_for("the status to be connected", lambda: status(cli).get("state") == "CONNECTED" and status(cli))
        last = sing_box_starts(data)[-1]
        print("rebuilt: sing-box runs %d rules, among them %s…" % (len(last), [r for r in last if iran_rule(r)][0][:60]),
              flush=True)
        print("status after applying: %s" % now.get("state"), flush=True)
    except SystemExit:
        # What the app and its core said, for the failure's message.
        for name in ("app.log", "sing-box.log"):
            path = os.path.join(data, name)
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    print("--- %s (last lines)\n%s" % (name, "".join(f.readlines()[-25:])), flush=True)
        raise
    finally:
        end(program, 15)
        subprocess.run([cli, "disconnect"], capture_output=True, timeout=30)
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
