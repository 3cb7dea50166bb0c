"""Finding and answering the shell's dialogs on an X display with xdotool.

Shared by the desktop tests: every wait is for a condition, bounded by a
generous deadline so that it holds on a loaded machine. Answering a dialog
needs a window manager (openbox) for the focus and for closing it.
"""
import subprocess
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
