"""Finding and answering the shell's dialogs on an X display with xdotool.

Shared by the desktop tests: every wait is for a condition, bounded by a
generous deadline so that it holds on a loaded machine. Answering a dialog
needs a window manager (openbox) for the focus and for closing it;
start_openbox starts one and waits until it manages windows.
"""
import ctypes
import random
import subprocess
import tempfile
import time

DEADLINE = 90
PROMPT_TITLE = "Pair a tablet with Lumareth?"


def wait_until(predicate, timeout=DEADLINE):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def windows_named(title):
    """Ids of the visible windows whose name is exactly `title`."""
    pattern = "^" + "".join("\\" + c if not c.isalnum() and c != " " else c for c in title) + "$"
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern], capture_output=True, text=True)
    return r.stdout.split()


def wait_for_windows(title, count, timeout=DEADLINE):
    """The ids once exactly `count` visible windows have that name, else None."""
    found = []

    def enough():
        found[:] = windows_named(title)
        return len(found) == count
    return list(found) if wait_until(enough, timeout) else None


def wait_for_new_window(title, known, timeout=DEADLINE):
    """A visible window of that name that is not among `known`, else None."""
    found = []

    def appeared():
        found[:] = [w for w in windows_named(title) if w not in known]
        return bool(found)
    return found[0] if wait_until(appeared, timeout) else None


def focus(wid):
    subprocess.run(["xdotool", "windowactivate", "--sync", wid], capture_output=True)
    focused = lambda: subprocess.run(["xdotool", "getwindowfocus"], capture_output=True,
                                     text=True).stdout.strip() == wid
    return wait_until(focused)


# How each answer is given on the keyboard. The dialog opens with its default
# button ("Deny") focused; Tab moves to the other one ("Allow").
KEYS = {
    "allow": ["Tab", "space"],
    "return": ["Return"],
    "escape": ["Escape"],
    "close": ["alt+F4"],  # the window manager closes the window
}


def answer(wid, how):
    """Answers one dialog; True once it has gone."""
    if not focus(wid):
        return False
    for key in KEYS[how]:
        subprocess.run(["xdotool", "key", "--clearmodifiers", key])
    gone = lambda: wid not in subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                                             capture_output=True, text=True).stdout.split()
    return wait_until(gone)


def client_list():
    """The root's list of managed windows as xprop prints it; none before a
    window manager has set it."""
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST"], capture_output=True, text=True).stdout
    return out if "_NET_CLIENT_LIST(WINDOW)" in out else None


def nudge_window_manager():
    """Sends the window manager an event: a property change on the root."""
    subprocess.run(["xprop", "-root", "-f", "_LUMARETH_TEST_NUDGE", "32c", "-set", "_LUMARETH_TEST_NUDGE",
                    str(random.randrange(1 << 30))], check=True)


def _must(predicate, what):
    if not wait_until(predicate):
        raise AssertionError(f"timed out waiting for {what}")


def start_openbox():
    return start_window_manager("openbox")


def start_window_manager(program):
    """Starts the window manager (openbox, metacity) and waits until it
    manages new windows. It lists the windows it manages once it has taken
    over the screen, but it may take in an event while it finishes starting
    and then sleep with it unhandled until the next event comes (a window the
    shell maps then stays unmapped): a window of our own is mapped, with a
    nudge every second until the window manager has it, then taken away. One
    that ends as it starts (the X server may not have let the last one's hold
    on the screen go yet) is started again."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCreateSimpleWindow.restype = ctypes.c_ulong
    x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [
        ctypes.c_ulong] * 2
    x11.XMapWindow.argtypes = x11.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    probe = x11.XCreateSimpleWindow(display, x11.XDefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0)
    x11.XMapWindow(display, probe)
    x11.XFlush(display)
    for _ in range(3):
        said = tempfile.TemporaryFile()
        wm = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=said)
        nudged = [time.time()]

        def managed_or_ended():
            if wm.poll() is not None or hex(probe) in (client_list() or ""):
                return True
            if time.time() - nudged[0] >= 1:
                nudge_window_manager()
                nudged[0] = time.time()
            return False

        _must(managed_or_ended, "the window manager to manage a window")
        if wm.poll() is None:
            break
        said.seek(0)
        print(f"note: {program} ended as it started ({wm.returncode}): {said.read()[-300:]!r}", flush=True)
    else:
        raise AssertionError(f"{program} ended each time it started")
    x11.XDestroyWindow(display, probe)
    x11.XCloseDisplay(display)
    _must(lambda: hex(probe) not in client_list(), "the window manager to let a window go")
    return wm
