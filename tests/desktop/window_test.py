#!/usr/bin/env python3
"""The desktop entry in a real window on a real X server.

    window_test.py EXECUTABLE CASE [--shots DIR]

Run under xvfb-run (tests/desktop/CMakeLists.txt does). Each case installs the
executable with its codec library, web/ and config/ in a fresh temporary root,
starts it from another working directory with HOME and the XDG directories
pointing into the temporary tree, waits for its window, checks what the case is
about, then closes the window as a window manager would and expects the
process (and WebKit's helper processes) to be gone with status 0."""

import argparse
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

sys.dont_write_bytecode = True  # nothing of the test run lands in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import xclient  # noqa: E402

TITLE = "Tavrel · Lumaro"
BACKGROUND = "#0E1014"
SIZE = (1440, 920)
MIN_SIZE = (1100, 720)
PAGE_REQUESTS = ("/login", "/style.css", "/app.js")  # what the login page loads first

# The one account of the account service's stand-in in the log-in case.
DEMO_EMAIL = "desktop@lumaro.example"
DEMO_PASSWORD = "lumaro-demo"

# Limits on a quiet machine; every wait stretches them by SLOWDOWN.
WINDOW_TIMEOUT = 30
PAGE_TIMEOUT = 30
RENDER_TIMEOUT = 15
EXIT_TIMEOUT = 10


def slowdown_of(sanitizer="", env=None, loadavg=0.0, cores=1):
    """How many times longer than on a quiet machine a wait may take, never
    below 1: the build's sanitizer (about 2x under the address sanitizer, 5x
    under the thread sanitizer) times the machine's load, OVRIN_TEST_SLOWDOWN
    when set (scripts/check --load sets it) or the one-minute load average per
    core, whichever is larger; as tests/support/wait.h and harness.mjs."""
    sanitizer_factor = {"address": 2.0, "thread": 5.0}.get(sanitizer, 1.0)
    asked = 1.0
    try:
        if env:
            v = float(env)
            asked = min(max(v, 1.0), 100.0) if math.isfinite(v) else 1.0
    except ValueError:
        pass
    per_core = min(max(loadavg / cores, 1.0), 10.0) if cores and math.isfinite(loadavg) else 1.0
    return sanitizer_factor * max(asked, per_core)


def sanitizer_of(build_dir: Path):
    """The build tree's sanitizer as CMake recorded it: "", "address" or "thread"."""
    try:
        m = re.search(r"^OVRIN_SANITIZE:STRING=(.*)$", (build_dir / "CMakeCache.txt").read_text(), re.M)
        return m.group(1).strip() if m else ""
    except OSError:
        return ""


SLOWDOWN = 1.0  # set once in main() for the executable's build tree


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def poll(what, timeout, probe, interval=0.1):
    """Calls probe until it returns something truthy; fails naming `what` after
    `timeout` s (a quiet machine's limit, stretched by SLOWDOWN)."""
    timeout *= SLOWDOWN
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True).stdout.decode("utf-8", "replace")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def toplevels():
    """(id, name) of every child of the root window, named or not."""
    for _ in range(5):
        # A window that goes between xwininfo's listing and its name lookup fails the call.
        listing = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True)
        if listing.returncode == 0:
            break
        time.sleep(0.05)
    listing.check_returncode()
    out = listing.stdout.decode("utf-8", "replace")
    found = []
    for m in re.finditer(r'^\s+(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): ', out, re.M):
        found.append((int(m.group(1), 16), m.group(2)))
    return found


def window_info(win):
    """xwininfo's "Name: value" lines about one window."""
    out = run("xwininfo", "-id", hex(win))
    return dict(re.findall(r"^\s+([A-Za-z][A-Za-z -]*?):\s+(.*)$", out, re.M))


def window_rect(win):
    """(x, y, width, height) of a window, relative to the root."""
    info = window_info(win)
    return tuple(int(info[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


class Sandbox:
    """The account service's stand-in (tavrel-sandbox from the build) on a port it picks."""

    def __init__(self, exe: Path, tmp: Path):
        port_file = tmp / "sandbox.port"
        self.log = tmp / "sandbox.txt"
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                [str(exe), "--port", "0", "--email", DEMO_EMAIL, "--password", DEMO_PASSWORD,
                 "--port-file", str(port_file)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

        def port():
            if self.proc.poll() is not None:
                raise Failure(f"tavrel-sandbox exited with status {self.proc.returncode}: {self.lines()}")
            text = port_file.read_text() if port_file.exists() else ""
            return int(text) if text.endswith("\n") and text.strip().isdigit() else None

        self.base = f"http://127.0.0.1:{poll('the sandbox to listen', 10, port)}/api"

    def lines(self):
        return self.log.read_text("utf-8", "replace").splitlines() if self.log.exists() else []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5 * SLOWDOWN)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Desktop:
    """One installation root and one run of the desktop entry in it."""

    def __init__(self, exe: Path, tmp: Path):
        build = exe.parent
        self.tmp = tmp
        self.root = tmp / "root"
        self.root.mkdir()
        self.exe = self.root / exe.name
        shutil.copy2(exe, self.exe)
        # A copy taken while the build relinks the program is short and not executable.
        check(os.access(self.exe, os.X_OK), f"{exe} is not executable (is a build still writing it?)")
        shutil.copy2(build / "libovrin-codec.so", self.root)
        for d in ("web", "config"):
            shutil.copytree(build / d, self.root / d)

        self.cwd = tmp / "elsewhere"
        self.cwd.mkdir()
        home = tmp / "home"
        runtime = tmp / "runtime"
        for d in (home, runtime):
            d.mkdir(mode=0o700)
        self.port = free_port()
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("OVRIN_", "XDG_", "DBUS_"))}
        self.env.update(
            HOME=str(home),
            XDG_DATA_HOME=str(home / ".local/share"),
            XDG_CACHE_HOME=str(home / ".cache"),
            XDG_CONFIG_HOME=str(home / ".config"),
            XDG_RUNTIME_DIR=str(runtime),
            OVRIN_PORT=str(self.port),
            ACCOUNT_API_BASE="http://127.0.0.1:9/api",
        )
        self.out_file = tmp / "stdout.txt"
        self.err_file = tmp / "stderr.txt"
        self.bus = self.proc = self.window = self.sandbox = None

    def use_sandbox(self, exe: Path):
        """Points the program at a stand-in of the account service with one account."""
        self.sandbox = Sandbox(exe, self.tmp)
        self.env["ACCOUNT_API_BASE"] = self.sandbox.base

    def start(self, args, closed_stdio: bool, env=None):
        # GTK and WebKit look for a session bus and, finding none, autolaunch one
        # that outlives the program; each run gets a private bus that ends with it.
        with open(self.tmp / "dbus.txt", "wb") as bus_log:
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=bus_log, start_new_session=True)
        address = self.bus.stdout.readline().decode().strip()
        check(address, "dbus-daemon printed no address")
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=address, **(env or {}))

        cmd = [str(self.exe), *args]
        if closed_stdio:
            # The shell closes both before exec, as a launcher without a terminal does.
            cmd = ["sh", "-c", 'exec "$0" "$@" >&- 2>&-', *cmd]
            self.proc = subprocess.Popen(cmd, cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                         start_new_session=True)
            return
        with open(self.out_file, "wb") as out, open(self.err_file, "wb") as err:
            self.proc = subprocess.Popen(cmd, cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, start_new_session=True)

    def stop(self):
        """Kills whatever is still running of the program, its bus and the sandbox; safe after any failure."""
        if self.sandbox:
            self.sandbox.stop()
        for p in (self.proc, self.bus):
            if p is None:
                continue
            try:
                os.killpg(p.pid, 9)  # WebKit's helpers, or what the bus activated, go too
            except ProcessLookupError:
                pass
            p.wait()

    # -- what the process printed

    def stdout_lines(self):
        return self.out_file.read_text("utf-8", "replace").splitlines() if self.out_file.exists() else []

    def stderr_lines(self):
        return self.err_file.read_text("utf-8", "replace").splitlines() if self.err_file.exists() else []

    def banner(self):
        return f"  本地服务 http://127.0.0.1:{self.port}/login"

    # -- the window

    def wait_window(self):
        def probe():
            if self.proc.poll() is not None:
                raise Failure(f"the program exited with status {self.proc.returncode} before its window appeared")
            for win, name in toplevels():
                if name == TITLE and window_info(win).get("Map State") == "IsViewable":
                    return win
            return None

        try:
            self.window = poll(f'a mapped top-level window titled "{TITLE}"', WINDOW_TIMEOUT, probe, 0.2)
        except Failure as e:
            names = [name for _, name in toplevels() if name]
            raise Failure(f"{e}; top-level windows: {names}") from None
        return self.window

    def wait_requests(self, lines_of, paths):
        """Waits until the request log read by lines_of() holds a GET line for each of paths."""
        wanted = {f"  GET {p}" for p in paths}

        def probe():
            if wanted <= set(lines_of()):
                return True
            if self.proc.poll() is not None:
                raise Failure(f"the program exited with status {self.proc.returncode} while the page loaded")
            return False

        poll(f"requests for {', '.join(paths)}", PAGE_TIMEOUT, probe)

    def close(self):
        with xclient.Display() as dpy:
            dpy.request_close(self.window)
        try:
            rc = self.proc.wait(EXIT_TIMEOUT * SLOWDOWN)
        except subprocess.TimeoutExpired:
            raise Failure(f"still running {EXIT_TIMEOUT * SLOWDOWN:.0f} s after its window was asked to close") from None
        check(rc == 0, f"exited with status {rc} after its window closed")
        try:
            poll("WebKit's helper processes to end", 5, lambda: not self.live_group_members())
        except Failure as e:
            raise Failure(f"{e}: {self.live_group_members()}") from None

    def live_group_members(self):
        """Processes other than zombies left in the program's process group."""
        pgid = self.proc.pid
        live = []
        for stat in Path("/proc").glob("[0-9]*/stat"):
            try:
                text = stat.read_text()
            except OSError:
                continue
            fields = text[text.rindex(")") + 2:].split()
            if fields[0] != "Z" and int(fields[2]) == pgid:
                live.append(text[:text.rindex(")") + 1])
        return live


def screenshot(path: Path):
    run("import", "-window", "root", str(path))


def window_pixels(shot: Path, win):
    """(standard deviation, distinct colours, share of BACKGROUND) over the window's area."""
    x, y, w, h = window_rect(win)
    crop = ["convert", str(shot), "-crop", f"{w}x{h}+{x}+{y}", "+repage"]
    sd, colours = run(*crop, "-format", "%[fx:standard_deviation] %k", "info:").split()
    hist = run(*crop, "-format", "%c", "histogram:info:-")
    bg = sum(int(m.group(1)) for m in re.finditer(r"^\s*(\d+):.*" + BACKGROUND + r"\b", hist, re.M | re.I))
    return float(sd), int(colours), bg / (w * h)


# ---- the checks a case runs once its window is up


@dataclass
class Shots:
    dir: Path
    main: str  # the case's own screenshot of its window

    def path(self, name=None):
        return self.dir / (name or self.main)


def check_console(d: Desktop, shots: Shots):
    """The address on stdout, and the page's own requests in the request log on stderr."""
    d.wait_requests(d.stderr_lines, PAGE_REQUESTS)
    check(d.banner() in d.stdout_lines(), f"stdout lacks {d.banner()!r}: {d.stdout_lines()}")


SOFTWARE_GL = ("libLLVM", "_dri.so", "libgallium")  # Mesa's software OpenGL and its compiler


def web_process_maps(d: Desktop):
    """(pid, the shared objects it maps) of each of WebKit's page processes below the program."""
    found, todo = [], [d.proc.pid]
    while todo:
        pid = todo.pop()
        try:
            for task in Path(f"/proc/{pid}/task").iterdir():
                todo += [int(c) for c in (task / "children").read_text().split()]
            if Path(f"/proc/{pid}/comm").read_text().startswith("WebKitWebProces"):
                maps = Path(f"/proc/{pid}/maps").read_text()
                found.append((pid, {line.split()[-1] for line in maps.splitlines() if ".so" in line}))
        except OSError:
            continue
    return found


def has_render_node():
    return any(p.name.startswith("renderD") and os.access(p, os.R_OK | os.W_OK)
               for p in (Path("/dev/dri").iterdir() if Path("/dev/dri").is_dir() else []))


def software_gl_in_pages(d: Desktop):
    """What of software OpenGL the page's processes use: the threads of
    Mesa's software renderer (llvmpipe), and their share of memory (Pss, kB)."""
    pages = poll("WebKit's page process", 10, lambda: web_process_maps(d))
    threads, pss = [], 0
    for pid, _ in pages:
        for task in Path(f"/proc/{pid}/task").iterdir():
            try:
                name = (task / "comm").read_text().strip()
            except OSError:
                continue
            if name.startswith("llvmpipe"):
                threads.append(name)
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                pss += int(line.split()[1])
    return threads, pss


def check_drawing_by_machine(d: Desktop, shots: Shots):
    """Without a graphics device the page is drawn without hardware
    acceleration: no software OpenGL in its process, and the console says so."""
    if has_render_node():
        check(any("窗口绘制：按 WebKit 的默认" in line for line in d.stdout_lines()), f"{d.stdout_lines()}")
        print("this machine has a render node: the web view keeps its default")
        return
    check("  窗口绘制：不用硬件加速（没有可用的图形设备）" in d.stdout_lines(), f"stdout: {d.stdout_lines()}")
    wait_painted(d, shots.path("window-no-gpu.png"), "the page drawn without hardware acceleration")
    threads, pss = software_gl_in_pages(d)
    print(f"page process: {len(threads)} software-renderer threads, Pss {pss / 1024:.0f} MB")
    check(not threads, f"the page draws with software OpenGL: threads {threads}")


def check_drawing_on(d: Desktop, shots: Shots):
    """OVRIN_HARDWARE_ACCELERATION=on keeps the web view's default, which
    on a machine without a graphics device draws with software OpenGL."""
    check(any("OVRIN_HARDWARE_ACCELERATION=on" in line for line in d.stdout_lines()), f"{d.stdout_lines()}")
    wait_painted(d, shots.path("window-gl.png"), "the page drawn with the default")
    if not has_render_node():
        threads, pss = software_gl_in_pages(d)
        print(f"page process: {len(threads)} software-renderer threads, Pss {pss / 1024:.0f} MB")
        check(threads, "the default drew without software OpenGL: the check without it proves nothing here")


def check_data_below_root(d: Desktop, shots: Shots):
    for sub in ("uploads", "outputs", "webview"):
        check((d.root / "data" / sub).is_dir(), f"no data/{sub} below the installation root")
    check(not (d.cwd / "data").exists(), "data/ was created in the working directory, not below the root")


def wait_painted(d: Desktop, shot: Path, what: str, unlike: Path | None = None, min_change: float = 0.02):
    """Screenshots until the window shows a page: more than a flat fill, on the
    dark background, and (given `unlike`) another picture than that one, with
    at least `min_change` of the window's pixels changed."""
    last = {}

    def probe():
        screenshot(shot)
        sd, colours, bg = last["v"] = window_pixels(shot, d.window)
        last["diff"] = changed_share(d.window, unlike, shot) if unlike else 1.0
        return sd > 0.02 and colours > 50 and bg > 0.3 and last["diff"] > min_change

    try:
        poll(what, RENDER_TIMEOUT, probe, 0.5)
    except Failure as e:
        sd, colours, bg = last.get("v", (0, 0, 0))
        raise Failure(f"{e}: standard deviation {sd:.4f}, {colours} colours, {bg:.0%} {BACKGROUND}, "
                      f"{last.get('diff', 0):.1%} of the window changed, in {shot}") from None
    print(f"screenshot {shot}")


def changed_share(win, before: Path, after: Path):
    """Share of the window's pixels that differ between two screenshots."""
    x, y, w, h = window_rect(win)
    crop = f"{w}x{h}+{x}+{y}"
    # compare prints the count on stderr and exits 1 when the pictures differ.
    out = subprocess.run(["compare", "-metric", "AE", "-fuzz", "4%", f"{before}[{crop}]", f"{after}[{crop}]",
                          "null:"], capture_output=True)
    if out.returncode > 1:
        raise Failure(f"compare failed: {out.stderr.decode('utf-8', 'replace')}")
    return float(out.stderr.split()[0]) / (w * h)


def check_rendered(d: Desktop, shots: Shots):
    """The login page is painted: more than a flat fill, on the dark background."""
    wait_painted(d, shots.path(), "the login page to be painted")


def check_scripted_login(d: Desktop, shots: Shots):
    """A user types the account into the login page and presses Enter; the
    account service hears the log-in and the window goes on to the workbench."""
    d.wait_requests(d.stderr_lines, ("/api/tvl/session",))  # the page has looked for a remembered login
    login_shot = shots.path("window-login.png")
    wait_painted(d, login_shot, "the login page to be painted")
    _, _, w, h = window_rect(d.window)
    with xclient.Display() as dpy:
        # The e-mail field has the focus as the page opens; Tab leads to the password.
        dpy.focus(d.window, w - 40, h - 40)
        dpy.type_text(DEMO_EMAIL)
        dpy.press_keys("Tab")
        dpy.type_text(DEMO_PASSWORD)
        dpy.press_keys("Return")

    def workbench_requested():
        lines = d.stderr_lines()
        if "  POST /api/tvl/login" not in lines:
            return False
        return "  GET /" in lines[lines.index("  POST /api/tvl/login"):]

    try:
        poll("the log-in and then the workbench page in the request log", PAGE_TIMEOUT, workbench_requested)
    except Failure as e:
        raise Failure(f"{e} (the e-mail field should have the focus when the login page opens): "
                      f"{d.stderr_lines()}") from None
    logins = [line for line in d.sandbox.lines() if "POST /api/auth/login" in line]
    check(logins and all(line.endswith(" 200") for line in logins),
          f"the account service did not take the log-in: {d.sandbox.lines()}")
    # The workbench differs from the login page over most of the window; the
    # login page with its fields typed in differs from its shot in a few lines.
    wait_painted(d, shots.path(), "the workbench to be painted", unlike=login_shot, min_change=0.25)
    # The workbench kept the session: nothing sent the window back to the login page.
    lines = d.stderr_lines()
    after = lines[lines.index("  POST /api/tvl/login"):]
    check("  GET /login" not in after[after.index("  GET /"):], f"the workbench went back to the login page: {lines}")


def check_geometry(d: Desktop, shots: Shots):
    size = window_rect(d.window)[2:]
    check(size == SIZE, f"window is {size[0]}x{size[1]}, expected {SIZE[0]}x{SIZE[1]}")
    hints = run("xprop", "-id", hex(d.window), "WM_NORMAL_HINTS")
    want = f"program specified minimum size: {MIN_SIZE[0]} by {MIN_SIZE[1]}"
    check(want in hints, f"WM_NORMAL_HINTS lacks {want!r}:\n{hints}")


def check_log_file(d: Desktop, shots: Shots):
    """Without stdout and stderr the console lines go to data/desktop.log."""
    log = d.root / "data" / "desktop.log"

    def lines():
        return log.read_text("utf-8", "replace").splitlines() if log.exists() else []

    d.wait_requests(lines, PAGE_REQUESTS)
    check(d.banner() in lines(), f"data/desktop.log lacks {d.banner()!r}: {lines()}")
    for fd in (1, 2):
        target = os.readlink(f"/proc/{d.proc.pid}/fd/{fd}")
        check(target == str(log), f"fd {fd} of the program is {target}, not {log}")
    # The web view's helper processes inherit the same streams.
    children = Path(f"/proc/{d.proc.pid}/task/{d.proc.pid}/children").read_text().split()
    check(children, "the web view started no helper process")
    for child in children:
        target = os.readlink(f"/proc/{child}/fd/1")
        check(target == str(log), f"stdout of helper {child} is {target}, not {log}")


def choose_last_menu_item(d: Desktop):
    """Right-clicks the page's empty left side and picks the menu's last item.

    WebKit's page menu ends with Reload, and with Inspect Element when developer
    tools are on."""
    before = len(toplevels())
    with xclient.Display() as dpy:
        dpy.click(d.window, 200, 200, button=3)
        poll("the page's context menu", 10, lambda: len(toplevels()) > before)
        dpy.press_keys("Up")
        dpy.press_keys("Return")


def inspector_share(d: Desktop, shot: Path):
    """Share of light pixels in the window's bottom quarter, where the docked inspector sits."""
    screenshot(shot)
    x, y, w, h = window_rect(d.window)
    band = h // 4
    out = run("convert", str(shot), "-crop", f"{w}x{band}+{x}+{y + h - band}", "+repage",
              "-colorspace", "Gray", "-threshold", "80%", "-format", "%[fx:mean]", "info:")
    return float(out)


def check_no_inspector(d: Desktop, shots: Shots):
    """Developer tools stay off without --debug: the menu's last item is Reload."""
    before = d.stderr_lines().count("  GET /login")
    choose_last_menu_item(d)
    shot = shots.path("window-menu.png")

    def reloaded_or_inspected():
        if inspector_share(d, shot) > 0.5:
            raise Failure(f"the menu's last item opened the inspector without --debug: {shot}")
        return d.stderr_lines().count("  GET /login") > before

    poll("the page to reload from its menu", 10, reloaded_or_inspected, 0.5)
    check(inspector_share(d, shot) < 0.05, f"the inspector opened without --debug: {shot}")


def check_inspector(d: Desktop, shots: Shots):
    """With --debug the menu's last item, Inspect Element, docks the inspector in the window."""
    choose_last_menu_item(d)
    shot = shots.path("window-inspector.png")
    poll("the inspector to show", 40, lambda: inspector_share(d, shot) > 0.5, 0.5)


@dataclass
class Case:
    args: list = field(default_factory=list)
    closed_stdio: bool = False
    sandbox: bool = False  # an account service with the demo account, else a port that refuses
    checks: list[Callable] = field(default_factory=list)
    shot_name: str = ""
    env: dict = field(default_factory=dict)


CASES = {
    # The page is served, loaded and painted; data/ lands below the root.
    "login": Case(checks=[check_console, check_data_below_root, check_rendered, check_no_inspector],
                  shot_name="window.png"),
    # The window's first size and the minimum it asks the window manager for.
    "geometry": Case(checks=[check_geometry]),
    # Started by a launcher without a terminal: the console lines go to the log file.
    "closed_stdio": Case(closed_stdio=True, checks=[check_log_file, check_data_below_root]),
    # A log-in typed into the window against the account service's stand-in.
    "workbench": Case(sandbox=True, checks=[check_console, check_scripted_login], shot_name="window-workbench.png"),
    # --debug: same page, and the developer tools can be opened.
    "debug": Case(args=["--debug"], checks=[check_console, check_rendered, check_inspector],
                  shot_name="window-debug.png"),
    # How the page is drawn: by what the machine has, or as the setting says.
    "drawing": Case(checks=[check_console, check_drawing_by_machine], shot_name="window-drawing.png"),
    "drawing_on": Case(env={"OVRIN_HARDWARE_ACCELERATION": "on"}, checks=[check_console, check_drawing_on],
                       shot_name="window-drawing-on.png"),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("executable", type=Path)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--shots", type=Path, default=Path.cwd())
    opts = parser.parse_args()
    case = CASES[opts.case]
    global SLOWDOWN
    SLOWDOWN = slowdown_of(sanitizer_of(opts.executable.resolve().parent), os.environ.get("OVRIN_TEST_SLOWDOWN"),
                           os.getloadavg()[0], os.cpu_count() or 1)
    check(os.environ.get("DISPLAY"), "no DISPLAY: run under xvfb-run")
    check(run("fc-list", ":lang=zh", "family").strip(), "no font covers Chinese: install fonts-noto-cjk")
    opts.shots.mkdir(parents=True, exist_ok=True)

    started = time.monotonic()
    tmp = Path(tempfile.mkdtemp(prefix=f"desktop-{opts.case}-"))
    d = None
    try:
        d = Desktop(opts.executable.resolve(), tmp)
        if case.sandbox:
            d.use_sandbox(opts.executable.resolve().parent / "tavrel-sandbox")
        d.start(case.args, case.closed_stdio, case.env)
        d.wait_window()
        shots = Shots(opts.shots, case.shot_name or f"window-{opts.case}.png")
        for c in case.checks:
            c(d, shots)
        d.close()
    except Exception as e:
        reason = str(e) if isinstance(e, Failure) else traceback.format_exc()
        print(f"FAIL {opts.case}: {reason}", file=sys.stderr)
        for name in ("stdout.txt", "stderr.txt", "root/data/desktop.log", "sandbox.txt"):
            if (tmp / name).exists():
                print(f"--- {name}\n{(tmp / name).read_text('utf-8', 'replace')}", file=sys.stderr)
        print(f"left for inspection: {tmp}", file=sys.stderr)
        return 1
    finally:
        if d:
            d.stop()
    shutil.rmtree(tmp, ignore_errors=True)
    print(f"ok {opts.case} in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
