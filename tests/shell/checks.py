"""How the desktop tests count their verdicts: each check prints its line and a
failed one is remembered, so that one run reports every failure; waits are for
a condition, bounded, and say what they waited for when it did not come."""
import sys
import time

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def wait_until(predicate, timeout=60, what="a condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def finish():
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
