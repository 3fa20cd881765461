#!/usr/bin/python3
"""One phone lookup and one e-mail lookup through the accessibility tree of the real window.

Runs the reference service (with a DNS responder and an SMTP peer on loopback for the e-mail
check), the AT-SPI bus and the application on the virtual display, then works the dashboard only
through AT-SPI: it sets each field's text with the EditableText interface, presses the submit
button with its "Press" action, reads the report back from the tree and leaves it with "Back".
Every node of the tree must be showing, and every control must have a name and a role.

Usage: e2e.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pyatspi

BUILD, SOURCE = sys.argv[1], sys.argv[2]
TIMEOUT = float(os.environ.get("E2E_TIMEOUT", "60"))
CONTROL_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_TEXT,
    pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_SLIDER, pyatspi.ROLE_LINK,
}
processes = []


def fail(message):
    print("FAIL:", message, flush=True)
    raise SystemExit(1)


def wait_for(what, condition, timeout=TIMEOUT, seen=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            result = condition()
        except Exception:  # a node that went away while we looked: look again
            result = None
        if result:
            return result
        time.sleep(0.1)
    fail("timed out waiting for " + what + (": " + repr(seen()) if seen else ""))


def start(args, **kwargs):
    process = subprocess.Popen(args, **kwargs)
    processes.append(process)
    return process


def line_of(process, pattern):
    """The first match of pattern in the process's standard output."""
    for line in process.stdout:
        match = re.search(pattern, line)
        if match:
            return match
    fail("%s ended before printing %r" % (process.args[0], pattern))


def nodes(root):
    stack = [root]
    while stack:
        node = stack.pop()
        yield node
        for i in range(node.childCount - 1, -1, -1):
            child = node.getChildAtIndex(i)
            if child is not None:
                stack.append(child)


def find(root, role, name):
    for node in nodes(root):
        if node.getRole() == role and node.name == name:
            return node
    return None


def texts(root):
    """What the labels under root read out: their accessible names."""
    return [node.name for node in nodes(root) if node.getRole() == pyatspi.ROLE_LABEL]


def tree_problem(app):
    for node in nodes(app):
        states = node.getState()
        # A list's entries scrolled out of its view are not showing, as a list's should be; any
        # other node not showing is a hidden control, which must not be there at all.
        if not states.contains(pyatspi.STATE_SHOWING) and node.getRole() != pyatspi.ROLE_LIST_ITEM:
            return "a node that is not showing is in the tree: [%s] %r" % (node.getRoleName(), node.name)
        if node.getRole() in CONTROL_ROLES and not node.name:
            return "a %s without a name" % node.getRoleName()
    return None


def check_tree(app, where):
    """Once the screen has settled (a page sliding in or out is briefly off-screen)."""
    wait_for(where + ": a tree of named, showing nodes", lambda: tree_problem(app) is None, timeout=15,
             seen=lambda: tree_problem(app))


def press(node):
    actions = node.queryAction()
    names = [actions.getName(i) for i in range(actions.nActions)]
    if "Press" not in names:
        fail("%r offers no Press action: %s" % (node.name, names))
    if not actions.doAction(names.index("Press")):
        fail("Press on %r was refused" % node.name)


def set_text(node, text):
    if "EditableText" not in pyatspi.listInterfaces(node):
        fail("%r offers no editable text" % node.name)
    node.queryEditableText().setTextContents(text)
    wait_for("the text of %r" % node.name, lambda: node.queryText().getText(0, -1) == text)


def lookup(app, field_name, button_name, value, report_title, expected_rows):
    dashboard_field = wait_for(field_name, lambda: find(app, pyatspi.ROLE_TEXT, field_name))
    set_text(dashboard_field, value)
    press(find(app, pyatspi.ROLE_PUSH_BUTTON, button_name))
    wait_for("the report " + report_title,
             lambda: all(any(row in t for t in texts(app)) for row in expected_rows), seen=lambda: texts(app))
    shown = texts(app)
    print("%s report: %s" % (report_title, " | ".join(t for t in shown if t.strip())), flush=True)
    if not any(report_title in t for t in shown):
        fail("no %r title in %s" % (report_title, shown))
    wait_for("the dashboard to leave the tree", lambda: find(app, pyatspi.ROLE_TEXT, field_name) is None)
    check_tree(app, report_title + " report")
    press(find(app, pyatspi.ROLE_PUSH_BUTTON, "Back"))
    wait_for("the dashboard again", lambda: find(app, pyatspi.ROLE_TEXT, field_name) and
             not any(report_title in t for t in texts(app)))


def main():
    work = tempfile.mkdtemp(prefix="rovuder-a11y-")
    env = dict(os.environ, XDG_CONFIG_HOME=work + "/config", XDG_DATA_HOME=work + "/data")
    service = BUILD + "/service/rovuder-service"
    subprocess.run([SOURCE + "/scripts/local-ca", work], check=True, stdout=subprocess.DEVNULL, env=env)
    peers = start([sys.executable, SOURCE + "/bench/email/peers.py"], stdout=subprocess.PIPE, text=True)
    dns, smtp = line_of(peers, r"DNS (\d+) SMTP (\d+)").groups()
    served = start([service, "serve", "--data", work, "--listen", "127.0.0.1", "--port", "0",
                    "--dns-servers", "127.0.0.1:" + dns, "--smtp-port", smtp,
                    "--smtp-allow-private-addresses", "1"],
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    url = line_of(served, r"listening on (https://\S+)").group(1)
    token = subprocess.run([service, "user-add", "--name", "Alex Demo", "--data", work], check=True,
                           capture_output=True, text=True, env=env).stdout
    subprocess.run([BUILD + "/src/tools/rovuder-store-token", "--replace"], input=token, check=True, text=True,
                   stdout=subprocess.DEVNULL, env=env)

    # The accessibility bus of this session, and the application on it.
    # In a process group of its own, away from our output: the bus and the registry it starts
    # would otherwise outlive the test and hold its output open.
    start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env, start_new_session=True,
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env.update(QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", ROVUDER_TEST_SERVICE_URL=url,
               ROVUDER_TEST_SERVICE_CA=work + "/ca.pem", ROVUDER_TEST_PROBE_TARGETS=url[len("https://"):])
    start([BUILD + "/src/rovuder"], env=env)

    desktop = pyatspi.Registry.getDesktop(0)
    app = wait_for("the application on the accessibility bus",
                   lambda: next((a for a in desktop if a is not None and a.name == "Rovuder"), None))
    wait_for("the dashboard", lambda: find(app, pyatspi.ROLE_TEXT, "Enter phone number")
             and find(app, pyatspi.ROLE_LIST_ITEM, "Name: ALEX DEMO"))
    check_tree(app, "dashboard")
    dial = find(app, pyatspi.ROLE_COMBO_BOX, "Dialling code")
    if dial is None:
        fail("no dialling-code box on the dashboard")

    # The dialling codes: the menu opens with "Press", and an entry is taken with "Press".
    press(dial)
    us = wait_for("the menu's entries", lambda: find(app, pyatspi.ROLE_LIST_ITEM, "+(93) AF"))
    check_tree(app, "the open menu")
    press(us)
    wait_for("+(93) AF chosen", lambda: "+(93) AF" in texts(dial) and not find(app, pyatspi.ROLE_LIST_ITEM, "+(93) AF"))
    press(dial)
    press(wait_for("the menu's entries", lambda: find(app, pyatspi.ROLE_LIST_ITEM, "+(44) GB")))
    wait_for("+(44) GB chosen", lambda: "+(44) GB" in texts(dial))

    lookup(app, "Enter phone number", "Submit", "7400123456", "Number Information",
           ["Phone Number:", "Country Code:", "Number Type:"])
    lookup(app, "Enter Email", "Verify", "ann@example.test", "Email Details",
           ["Status:", "Valid", "Result:", "Deliverable", "[mx.example.test]"])
    print("PASS: both lookups went through the accessibility tree", flush=True)


try:
    main()
finally:
    for process in reversed(processes):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
    for process in processes:
        if process.args[0].endswith("at-spi-bus-launcher"):
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
