#!/usr/bin/python3
"""A remote-support session as a screen-reader user has it: real windows under a virtual display,
read only through the accessibility tree (AT-SPI) and worked only with keys.

    screen_reader_walk.py <kestrova-sandbox> [--dump]
    screen_reader_walk.py --agent <kestrova-agent> [--dump]

The first walks a whole session in the sandbox's two windows. The second starts the program that
customers install, with an empty home and no network, and walks its first steps: its window, the
welcome view with the focus on "Start setup", and Start setup to the scan step (the package check
runs it on the installed program).

Exits 0 when the walk went through, 1 on a fault, and 77 (a skip) when this machine lacks what
the tree needs (Xvfb, a D-Bus daemon, the AT-SPI bus, pyatspi, xdotool) or cannot make a network
namespace. With --dump it prints the tree of the first screen and stops.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
AGENT_TITLE = "Kestrova Agent"
CONSOLE_TITLE = "Kestrova engineer console (sandbox)"
# Waits are for a state to come, never measures of speed: long enough for a loaded machine.
STATE_WAIT = 60.0
# How many Tab presses may lie between two controls before one is taken as unreachable.
MAX_TABS = 40
# Roles that only group what is inside them; a screen reader does not stop on them.
GROUPING_ROLES = {"filler", "panel", "redundant object", "unknown", "layered pane", "section",
                  "scroll pane", "viewport", "invalid", "separator"}


class WalkFailed(Exception):
    pass


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def needed_tools():
    missing = [tool for tool in ("Xvfb", "dbus-daemon", "xdotool") if not shutil.which(tool)]
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        missing.append("at-spi-bus-launcher (at-spi2-core)")
    try:
        import pyatspi  # noqa: F401 (imported again once the buses are up)
    except ImportError:
        missing.append("pyatspi (python3-pyatspi)")
    return missing


class Desktop:
    """A display, a session bus at a socket file and the accessibility bus, all private to this run.
    Files rather than abstract sockets: the sandbox's network namespace has abstract sockets of its
    own, and reaches the display and the buses only through the file system."""

    def __init__(self, folder):
        self.folder = folder
        self.processes = []
        self.env = dict(os.environ)

    def start(self):
        read_end, write_end = os.pipe()
        # Without -noreset the server resets each time its last client leaves, as the AT-SPI bus
        # launcher does once it has set the bus's address on the root window: the reset drops that
        # address, and a program that connects meanwhile finds no display.
        xvfb = self.spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "2400x1000x24", "-nolisten", "tcp",
                           "-noreset"], pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            display = pipe.readline().strip()
        if not display:
            raise WalkFailed(f"Xvfb did not start (exit {xvfb.poll()})")
        bus_socket = os.path.join(self.folder, "session-bus")
        with open(os.path.join(self.folder, "session-bus.log"), "w+") as bus_log:
            dbus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address",
                               f"--address=unix:path={bus_socket}"], stdout=subprocess.PIPE, stderr=bus_log)
            address = dbus.stdout.readline().decode().strip()
            if not address:
                dbus.wait(10)
                bus_log.seek(0)
                raise WalkFailed(f"the session bus did not start: {bus_log.read().strip()}")
        runtime = os.path.join(self.folder, "runtime")
        os.mkdir(runtime, 0o700)
        self.env.update({"DISPLAY": f":{display}", "DBUS_SESSION_BUS_ADDRESS": address, "XDG_RUNTIME_DIR": runtime,
                         "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_QUICK_CONTROLS_STYLE": "Material"})
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        # With XDG_RUNTIME_DIR set, the launcher puts the accessibility bus at a file under it.
        self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        os.environ.update(self.env)
        os.environ.pop("QT_QPA_PLATFORM", None)

    def spawn(self, command, **options):
        options.setdefault("stdout", subprocess.DEVNULL)
        options.setdefault("stderr", subprocess.DEVNULL)
        options.setdefault("env", self.env)
        process = subprocess.Popen(command, start_new_session=True, **options)
        self.processes.append(process)
        return process

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()


class Tree:
    """What a screen reader reads: one program's windows in the accessibility tree."""

    def __init__(self, pyatspi, application_names):
        self.pyatspi = pyatspi
        self.application_names = application_names

    def application(self):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            if app is not None and app.name in self.application_names:
                return app
        return None

    def absence(self, title):
        """Why a window is not there, as far as the tree tells: a program whose toolkit lost its
        accessibility still registers, with no window or with windows that say nothing."""
        app = self.application()
        if app is None:
            return "the program is not on the accessibility bus"
        windows = [app.getChildAtIndex(i) for i in range(app.childCount)]
        names = ", ".join(f"\"{w.name}\" ({w.getRoleName()}, {w.childCount} children)" for w in windows if w)
        return f"the program \"{app.name}\" is on the bus with " + (f"only {names}" if names else "no window")

    def window(self, title):
        app = self.application()
        for index in range(app.childCount if app else 0):
            window = app.getChildAtIndex(index)
            if window is not None and window.name == title:
                return window
        return None

    def has(self, node, state):
        return node.getState().contains(state)

    def showing(self, node):
        """Every node under `node` that is on screen, in the tree's order (depth first)."""
        found = []
        stack = [node]
        while stack:
            current = stack.pop()
            if current is not node:
                found.append(current)
            try:
                children = [current.getChildAtIndex(i) for i in range(current.childCount)]
            except Exception:  # a node that went away while being read
                continue
            stack.extend(child for child in reversed(children)
                         if child is not None and self.has(child, self.pyatspi.STATE_SHOWING))
        return found

    def focused(self, window):
        """The control with the keyboard focus: Qt Quick also marks the focus scopes around it as
        focused, and they come before it in the tree's order."""
        focused = [node for node in self.showing(window) if self.has(node, self.pyatspi.STATE_FOCUSED)]
        return focused[-1] if focused else None

    def find(self, window, name, role=None):
        for node in self.showing(window):
            if node.name == name and (role is None or node.getRoleName() == role):
                return node
        return None


def describe(tree, node):
    """A node as a screen reader says it: name, role, the states it speaks, its description."""
    words = [node.name or "(no name)", node.getRoleName()]
    states = node.getState()
    pyatspi = tree.pyatspi
    if states.contains(pyatspi.STATE_CHECKABLE) or node.getRoleName() == "check box":
        words.append("checked" if states.contains(pyatspi.STATE_CHECKED) else "not checked")
    if not states.contains(pyatspi.STATE_ENABLED):
        words.append("unavailable")
    if node.description:
        words.append(f"description \"{node.description}\"")
    return ", ".join(words)


class Walk:
    def __init__(self, desktop, tree):
        self.desktop = desktop
        self.tree = tree
        self.faults = []

    def wait_for(self, what, probe, explain=None):
        deadline = time.monotonic() + STATE_WAIT
        while True:
            try:
                value = probe()
            except Exception:
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise WalkFailed(f"waited in vain for {what}" + (f": {explain()}" if explain else ""))
            time.sleep(0.1)

    def window(self, title):
        return self.wait_for(f"the window \"{title}\" in the tree", lambda: self.tree.window(title),
                             lambda: self.tree.absence(title))

    def keys(self, title, *keys):
        """Keys as a keyboard user presses them, into the window named `title` (there is no window
        manager to give it the focus)."""
        ids = subprocess.run(["xdotool", "search", "--name", f"^{re.escape(title)}$"], env=self.desktop.env,
                             capture_output=True, text=True).stdout.split()
        if not ids:
            raise WalkFailed(f"no X window is named \"{title}\"")
        subprocess.run(["xdotool", "windowfocus", "--sync", ids[0]], env=self.desktop.env, check=True)
        if keys:
            subprocess.run(["xdotool", "key", "--clearmodifiers", "--delay", "50", *keys], env=self.desktop.env,
                           check=True)

    def type_text(self, title, text):
        self.keys(title)
        subprocess.run(["xdotool", "type", "--delay", "50", text], env=self.desktop.env, check=True)

    def tab_to(self, title, name, role=None):
        """Tab until the control named `name` has the focus, as a screen-reader user listens their
        way to it; what they hear there is printed."""
        window = self.window(title)
        for _ in range(MAX_TABS):
            node = self.tree.focused(window)
            if node is not None and node.name == name and (role is None or node.getRoleName() == role):
                print(f"  focus: {describe(self.tree, node)}")
                return node
            self.keys(title, "Tab")
            self.wait_for("the focus to move", lambda: self.tree.focused(window) != node or None)
        raise WalkFailed(f"Tab never reached \"{name}\"" + (f" as a {role}" if role else ""))

    def state(self, label, title=AGENT_TITLE):
        """Prints what the window shows, as the tree names it, and checks every control has a name."""
        window = self.window(title)
        print(f"== {label}")
        for node in self.tree.showing(window):
            role = node.getRoleName()
            if role in GROUPING_ROLES and not node.name:
                continue
            print(f"  {describe(self.tree, node)}")
            if not node.name and role not in GROUPING_ROLES:
                self.faults.append(f"{label}: a showing {role} has no name")

    def expect_role(self, label, node, role):
        if node.getRoleName() != role:
            self.faults.append(f"{label}: \"{node.name}\" is a {node.getRoleName()}, not a {role}")

    def checked(self, node):
        return self.tree.has(node, self.tree.pyatspi.STATE_CHECKED)

    def shown(self, name, title=AGENT_TITLE, role=None):
        return self.wait_for(f"\"{name}\" on screen", lambda: self.tree.find(self.tree.window(title), name, role))

    def first_steps(self):
        """The welcome view opens with the focus on its main action, which leads to the scan."""
        agent = AGENT_TITLE
        self.window(agent)
        self.shown("Start setup")
        self.state("Welcome")
        self.keys(agent)
        start = self.wait_for("the focus on \"Start setup\" as the window opens",
                              lambda: self.focus_on(agent, "Start setup"))
        print(f"  focus: {describe(self.tree, start)}")
        self.expect_role("Welcome", start, "push button")
        self.keys(agent, "space")
        self.shown("Scan for devices")
        self.state("Scan")

    def focus_on(self, title, name):
        node = self.tree.focused(self.tree.window(title))
        return node if node is not None and node.name == name else None

    def session(self):
        agent = AGENT_TITLE
        self.first_steps()
        self.tab_to(agent, "Scan for devices")
        self.keys(agent, "space")
        self.wait_for("the scan to find the inverters and end", lambda: self.scan_ended(agent))
        self.state("Scan done")
        self.tab_to(agent, "Continue")
        self.keys(agent, "space")

        self.shown("Connect to portal")
        self.state("Setup")
        self.tab_to(agent, "Connect to portal")
        self.keys(agent, "space")

        # The heading above it has the same name, and no description.
        self.wait_for("the access code", lambda: self.access_code(agent))
        self.state("Access code")
        code_node = self.tab_to(agent, "Access code")
        if not code_node.description:
            self.faults.append("Access code: the focused \"Access code\" does not tell the code")
        self.expect_role("Access code", code_node, "label")
        code = self.code_from(code_node.description)
        copy = self.tab_to(agent, "Copy access code")
        self.expect_role("Access code", copy, "push button")

        console = CONSOLE_TITLE
        self.window(console)
        self.tab_to(console, "Access code", "text")
        self.type_text(console, code)
        self.tab_to(console, "Engineer name", "text")
        self.type_text(console, "Ada Lovelace")
        self.tab_to(console, "Control (write access)", "radio button")
        self.keys(console, "space")
        self.tab_to(console, "Request session", "push button")
        self.keys(console, "space")

        self.shown("Grant access")
        self.state("Request")
        box = self.tab_to(agent, "Grant write access")
        self.expect_role("Request", box, "check box")
        before = self.checked(box)
        self.keys(agent, "space")
        self.wait_for("the box to change", lambda: self.checked(self.tree.focused(self.tree.window(agent))) != before)
        box = self.tree.focused(self.tree.window(agent))
        print(f"  after Space: {describe(self.tree, box)}")
        if before or not self.checked(box):
            self.faults.append("Request: Space did not tick \"Grant write access\"")
        self.tab_to(agent, "Grant access", "push button")
        # "Grant access" ignores keys for a moment after a request is drawn; a second press is harmless.
        self.keys(agent, "space")
        self.wait_for("the session view", lambda: self.press_until_gone(agent, "Grant access"))

        self.shown("End session")
        self.state("Session")
        box = self.tab_to(agent, "Grant write access")
        self.expect_role("Session", box, "check box")
        if not self.checked(box):
            self.faults.append("Session: \"Grant write access\" is not checked after a grant with write access")
        self.tab_to(agent, "End session", "push button")
        self.keys(agent, "space")
        self.confirm_if_asked(agent)
        self.shown("Start setup")
        self.state("Ended")

    def access_code(self, title):
        return next((node for node in self.tree.showing(self.tree.window(title))
                     if node.name == "Access code" and node.description), None)

    def scan_ended(self, title):
        window = self.tree.window(title)
        return self.tree.find(window, "Continue") is not None and self.tree.find(window, "Scan progress") is None

    def press_until_gone(self, title, name):
        if self.tree.find(self.tree.window(title), name) is None:
            return True
        focused = self.tree.focused(self.tree.window(title))
        if focused is not None and focused.name == name:
            self.keys(title, "space")
        time.sleep(0.3)
        return False

    def confirm_if_asked(self, title):
        """A confirmation of the end, where the window asks for one: its "End session" answers."""
        deadline = time.monotonic() + STATE_WAIT
        while time.monotonic() < deadline:
            window = self.tree.window(title)
            if self.tree.find(window, "Start setup") is not None:
                return
            dialog = next((n for n in self.tree.showing(window) if n.getRoleName() in ("dialog", "alert")), None)
            if dialog is not None:
                self.state("Confirm end")
                self.tab_to(title, "End session", "push button")
                self.keys(title, "space")
                return
            time.sleep(0.1)

    @staticmethod
    def code_from(description):
        """The code as the engineer hears it read: the letters and digits of the description's first
        sentence."""
        spoken = description.split(".")[0]
        code = "".join(c for c in spoken if c.isalnum())
        if len(code) != 12:
            raise WalkFailed(f"the access code's description does not spell a code: \"{description}\"")
        return code


def network_cut_off():
    """The words that start a program with no network: none where this network namespace has only
    its loopback already (the package check makes one so before it enters its root, where no new
    user namespace may be made), else a namespace of its own with only a loopback, which is down."""
    try:
        with open("/proc/net/dev") as interfaces:
            names = {line.split(":")[0].strip() for line in interfaces.readlines()[2:]}
    except OSError:
        names = set()
    if names == {"lo"}:
        return []
    command = ["unshare", "--net", "--map-root-user", "--"]
    probe = subprocess.run(command + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip(f"cannot make a network namespace: {probe.stderr.strip()}")
    return command


class Sandbox:
    """The sandbox, which makes its own network namespace, and a whole session in its windows."""
    application_names = ("Kestrova Sandbox", "kestrova-sandbox")
    passed = "the session went through by keyboard, read from the accessibility tree"

    def __init__(self, path):
        self.path = path

    def start(self, desktop, folder, log):
        return desktop.spawn([self.path], stdout=log, stderr=subprocess.STDOUT)

    def check_running(self, process):
        if process.poll() == 3:
            skip("the sandbox cannot make its network namespace here")

    def walk(self, walk):
        walk.session()


class Agent:
    """The program as a customer starts it the first time: an empty home, and no network, so its
    update check fails at once and nothing leaves the machine."""
    application_names = ("Kestrova Agent", "kestrova-agent")
    passed = "the agent's window is in the accessibility tree, its controls named, and Start setup leads on"

    def __init__(self, path):
        self.path = path

    def start(self, desktop, folder, log):
        home = os.path.join(folder, "home")
        os.mkdir(home)
        env = {name: value for name, value in desktop.env.items()
               if name not in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME")}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        return desktop.spawn(network_cut_off() + [self.path], stdout=log, stderr=subprocess.STDOUT, env=env)

    def check_running(self, process):
        pass

    def walk(self, walk):
        walk.first_steps()


def main():
    arguments = [argument for argument in sys.argv[1:] if argument != "--dump"]
    if len(arguments) == 2 and arguments[0] == "--agent":
        program = Agent(arguments[1])
    elif len(arguments) == 1 and not arguments[0].startswith("--"):
        program = Sandbox(arguments[0])
    else:
        print(__doc__)
        return 2
    missing = needed_tools()
    if missing:
        skip("the accessibility tree cannot be read here; missing: " + ", ".join(missing)
             + " (scripts/deps.sh installs them)")
    with tempfile.TemporaryDirectory(prefix="kestrova-a11y-") as folder:
        desktop = Desktop(folder)
        try:
            try:
                desktop.start()
            except WalkFailed as failure:
                print(f"FAIL: {failure}")
                return 1
            import pyatspi
            log = open(os.path.join(folder, "program.log"), "w")
            process = program.start(desktop, folder, log)
            tree = Tree(pyatspi, program.application_names)
            walk = Walk(desktop, tree)
            try:
                walk.wait_for(f"the window \"{AGENT_TITLE}\" in the accessibility tree",
                              lambda: process.poll() is not None or tree.window(AGENT_TITLE),
                              lambda: tree.absence(AGENT_TITLE))
                program.check_running(process)
                if process.poll() is not None:
                    raise WalkFailed(f"{program.path} ended with {process.returncode} before its window showed")
                if "--dump" in sys.argv:
                    walk.state("Dump", AGENT_TITLE)
                    return 0
                program.walk(walk)
            except (WalkFailed, subprocess.CalledProcessError) as failure:
                walk.faults.append(str(failure))
            if walk.faults:
                log.flush()
                print(f"Output of {program.path}:\n" + open(log.name).read())
                for fault in walk.faults:
                    print(f"FAIL: {fault}")
                return 1
            print(f"PASS: {program.passed}")
            return 0
        finally:
            desktop.stop()


if __name__ == "__main__":
    sys.exit(main())
