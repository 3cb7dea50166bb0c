#!/usr/bin/env python3
"""Team windows and windows.json on a real desktop: the shell under Xvfb (with
openbox where windows are moved and closed), driven through the pages of the
fake team service.

usage: windows_test.py SCENARIO LUMARETH
"""
import atexit
import ctypes
import json
import os
import shutil
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from checks import check, finish, wait_until
from desktop_prompts import nudge_window_manager, start_openbox, start_window_manager
from x_events import DeliveredEvents

SCENARIO, LUMARETH = sys.argv[1:3]
SERVICE_ROOT = os.environ["TEAM_SERVICE_ROOT"]
NODE = os.environ.get("NODE", "node")
WORK = tempfile.mkdtemp(prefix="lumareth-windows-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)
STORE = os.path.join(WORK, "data", "dev.tessavar.lumareth", "windows.json")


def unused_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The shell starts its remote-screens host (switched off); should anything switch
# it on, it reaches for a relay on the loopback where nothing listens.
NO_RELAY = f"http://127.0.0.1:{unused_loopback_port()}"


class Shell:
    """One run of the lumareth program with the fake team service."""

    def __init__(self, **env):
        self.port_file = os.path.join(WORK, f"port-{random.getrandbits(32)}")
        e = dict(os.environ, XDG_DATA_HOME=os.path.join(WORK, "data"), LUMARETH_DEV_ROOT=SERVICE_ROOT,
                 LUMARETH_NODE=NODE, FAKE_SERVICE_PORT_FILE=self.port_file, LUMARETH_RELAY=NO_RELAY)
        e.update(env)
        self.env = e
        self.log = open(os.path.join(WORK, "shell.log"), "a")
        self.proc = subprocess.Popen([LUMARETH], env=e, stdout=self.log, stderr=subprocess.STDOUT)
        self.port = int(wait_until(lambda: os.path.exists(self.port_file) and open(self.port_file).read(),
                                   what="the service's port"))
        self.base = f"http://127.0.0.1:{self.port}"

    def pages(self):
        with urllib.request.urlopen(self.base + "/control/pages", timeout=10) as r:
            return json.load(r)

    def page_of(self, label):
        return wait_until(lambda: [p for p in self.pages() if p["label"] == label], what=f"the page of {label}")

    def call(self, label, name, args=None):
        request = urllib.request.Request(self.base + "/control/call", method="POST",
                                         data=json.dumps({"label": label, "name": name, "args": args}).encode())
        with urllib.request.urlopen(request, timeout=40) as r:
            return json.load(r)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=20)

    def stop(self):
        """Ends the shell with SIGTERM, through its exit path; its exit status."""
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=60)


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout


def window_id(title_regex):
    return wait_until(lambda: (xdo("search", "--onlyvisible", "--name", title_regex).split() or [None])[0],
                      what=f"a window named {title_regex}")


def geometry(wid):
    out = xdo("getwindowgeometry", wid)
    pos = out.split("Position:")[1].split("(")[0].strip().split(",")
    size = out.split("Geometry:")[1].strip().split("x")
    return tuple(int(v) for v in pos + size)


def ask_window_manager(request, done, what, again=True, timeout=60):
    """Sends a request to the window manager and waits until done() says it
    was carried out. Openbox may sleep with a request taken in and unhandled
    until another event comes: each second it is nudged, and the request
    sent again unless `again` is false (a key press is not repeated)."""
    request()
    asked = [time.time()]

    def carried_out():
        if done():
            return True
        if time.time() - asked[0] >= 1:
            nudge_window_manager()
            if again:
                request()
            asked[0] = time.time()
        return False
    wait_until(carried_out, timeout=timeout, what=what)


def resize(wid, w, h):
    ask_window_manager(lambda: xdo("windowsize", wid, str(w), str(h)), lambda: geometry(wid)[2:] == (w, h),
                       f"the window at {w} x {h} (it is {geometry(wid)})")


# How long a key press may take to become the window manager's request.
KEY_WAIT = 15


def close_with_keys(wid):
    """Closes the window as a person does: alt+F4 to the window manager. What
    the X server delivers says whether the key press became the window
    manager's close request: when it did not, the test says so and asks the
    window manager itself (_NET_CLOSE_WINDOW); a close request that reached
    the window and left it open is the shell's fault."""
    ask_window_manager(lambda: xdo("windowactivate", wid), lambda: xdo("getactivewindow").strip() == wid,
                       "the window to be active")
    visible = lambda: wid in xdo("search", "--onlyvisible", "--name", ".").split()
    events = DeliveredEvents()
    seen = []
    asked = lambda: seen.extend(events.take()) or events.close_requests(seen, wid)
    how = "alt+F4"
    try:
        try:
            ask_window_manager(lambda: xdo("key", "--clearmodifiers", "alt+F4"), lambda: not visible() or asked(),
                               "the window manager to take alt+F4", again=False, timeout=KEY_WAIT)
        except AssertionError:
            how = "_NET_CLOSE_WINDOW"
            shell_client = DeliveredEvents.client_of(wid)
            receivers = ["the shell" if c == shell_client else hex(c) for c in DeliveredEvents.key_receivers(seen)]
            print(f"note: alt+F4 did not become a close request of the window (the key presses went to "
                  f"{receivers or 'no client'}): the test asks the window manager with _NET_CLOSE_WINDOW", flush=True)
            display = Display()
            ask_window_manager(lambda: display.request_close(wid), lambda: not visible() or asked(),
                               "the window manager to ask the window to close")
        if visible():
            try:
                wait_until(lambda: not visible(), what="the window to close")
            except AssertionError:
                raise AssertionError("the window got the window manager's close request and stayed open") from None
        # The server may hand over what it recorded after the window is gone.
        try:
            wait_until(asked, timeout=10, what="the record of the close request")
            check(True, f"the window got the window manager's close request ({how}) and closed")
        except AssertionError:
            check(False, f"the window closed ({how}) without a close request from the window manager")
    finally:
        events.stop()


def store():
    try:
        with open(STORE) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def teams(file):
    return [w["team"] for w in (file or {}).get("windows", [])]


def saved_when(shell, predicate, what):
    """Asks for saves (any save writes what the throttle held back) until the
    store satisfies the predicate."""
    def probe():
        shell.call("main", "window_shows", {"team": "home", "title": "Home"})
        file = store()
        return file if file and predicate(file) else None
    return wait_until(probe, what=what)


STARTING = "Lumareth is still starting."


def args_refusal(key, command, reason):
    return f"invalid args `{key}` for command `{command}`: {reason}"


def missing(key, command):
    return args_refusal(key, command, f"command {command} missing required key {key}")


def scenario_commands():
    """Every app command's arguments through the page bridge of the main window,
    with a remote-screens state that does not load: the host never starts, and
    the remote commands say that Lumareth is still starting."""
    remote_state = os.path.join(os.path.dirname(STORE), "remote", "remote.json")
    os.makedirs(os.path.dirname(remote_state))
    with open(remote_state, "w") as f:
        f.write("{not json")
    shell = Shell()
    try:
        shell.page_of("main")
        u64 = "an unsigned 64-bit integer"
        table = [
            ("remote_status", None, {"err": STARTING}),
            ("remote_set_enabled", {"on": True}, {"err": STARTING}),
            ("remote_set_enabled", {"on": "true"},
             {"err": args_refusal("on", "remote_set_enabled", 'invalid type: the string "true", expected a boolean')}),
            ("remote_set_enabled", {}, {"err": missing("on", "remote_set_enabled")}),
            ("remote_revoke", {"screen": "s1"}, {"err": STARTING}),
            ("remote_revoke", {"screen": 5},
             {"err": args_refusal("screen", "remote_revoke", "invalid type: the whole number 5, expected a string")}),
            ("remote_revoke", None, {"err": missing("screen", "remote_revoke")}),
            ("remote_log", None, {"err": STARTING}),
            ("remote_log", {"limit": None}, {"err": STARTING}),
            ("remote_log", {"limit": 0}, {"err": STARTING}),
            ("remote_log", {"limit": -1},
             {"err": args_refusal("limit", "remote_log", f"invalid type: the signed integer -1, expected {u64}")}),
            ("remote_log", {"limit": 2.5},
             {"err": args_refusal("limit", "remote_log", f"invalid type: the number 2.5, expected {u64}")}),
            ("remote_log", {"limit": "10"},
             {"err": args_refusal("limit", "remote_log", f'invalid type: the string "10", expected {u64}')}),
            ("remote_wait", {"seen": 3}, {"err": STARTING}),
            ("remote_wait", {"seen": 1.5},
             {"err": args_refusal("seen", "remote_wait", f"invalid type: the number 1.5, expected {u64}")}),
            ("remote_wait", {}, {"err": missing("seen", "remote_wait")}),
            ("window_open", {}, {"err": missing("team", "window_open")}),
            ("window_open", {"team": "t"}, {"err": missing("title", "window_open")}),
            ("window_open", {"team": ["t"], "title": "x"},
             {"err": args_refusal("team", "window_open", "invalid type: an array, expected a string")}),
            ("window_open", {"team": "a b", "title": "x"}, {"err": "not a team"}),
            ("window_open", {"team": "a.b", "title": "x"}, {"err": "not a team"}),
            ("window_open", {"team": "", "title": "x"}, {"err": "not a team"}),
            ("window_open", {"team": "x" * 65, "title": "x"}, {"err": "not a team"}),
            ("window_shows", {"team": "t"}, {"err": missing("title", "window_shows")}),
            ("window_shows", {"team": "t t", "title": "x"}, {"err": "not a team"}),
            ("window_shows", {"team": "x" * 65, "title": "x"}, {"err": "not a team"}),
            ("window_focus_team", {}, {"err": missing("team", "window_focus_team")}),
            ("window_focus_team", {"team": "a b"}, {"ok": False}),
            ("window_opn", {"team": "t", "title": "x"}, {"err": "Command window_opn not allowed by ACL"}),
        ]
        for name, args, expected in table:
            got = shell.call("main", name, args)
            check(got == expected, f"{name} {json.dumps(args)} answers {expected} (got {got})")
        check(store() is None or "t t" not in teams(store()), "refused calls changed nothing")
        title = xdo("search", "--onlyvisible", "--name", "^Lumareth$").split()
        check(len(title) == 1, "the refused window_shows left the main window's title alone")
    finally:
        shell.kill()


def scenario_restart():
    """Open, move, close; kill -9 the shell; a new start reopens what was open."""
    wm = start_openbox()
    shell = Shell()
    try:
        main_page = shell.page_of("main")
        check(shell.call("main", "window_open", {"team": "design-2", "title": "Design"}) == {"ok": "w2"},
              "the first team window is w2")
        w2 = shell.page_of("w2")[0]
        check(w2["href"] == f"{shell.base}/?window=w2&team=design-2", f"w2 shows the team's address ({w2['href']})")
        check(shell.call("main", "window_open", {"team": "ops", "title": " Ops\u0007 "}) == {"ok": "w3"},
              "the second is w3")
        shell.page_of("w3")
        window_id("^Lumareth · Design$")
        window_id("^Lumareth · Ops$")
        check(shell.call("w3", "window_open", {"team": "design-2", "title": "again"}) == {"ok": "w2"},
              "window_open for a shown team answers its window")
        check(len([p for p in shell.pages() if p["label"] == "w2"]) == 1, "and opens no second window")
        check(shell.call("main", "window_shows", {"team": "home", "title": "Home"}) == {"ok": None},
              "the main page reports its team")
        check(shell.call("w2", "window_open", {"team": "home", "title": "x"}) == {"ok": "main"},
              "window_open for the main page's team answers main")
        check(shell.call("w2", "window_focus_team", {"team": "design-2"}) == {"ok": False},
              "focusing the caller's own team answers false")
        check(shell.call("main", "window_focus_team", {"team": "design-2"}) == {"ok": True},
              "focusing another window's team answers true")
        # The writer writes the file a moment after the commands have answered.
        try:
            file = wait_until(lambda: (f := store()) and teams(f) == ["design-2", "ops"] and "main" in f and f,
                              what="the store to list w2 and w3")
        except AssertionError:
            file = store() or {"windows": []}
        check(teams(file) == ["design-2", "ops"] and "main" in file, f"the store lists w2 and w3 ({teams(file)})")
        check([w["title"] for w in file["windows"]] == ["Design", " Ops\u0007 "], "with the titles as given")

        d = window_id("^Lumareth · Design$")
        o = window_id("^Lumareth · Ops$")
        # Sizes and places that fit the screen, which the window manager keeps
        # new windows on.
        resize(d, 1100, 760)
        drag(d, (60, 70), steps=1)
        resize(o, 1100, 760)
        file = saved_when(shell, lambda f: f["windows"][1].get("geo", {}).get("w") == 1100.0, "the resize")
        ops = file["windows"][1]
        check((ops["geo"]["w"], ops["geo"]["h"]) == (1100.0, 760.0), f"the resize is recorded ({ops.get('geo')})")
        design = file["windows"][0].get("geo")
        check(design is not None, f"and the move of w2 ({design})")

        close_with_keys(o)
        try:
            wait_until(lambda: teams(store()) == ["design-2"], what="the closed window to leave the store")
        except AssertionError as e:
            raise AssertionError(f"{e}: it holds {teams(store())}") from None
        check(True, "a closed team window is forgotten")
        check(shell.call("main", "window_open", {"team": "ops", "title": "Ops"}) == {"ok": "w3"},
              "its label is free again")
        window_id("^Lumareth · Ops$")
        o2 = window_id("^Lumareth · Ops$")
        resize(o2, 1080, 700)
        ops_place = drag(o2, (150, 200), steps=1)
        places = {t: geometry(window_id(f"^Lumareth · {t}$")) for t in ("Design", "Ops")}
        main_place = geometry(window_id("^Lumareth · Home$"))
        # Handled in order: once w3's last move is stored, so is every earlier one.
        before = saved_when(shell, lambda f: len(f["windows"]) == 2 and entry_geo(f, 1) == ops_place,
                            "the reopened w3's place")
        shell.kill()
        check(store() == before, "kill -9 leaves the store as it was")

        shell = Shell()
        shell.page_of("w2")
        shell.page_of("w3")
        hrefs = {p["label"]: p["href"] for p in shell.pages()}
        check(hrefs.get("w2", "").endswith("?window=w2&team=design-2") and
              hrefs.get("w3", "").endswith("?window=w3&team=ops"), f"the saved windows reopen in order ({hrefs})")
        for t, place in places.items():
            wid = window_id(f"^Lumareth · {t}$")
            try:
                wait_until(lambda: geometry(wid) == place, timeout=30, what=f"{t} at {place}")
            except AssertionError:
                pass
            check(geometry(wid) == place, f"{t} reopens at its place and size {place} ({geometry(wid)})")
        check(geometry(window_id("^Lumareth$")) == main_place, "the main window opens at its saved place")
        shell.page_of("main")
        try:
            saved_when(shell, lambda f: f == before, "the store after the reopen")
            check(True, "after the reopen the store holds what it held")
        except AssertionError:
            check(False, f"after the reopen the store holds what it held ({store()} vs {before})")
    finally:
        shell.kill()
        wm.terminate()


def saved_window(team, title, geo=None):
    w = {"team": team, "title": title}
    if geo:
        w["geo"] = dict(zip("xywh", geo))
    return w


def scenario_reopen_rules():
    """The first twelve valid entries, one window per team, unusable places centred."""
    entries = [saved_window("bad id", "x"), saved_window("", "x"), saved_window("x" * 65, "x")]
    entries += [saved_window("a", "A", (40, 30, 800, 600)), saved_window("b", "B", (5000, 5000, 900, 700))]
    entries += [saved_window("a" if i % 2 else "b", "dup") for i in range(9)]
    entries += [saved_window("c", "C", (10, 10, 500, 800)), saved_window("d", "D")]
    os.makedirs(os.path.dirname(STORE), exist_ok=True)
    with open(STORE, "w") as f:
        json.dump({"windows": entries}, f)
    shell = Shell()
    try:
        for label in ("w2", "w3", "w4"):
            shell.page_of(label)
        shell.page_of("main")
        labels = sorted({p["label"] for p in shell.pages()})
        check(labels == ["main", "w2", "w3", "w4"], f"three windows reopened, d (the 13th valid) not ({labels})")
        hrefs = {p["label"]: p["href"].partition("?")[2] for p in shell.pages()}
        check([hrefs["w2"], hrefs["w3"], hrefs["w4"]] == ["window=w2&team=a", "window=w3&team=b",
                                                         "window=w4&team=c"], f"in file order ({hrefs})")
        a = geometry(window_id("^Lumareth · A$"))
        check(a == (40, 30, 1080, 700), f"a usable saved place is used, with the minimum size ({a})")
        for t in ("B", "C"):
            g = geometry(window_id(f"^Lumareth · {t}$"))
            check(g == (80, 50, 1440, 900), f"{t}'s unusable geometry opens 1440 x 900 centred ({g})")
    finally:
        shell.kill()


class SaveWatch:
    """Counts the saves of a store as the kernel reports them (each renames
    a new file over it), so that none is missed however late the test looks:
    a look at the file's inode and change time takes saves that come close
    together for one, and misses those made before it first looks. The
    kernel folds an event into an identical one still unread before it, so
    the moves away from the temporary name are watched too: they come
    between the moves to the store's name."""

    IN_MOVED_FROM, IN_MOVED_TO = 0x40, 0x80

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        mask = self.IN_MOVED_FROM | self.IN_MOVED_TO
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.path.dirname(path).encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.name = os.path.basename(path).encode()

    def saves(self):
        """How many saves came since the last look."""
        count = 0
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return count
            offset = 0
            while offset < len(data):  # struct inotify_event: wd, mask, cookie, len, name
                mask, length = struct.unpack_from("iIII", data, offset)[1::2]
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0")
                offset += 16 + length
                count += bool(mask & self.IN_MOVED_TO) and name == self.name


def scenario_reopen_kills():
    """Ten saved team windows and kill -9 across their reopen: at its first
    save, at its second, and once every window is up. At every moment the
    file lists all ten, and a start after the kills reopens them."""
    saved = [saved_window(f"team-{n}", f"Team {n}") for n in range(10)]
    expected = teams({"windows": saved})
    labels = [f"w{n}" for n in range(2, 12)]
    os.makedirs(os.path.dirname(STORE), exist_ok=True)
    with open(STORE, "w") as f:
        json.dump({"windows": saved}, f)

    def team_pages(shell):
        return {p["label"] for p in shell.pages()} & set(labels)

    def reopen_until(shell, saves=None, pages=None):
        """Reads the file at each save until `saves` saves were seen or
        `pages` team pages are up, and reports every list it saw that was
        not the whole saved one."""
        count, short, last_pages = 0, [], 0.0
        deadline = time.time() + 60
        while time.time() < deadline:
            new = watch.saves()
            if new:
                count += new
                listed = teams(store())
                if listed != expected:
                    short.append(listed)
            if saves is not None and count >= saves:
                return short
            if pages is not None and time.time() - last_pages > 0.05:
                last_pages = time.time()
                if len(team_pages(shell)) >= pages:
                    return short
            time.sleep(0.001)
        raise AssertionError(f"timed out waiting for the reopen ({count} saves, team pages {sorted(team_pages(shell))})")

    watch = SaveWatch(STORE)
    # The writer writes the newest of the saves that came while it wrote the
    # last: the reopen's saves reach the disk in a few writes.
    for what, until in (("at the reopen's first save", {"saves": 1}), ("at its second save", {"saves": 2}),
                        ("once every window is up", {"pages": len(labels)})):
        watch.saves()  # those of the run before
        shell = Shell(FAKE_SERVICE_ANNOUNCE_ONLY="1")
        try:
            short = reopen_until(shell, **until)
        finally:
            shell.kill()
        check(not short, f"every save of a reopen killed {what} listed the ten windows ({short[:3]})")
        check(teams(store()) == expected, f"a kill {what} leaves the ten windows in the file ({teams(store())})")

    shell = Shell(FAKE_SERVICE_ANNOUNCE_ONLY="1")
    try:
        wait_until(lambda: team_pages(shell) == set(labels), timeout=60, what="ten reopened windows")
        check(True, "the start after the kills reopens the ten windows")
        hrefs = {p["label"]: p["href"].partition("&team=")[2] for p in shell.pages()}
        check([hrefs.get(label) for label in labels] == expected, f"in their saved order ({hrefs})")
        wait_until(lambda: teams(store()) == expected, what="the store after the reopen")
    finally:
        shell.kill()


def scenario_scale():
    """With a scale factor of 2 the store keeps logical pixels."""
    wm = start_openbox()
    shell = Shell(GDK_SCALE="2")
    try:
        shell.page_of("main")
        check(shell.call("main", "window_open", {"team": "t", "title": "Scaled"}) == {"ok": "w2"}, "w2 opens")
        shell.page_of("w2")
        wid = window_id("^Lumareth · Scaled$")
        x, y, w, h = wait_until(lambda: geometry(wid)[2] > 0 and geometry(wid), what="the window's size")
        geo = saved_when(shell, lambda f: "geo" in f["windows"][0], "w2's geometry")["windows"][0]["geo"]
        check((geo.get("w"), geo.get("h")) == (w / 2, h / 2), f"the size is stored in logical pixels ({geo} for {w}x{h})")
        drag(wid, (100, 60), steps=1)
        file = saved_when(shell, lambda f: f["windows"][0]["geo"]["x"] == 50.0, "w2's new place")
        check(file["windows"][0]["geo"]["y"] == 30.0, f"a move to (100, 60) is stored as (50, 30) ({file})")
        mw, mh = geometry(window_id("^Lumareth · Home$"))[2:]
        check((file["main"]["w"], file["main"]["h"]) == (mw / 2, mh / 2), f"and so is the main window's ({file['main']})")
    finally:
        shell.kill()
        wm.terminate()


def scenario_scaled_placement():
    """Monitors are compared in logical pixels: with a scale factor of 2 the
    2400 x 1600 screen is 1200 x 800, so a saved place at x 1300 is off it."""
    os.makedirs(os.path.dirname(STORE), exist_ok=True)
    for x, usable in ((100, True), (1300, False)):
        with open(STORE, "w") as f:
            json.dump({"main": {"x": x, "y": 50, "w": 600, "h": 400}, "windows": []}, f)
        shell = Shell(GDK_SCALE="2")
        try:
            place = geometry(window_id("^Lumareth$"))
            if usable:
                check(place == (200, 100, 2160, 1400),
                      f"a place on the logical monitor is used, at the minimum size ({place})")
            else:
                check(place == (0, 0, 2400, 1600),
                      f"a place off the logical monitor opens 1440 x 900 centred, fitted to the screen ({place})")
        finally:
            shell.kill()


def main_geo(file):
    g = (file or {}).get("main")
    return g and (g["x"], g["y"], g["w"], g["h"])


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessage), ("pad", ctypes.c_long * 24)]


class Display:
    """Moves windows and asks the window manager to change their state
    through Xlib itself: an xdotool run takes tens of milliseconds to start,
    too long to keep moves 50 ms apart, and it cannot maximise."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XMoveWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XInternAtom.restype = ctypes.c_ulong
        self.x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                        ctypes.POINTER(XEvent)]
        self.x11.XMoveResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                               ctypes.c_uint, ctypes.c_uint]
        self.x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                             ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        self.display = self.x11.XOpenDisplay(None)

    def atom(self, name):
        return self.x11.XInternAtom(self.display, name.encode(), 0)

    def move(self, wid, x, y):
        self.x11.XMoveWindow(self.display, int(wid), x, y)
        self.x11.XFlush(self.display)

    def act_as_window_manager(self, wid, states, place):
        """With no window manager, does what one does in one step: sets the
        window's _NET_WM_STATE to `states` and moves and sizes it to `place`."""
        self.set_wm_state(wid, states)
        self.move_resize(wid, place)

    def set_wm_state(self, wid, states):
        """Sets the window's _NET_WM_STATE, as a window manager does."""
        atoms = (ctypes.c_long * max(len(states), 1))(*[self.atom("_NET_WM_STATE_" + s) for s in states])
        xa_atom, replace = 4, 0
        self.x11.XChangeProperty(self.display, int(wid), self.atom("_NET_WM_STATE"), xa_atom, 32, replace,
                                 atoms, len(states))
        self.x11.XFlush(self.display)

    def move_resize(self, wid, place):
        self.x11.XMoveResizeWindow(self.display, int(wid), *place)
        self.x11.XFlush(self.display)

    def request_close(self, wid):
        """Asks the window manager to close the window, as a pager does."""
        self.send_to_root(wid, "_NET_CLOSE_WINDOW", [0, 2, 0, 0, 0])

    def send_to_root(self, wid, message_type, data):
        """A client message about the window to the window manager."""
        substructure_notify_and_redirect = (1 << 19) | (1 << 20)
        self.send(self.x11.XDefaultRootWindow(self.display), wid, message_type, data,
                  substructure_notify_and_redirect)

    def send_to_window(self, wid, message_type, data):
        """A client message to the window's own client, as a window manager sends one."""
        self.send(int(wid), wid, message_type, data, 0)

    def send(self, to, wid, message_type, data, mask):
        event = XEvent()
        message = event.xclient
        message.type, message.display, message.window, message.format = 33, self.display, int(wid), 32
        message.message_type = self.atom(message_type)
        message.data[:] = data
        self.x11.XSendEvent(self.display, to, 0, mask, ctypes.byref(event))
        self.x11.XFlush(self.display)

    def set_state(self, wid, on, states):
        """Asks the window manager to add or remove up to two of the
        window's _NET_WM_STATE_ states (MAXIMIZED_VERT, FULLSCREEN...)."""
        first, second = ([self.atom("_NET_WM_STATE_" + s) for s in states] + [0])[:2]
        self.send_to_root(wid, "_NET_WM_STATE", [1 if on else 0, first, second, 1, 0])


def drag(wid, end, steps=10, every=0.05, before_last=None):
    """Moves the window's frame in `steps` moves `every` seconds apart, ending
    at `end` (calling `before_last` before the last move), and waits until it
    is there; the geometry the store should then hold."""
    # xdotool reports the client window, the store holds the frame: one
    # untimed move measures how far apart they are.
    start = (end[0] + 9 * steps, end[1] + 6 * steps)
    before = geometry(wid)
    ask_window_manager(lambda: xdo("windowmove", wid, *map(str, start)), lambda: geometry(wid)[:2] != before[:2],
                       f"the window moved to {start}")
    gx, gy, w, h = geometry(wid)
    offset = (gx - start[0], gy - start[1])
    quiet_store()
    display = Display()
    for i in range(steps - 1, -1, -1):
        if i == 0 and before_last:
            before_last()
        display.move(wid, end[0] + 9 * i, end[1] + 6 * i)
        if i:
            time.sleep(every)
    # Openbox may sleep with the last request taken in and unhandled until
    # another event comes: each second it is nudged and asked again.
    asked = [time.time()]

    def arrived():
        if geometry(wid)[:2] == (end[0] + offset[0], end[1] + offset[1]):
            return True
        if time.time() - asked[0] >= 1:
            nudge_window_manager()
            display.move(wid, *end)
            asked[0] = time.time()
        return False

    try:
        wait_until(arrived, what=f"the window at {end}")
    except AssertionError as e:
        raise AssertionError(f"{e}: it is at {geometry(wid)}, offset {offset}") from None
    return (float(end[0]), float(end[1]), float(w), float(h))


def comes_to(wid, place):
    """Whether the window comes to rest at `place` (the window manager may
    still be placing it, or animating it back from its minimised state)."""
    try:
        wait_until(lambda: geometry(wid) == place, timeout=30, what=f"the window at {place}")
    except AssertionError:
        pass
    return geometry(wid)


def quiet_store(for_seconds=0.6):
    """Waits until the store was last written `for_seconds` ago, so that the
    next move is saved at once."""
    wait_until(lambda: os.path.exists(STORE) and time.time() - os.stat(STORE).st_mtime > for_seconds,
               what="a quiet store")


def end_and_start_again(shell, place, seen):
    """Ends the shell with SIGTERM, through its exit path, which must leave
    `place` as the main window's in the store, and starts it again, which
    must open the window where it was `seen`; the new shell."""
    check(shell.stop() == 0, "SIGTERM ends the shell")
    check(main_geo(store()) == place, f"the exit path leaves the place in the store ({main_geo(store())} vs {place})")
    shell = Shell()
    got = comes_to(window_id("^Lumareth$"), seen)
    check(got == seen, f"the next start opens the window there ({got} vs {seen})")
    return shell


def scenario_drag_last_place():
    """Ten moves 50 ms apart: the file ends with the last place, written once
    the half second has passed; moves cut short by SIGTERM are written by the
    exit path, and the next start opens the window there."""
    wm = start_openbox()
    shell = Shell()
    try:
        wid = window_id("^Lumareth$")
        shell.page_of("main")
        # A save right before the last move: that move is held back for certain.
        other_save = lambda: shell.call("main", "window_shows", {"team": "home", "title": "Home"})
        place = drag(wid, (20, 10), before_last=other_save)
        try:
            wait_until(lambda: main_geo(store()) == place, timeout=30, what="the last place in the file")
        except AssertionError:
            pass
        check(main_geo(store()) == place, f"a drag's last place is written without another save ({store()} vs {place})")

        place = drag(wid, (60, 40), steps=5, before_last=other_save)
        seen = geometry(wid)
        shell = end_and_start_again(shell, place, seen)
    finally:
        shell.kill()
        wm.terminate()


def scenario_slow_disk():
    """Every sync of the shell waits 300 ms for a slow disk (a preloaded shim):
    the event loop waits for none of them during a drag, the file ends with
    the drag's last place, and a drag cut short by SIGTERM is in the file
    when the shell has ended."""
    wm = start_openbox()
    syncs = os.path.join(WORK, "fsync.log")
    shell = Shell(LD_PRELOAD=os.environ["SLOW_FSYNC"], SLOW_FSYNC_LOG=syncs, SLOW_FSYNC_MS="300")
    try:
        wid = window_id("^Lumareth$")
        shell.page_of("main")
        synced_before = len(synced(syncs))
        place = drag(wid, (40, 30))
        wait_until(lambda: main_geo(store()) == place, what=f"the drag's last place in the file ({store()})")
        during = synced(syncs)[synced_before:]
        on_loop = [file for pid, thread, file in during if pid == thread == shell.proc.pid]
        check(not on_loop, f"no sync on the event loop during the drag ({on_loop})")
        check(any(pid == shell.proc.pid and file.startswith(STORE) for pid, _, file in during),
              f"the drag's saves were synced ({during})")
        place = drag(wid, (90, 60), steps=3)
        check(shell.stop() == 0, "SIGTERM ends the shell")
        check(main_geo(store()) == place, f"the exit path leaves the last place in the file ({main_geo(store())})")
    finally:
        shell.kill()
        wm.terminate()


def synced(log):
    """The syncs the shim logged: (pid, thread, file)."""
    try:
        with open(log) as f:
            return [(int(pid), int(thread), file) for pid, thread, file in
                    (line.rstrip("\n").split(" ", 2) for line in f)]
    except OSError:
        return []


def scenario_first_place():
    """A new main window's first place is where the window manager put it:
    what the window reads before that (0,0) is not stored, also by a save
    made meanwhile, and SIGTERM right after the window shows leaves the place
    for the next start."""
    wm = start_openbox()
    # Held, the window manager places the window only once the shell has saved.
    wm.send_signal(signal.SIGSTOP)
    shell = Shell()
    try:
        shell.page_of("main")
        check(shell.call("main", "window_shows", {"team": "home", "title": "Home"}) == {"ok": None},
              "the main page reports its team while the window waits for its place")
        wm.send_signal(signal.SIGCONT)
        wid = window_id("^Lumareth · Home$")
        seen = geometry(wid)
        check(shell.stop() == 0, "SIGTERM ends the shell")
        first = main_geo(store())
        check(first is not None and first[:2] != (0.0, 0.0),
              f"the store holds the window manager's place ({first} for {seen})")
        shell = Shell()
        got = comes_to(window_id("^Lumareth$"), seen)
        check(got == seen, f"the next start opens the window at its first place ({got} vs {seen})")
    finally:
        wm.send_signal(signal.SIGCONT)
        shell.kill()
        wm.terminate()


def hidden(wid):
    return "_NET_WM_STATE_HIDDEN" in subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], capture_output=True,
                                                    text=True).stdout


class StoreWatch:
    """Every main geometry the store holds while it watches."""

    def __init__(self):
        self.seen = []
        self.watching = True
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while self.watching:
            geo = main_geo(store())
            if geo and geo not in self.seen[-1:]:
                self.seen.append(geo)
            time.sleep(0.005)

    def stop(self):
        self.watching = False
        self.thread.join()
        return self.seen


def scenario_minimised_second_start():
    """A second start un-minimises the main window: no geometry read while it
    was minimised or on its way back is stored, and the next start opens the
    window where it was."""
    wm = start_openbox()
    shell = Shell()
    try:
        shell.page_of("main")
        wid = window_id("^Lumareth$")
        place = drag(wid, (100, 50), steps=1)
        seen = geometry(wid)
        wait_until(lambda: main_geo(store()) == place, what="the main window's place in the store")
        # Every read is saved at once from here on, a false one too.
        quiet_store()
        watch = StoreWatch()
        ask_window_manager(lambda: xdo("windowminimize", wid), lambda: hidden(wid), "the main window minimised")
        quiet_store()
        second = subprocess.run([LUMARETH], env=shell.env, capture_output=True, timeout=60)
        check(second.returncode == 0, f"a second start exits 0 ({second.returncode})")
        wait_until(lambda: not hidden(wid), what="the main window restored")
        got = comes_to(wid, seen)
        check(got == seen, f"the window manager brings the restored window back to its place ({got})")
        quiet_store()
        stored = watch.stop()
        check(stored == [place], f"the store held only the window's place, no read while it was minimised or "
                                 f"on its way back ({stored} vs {place})")
        shell = end_and_start_again(shell, place, seen)
    finally:
        shell.kill()
        wm.terminate()


def net_wm_state(wid):
    return subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], capture_output=True, text=True).stdout


def entry_geo(file, index):
    g = file["windows"][index].get("geo")
    return g and (g["x"], g["y"], g["w"], g["h"])


def w2_geo(file):
    return entry_geo(file, 0)


def team_window_and_main(shell):
    """Opens w2 once the main page is there; the ids of w2 and the main window."""
    shell.page_of("main")
    check(shell.call("main", "window_open", {"team": "t", "title": "Other"}) == {"ok": "w2"}, "w2 opens")
    shell.page_of("w2")
    return window_id("^Lumareth · Other$"), window_id("^Lumareth$")


def scenario_maximised_place():
    maximised_under_openbox()
    maximised_step_by_step()


def maximised_under_openbox():
    """Maximised, full-screen or tiled (maximised one way), the main window's
    place is not its own: the store keeps the last normal place through each
    state and back, and through an end while maximised, and the next start
    opens the window there. Moving a team window after each change is the
    mark that the shell has handled the main window's events before it."""
    wm = start_openbox()
    shell = Shell()
    try:
        other, wid = team_window_and_main(shell)
        resize(wid, 1200, 760)
        place = drag(wid, (120, 60), steps=1)
        seen = geometry(wid)
        wait_until(lambda: main_geo(store()) == place, what="the main window's place in the store")
        display = Display()
        resize(other, 1080, 700)
        marks = iter((300 + 10 * n, 100 + 10 * n) for n in range(8))

        def handled(what):
            """Moves w2; once its new place is stored, the shell has handled
            every earlier event of the main window."""
            moved = drag(other, next(marks), steps=1)
            saved_when(shell, lambda f: w2_geo(f) == moved, f"w2's move after {what}")

        watch = StoreWatch()
        for states in (("MAXIMIZED_VERT", "MAXIMIZED_HORZ"), ("FULLSCREEN",), ("MAXIMIZED_VERT",)):
            what = " and ".join(states)
            quiet_store()
            display.set_state(wid, True, states)
            wait_until(lambda: all(f"_NET_WM_STATE_{s}" in net_wm_state(wid) for s in states) and
                       geometry(wid) != seen, what=f"the window {what}")
            handled(what)
            check(main_geo(store()) == place, f"{what}: the store keeps the normal place ({main_geo(store())})")
            quiet_store()
            display.set_state(wid, False, states)
            got = comes_to(wid, seen)
            check(got == seen, f"back from {what} the window is at its place ({got} vs {seen})")
            handled(f"the end of {what}")
            check(main_geo(store()) == place, f"back from {what} the store holds the place ({main_geo(store())})")
        stored = watch.stop()
        check(stored == [place], f"the store held no other place of the main window on the way ({stored})")

        display.set_state(wid, True, ("MAXIMIZED_VERT", "MAXIMIZED_HORZ"))
        wait_until(lambda: geometry(wid)[2] > seen[2], what="the window maximised")
        handled("the last maximise")
        # Ended while maximised: the normal place stays, and the next start opens there.
        shell = end_and_start_again(shell, place, seen)
    finally:
        shell.kill()
        wm.terminate()


# How long the shell lets a window on its way back from maximised keep the
# size it had there before it takes that size for the window's own.
SCREEN_SIZE_HOLD = 2.0


def maximised_step_by_step():
    """No window manager: the test plays one a step at a time, each step held
    until the shell has handled it. Back from maximised, the window comes to
    its old place at the screen's size first and takes its old size in a
    second step, as openbox brings it back: the first step is no place of the
    window's, and the store never holds it. A window that keeps the screen's
    size on its way back has it for its place after a while."""
    shell = Shell()
    try:
        other, wid = team_window_and_main(shell)
        display = Display()
        marks = iter((300 + 10 * (n % 20), 100 + 10 * n) for n in range(60))

        def step(states, place):
            """Sets the main window's state and place, and moves w2: once w2's
            new place is stored, the shell has handled every earlier event of
            the main window."""
            display.act_as_window_manager(wid, states, place)
            wait_until(lambda: geometry(wid) == place, what=f"the main window at {place} ({geometry(wid)})")
            mark = next(marks)
            display.move(other, *mark)
            wait_until(lambda: geometry(other)[:2] == mark, what=f"w2 at {mark}")
            moved = tuple(map(float, geometry(other)))
            saved_when(shell, lambda f: w2_geo(f) == moved, f"w2's move to {mark}")

        maximised_states = ("MAXIMIZED_VERT", "MAXIMIZED_HORZ")
        normal, maximised = (120, 60, 1200, 760), (0, 0, 1600, 1000)
        on_the_way = (*normal[:2], *maximised[2:])
        place = tuple(map(float, normal))
        step((), normal)
        saved_when(shell, lambda f: main_geo(f) == place, "the main window's place in the store")
        # The shell takes the screen's size for the window's own once the
        # window has kept it a while: only a step handled before that tells.
        for _ in range(5):
            step(maximised_states, maximised)
            check(main_geo(store()) == place, f"maximised, the store keeps the normal place ({main_geo(store())})")
            asked = time.monotonic()
            step((), on_the_way)
            in_time = time.monotonic() - asked < SCREEN_SIZE_HOLD
            got = main_geo(store())
            step((), normal)
            check(main_geo(store()) == place, f"back at its old size, the store holds the place ({main_geo(store())})")
            if got == place or in_time:
                check(got == place, f"at its old place with the screen's size on the way back, the window has no "
                                    f"place of its own ({got} vs {place})")
                break
        else:
            check(False, f"the shell handled no step on the way back within {SCREEN_SIZE_HOLD} s")

        step(maximised_states, maximised)
        kept = (40, 30, *maximised[2:])
        display.act_as_window_manager(wid, (), kept)
        try:
            wait_until(lambda: main_geo(store()) == tuple(map(float, kept)), what="the kept size as the place")
        except AssertionError:
            pass
        check(main_geo(store()) == tuple(map(float, kept)),
              f"back from maximised with the screen's size kept, that is the window's place ({main_geo(store())})")
    finally:
        shell.kill()


def scenario_state_after_configure():
    """No window manager: the test plays one that maximises the main window
    vertically in two steps, its place and size first and its state second,
    with a close request in between, all while the shell's event loop is held
    (SIGSTOP). The close request's save stores no place from between the two
    steps: the store keeps the normal place, and the next start opens the
    window there."""
    shell = Shell()
    try:
        wid = window_id("^Lumareth$")
        shell.page_of("main")
        display = Display()
        normal = (120, 60, 1200, 760)
        display.move_resize(wid, normal)
        wait_until(lambda: geometry(wid) == normal, what=f"the main window at {normal} ({geometry(wid)})")
        place = tuple(map(float, normal))
        saved_when(shell, lambda f: main_geo(f) == place, "the main window's place in the store")
        shell.proc.send_signal(signal.SIGSTOP)
        display.move_resize(wid, (120, 0, 1200, 1000))
        display.send_to_window(wid, "WM_PROTOCOLS", [display.atom("WM_DELETE_WINDOW"), 0, 0, 0, 0])
        display.set_wm_state(wid, ("MAXIMIZED_VERT",))
        shell.proc.send_signal(signal.SIGCONT)
        check(shell.proc.wait(timeout=60) == 0, "the shell ends with its only window")
        check(main_geo(store()) == place, f"the store keeps the normal place ({main_geo(store())} vs {place})")
        shell = Shell()
        got = comes_to(window_id("^Lumareth$"), normal)
        check(got == normal, f"the next start opens the window at its normal place ({got})")
    finally:
        shell.kill()


class Panel:
    """A dock along the bottom of the screen that keeps `height` pixels for
    itself (_NET_WM_STRUT_PARTIAL), as a desktop's panel does."""

    def __init__(self, screen_w, screen_h, height):
        x11 = self.x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [
            ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        x11.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = x11.XOpenDisplay(None)
        atom = lambda name: x11.XInternAtom(self.display, name.encode(), 0)
        window = x11.XCreateSimpleWindow(self.display, x11.XDefaultRootWindow(self.display), 0, screen_h - height,
                                         screen_w, height, 0, 0, 0)
        xa_atom, xa_cardinal, replace = 4, 6, 0
        dock = (ctypes.c_long * 1)(atom("_NET_WM_WINDOW_TYPE_DOCK"))
        x11.XChangeProperty(self.display, window, atom("_NET_WM_WINDOW_TYPE"), xa_atom, 32, replace, dock, 1)
        # left, right, top, bottom, then the start and end of each along its edge
        strut = (ctypes.c_long * 12)(0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, screen_w - 1)
        x11.XChangeProperty(self.display, window, atom("_NET_WM_STRUT_PARTIAL"), xa_cardinal, 32, replace, strut, 12)
        x11.XMapWindow(self.display, window)
        x11.XFlush(self.display)

    def close(self):
        self.x11.XCloseDisplay(self.display)


def work_area():
    """The first desktop's work area as the window manager sets it on the root."""
    out = subprocess.run(["xprop", "-root", "_NET_WORKAREA"], capture_output=True, text=True).stdout
    values = out.partition("=")[2].split(",")
    return tuple(int(v) for v in values[:4]) if len(values) >= 4 else None


def frame_of(wid):
    """The window's frame as the window manager announces it: x, y, w, h."""
    out = subprocess.run(["xprop", "-id", wid, "_NET_FRAME_EXTENTS"], capture_output=True, text=True).stdout
    values = out.partition("=")[2].split(",")
    if len(values) != 4:
        return None
    left, right, top, bottom = (int(v) for v in values)
    x, y, w, h = client_on_root(wid)
    return (x - left, y - top, w + left + right, h + top + bottom)


def client_on_root(wid):
    """The window's place on the root window, whatever windows the window
    manager put around it (xdotool adds their offsets in once more)."""
    out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    field = lambda name: int(out.split(name + ":")[1].split()[0])
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"))


def scenario_frame_in_work_area():
    """metacity, which does not move a window into the work area, on a
    1366 x 768 screen with a 32 px panel at the bottom: the main window of a
    first start, one saved larger than the screen, and a new team window
    open with their whole frame, title bar included, inside the work area;
    where even the minimum size does not fit, the frame's top stays in it."""
    wm = start_window_manager("metacity")
    panel = Panel(1366, 768, 32)
    shell = None
    try:
        area = wait_until(lambda: work_area() == (0, 0, 1366, 736) and work_area(), what=f"the work area ({work_area()})")

        def inside(wid, what):
            frame = wait_until(lambda: frame_of(wid), what=f"the frame of {what}")
            x, y, w, h = frame
            fits = area[0] <= x and area[1] <= y and x + w <= area[0] + area[2]
            fits = fits and (y + h <= area[1] + area[3] or (client_on_root(wid)[3] == 700 and y == area[1]))
            check(fits, f"{what}: the frame {frame} lies in the work area {area} (the content at {client_on_root(wid)})")

        shell = Shell()
        inside(window_id("^Lumareth$"), "a first start")
        shell.page_of("main")
        check(shell.call("main", "window_open", {"team": "t", "title": "Team"}) == {"ok": "w2"}, "w2 opens")
        inside(window_id("^Lumareth · Team$"), "a new team window")
        shell.kill()
        with open(STORE, "w") as f:
            json.dump({"main": {"x": 300.0, "y": 200.0, "w": 1440.0, "h": 900.0}, "windows": []}, f)
        shell = Shell()
        inside(window_id("^Lumareth$"), "a saved place larger than the screen")
    finally:
        if shell:
            shell.kill()
        panel.close()
        wm.terminate()


def on_screen(number):
    """The display of this test on the X screen of that number."""
    return dict(DISPLAY=os.environ["DISPLAY"].split(".")[0] + f".{number}")


def scenario_smaller_screens():
    """No window manager, three screens: 1920 x 1080, 1280 x 720 and 1024 x
    600 (smaller than the windows' minimum size). Saved places, and the
    default one, are fitted to the screen they open on: unchanged where they
    fit, shrunk where larger, moved in where they stick out, and with the
    top-left corner on the screen where the minimum size is larger."""
    saved = {"main": {"x": 470.0, "y": 100.0, "w": 1440.0, "h": 900.0},
             "windows": [saved_window("a", "A", (1000, 500, 1200, 800)), saved_window("b", "B", (300, 150, 1200, 650))]}
    # B is saved lower than the minimum height: it shows 700 high, and is fitted so.
    expected = {
        0: {"": (470, 100, 1440, 900), "A": (720, 280, 1200, 800), "B": (300, 150, 1200, 700)},
        1: {"": (0, 0, 1280, 720), "A": (80, 0, 1200, 720), "B": (80, 20, 1200, 700)},
        # A's point 40 right of its corner is off this screen: its default place, fitted.
        2: {"": (0, 0, 1080, 700), "A": (0, 0, 1080, 700), "B": (0, 0, 1080, 700)},
    }
    os.makedirs(os.path.dirname(STORE), exist_ok=True)
    for screen, places in expected.items():
        with open(STORE, "w") as f:
            json.dump(saved, f)
        shell = Shell(**on_screen(screen))
        try:
            for title, place in places.items():
                name = "^Lumareth" + (f" · {title}" if title else "") + "$"
                got = geometry(window_id(name))
                check(got == place, f"screen {screen}: {title or 'main'} opens at {place} ({got})")
        finally:
            shell.kill()
    os.remove(STORE)
    shell = Shell(**on_screen(1))
    try:
        got = geometry(window_id("^Lumareth$"))
        check(got == (0, 0, 1280, 720), f"a first start on the 1280 x 720 screen opens fitted to it ({got})")
    finally:
        shell.kill()

globals()["scenario_" + SCENARIO]()
finish()
