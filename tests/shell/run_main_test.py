#!/usr/bin/env python3
"""Two `make run`s of one build (scripts/run-main on a build folder of the
test's own whose bin/lumareth is the shell): without a display the second
finds the first and starts nothing, and ending the first leaves none of its
processes; with a display the second start is handed to the running shell.

usage: run_main_test.py headless|display RUN_MAIN LUMARETH
"""
import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from checks import check, finish, wait_until

SCENARIO, RUN_MAIN, LUMARETH = sys.argv[1:4]
WORK = tempfile.mkdtemp(prefix="lumareth-run-main-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)
BUILD = os.path.join(WORK, "build")
DATA = os.path.join(WORK, "data")
os.makedirs(os.path.join(BUILD, "bin"))
os.symlink(LUMARETH, os.path.join(BUILD, "bin", "lumareth"))


def environment(display):
    # The data folder marks every process of these runs: they all inherit it.
    env = dict(os.environ, XDG_DATA_HOME=DATA)
    if not display:
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
    return env


def processes():
    """The processes of these runs: (pid, program)."""
    found = []
    marker = f"XDG_DATA_HOME={DATA}".encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            found.append((int(pid), os.path.basename(os.readlink(f"/proc/{pid}/exe"))))
        except OSError:
            pass
    return found


def shells():
    return [pid for pid, program in processes() if program == "lumareth"]


def shell_started():
    """Whether a shell has started the stand-in service: it has then set up
    its handling of termination requests."""
    def service(pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return b"fake-service" in f.read()
        except OSError:
            return False
    return shells() and any(service(pid) for pid, _ in processes())


def make_run(display):
    return subprocess.Popen([RUN_MAIN, BUILD], env=environment(display), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)


def end(run):
    """Ends a run as a termination request does; its output."""
    run.send_signal(signal.SIGTERM)
    out = run.communicate(timeout=60)[0]
    return out


def second_run(display):
    """A second `make run` beside the first: its exit status and output, or
    none when it did not end by itself."""
    run = make_run(display)
    try:
        out = run.communicate(timeout=30)[0]
        return run.returncode, out
    except subprocess.TimeoutExpired:
        end(run)
        return None


def on_bus():
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:dev.tessavar.lumareth.SingleInstance"], capture_output=True, text=True)
    return "boolean true" in r.stdout


def check_second_run(display, says):
    """A second run beside the first: it ends by itself with status 0, says `says`, and
    leaves one shell on the data."""
    second = second_run(display=display)
    check(second is not None, f"a second run {'with' if display else 'without'} a display ends by itself")
    if second:
        status, out = second
        check(status == 0 and says in out, f"and says \"{says}\" ({status}: {out.strip()})")
    check(len(shells()) == 1, f"one shell runs on the data ({shells()})")


def scenario_headless():
    first = make_run(display=False)
    try:
        wait_until(shell_started, what="the first run's shell")
        check_second_run(display=False, says="a shell already runs on this build's data")
    finally:
        out = end(first)
    check(first.returncode == 0, f"the first run ends on a termination request ({first.returncode}: {out[-300:]})")
    try:
        wait_until(lambda: not processes(), timeout=30, what="the first run's processes to end")
        check(True, "ending the first run leaves none of its processes")
    except AssertionError:
        check(False, f"ending the first run leaves none of its processes ({processes()})")
    check(not [n for n in os.listdir(os.path.join(BUILD, "run")) if n.endswith(".pid")],
          f"no pid file stays ({os.listdir(os.path.join(BUILD, 'run'))})")

    third = make_run(display=False)
    try:
        wait_until(shell_started, what="a shell once the first run has ended")
        check(True, "a run after the first has ended starts a shell")
    finally:
        end(third)


def scenario_display():
    first = make_run(display=True)
    try:
        wait_until(lambda: shell_started() and on_bus(), what="the first run's shell on the session bus")
        check_second_run(display=True, says="the running Lumareth took over")
    finally:
        end(first)


globals()["scenario_" + SCENARIO]()
finish()
