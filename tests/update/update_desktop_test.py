#!/usr/bin/env python3
"""An AppImage installation updates itself through the service's page: the
check finds the fake site's newer release, update_install downloads and
verifies it, renames it over the running AppImage and restarts into it.

usage: update_desktop_test.py UPDATE_TEST_SHELL RESTART_PROBE FIXTURES
Run inside Xvfb and a private D-Bus session.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

TEST_SHELL, PROBE, FIXTURES = sys.argv[1:4]
FAKE_ROOT = os.environ["FAKE_SERVICE_ROOT"]
NODE = os.environ.get("NODE", "node")
MARK = os.environ["MARK_PACKAGE_KIND"]
SITE = os.environ["UPDATE_SITE"]
WORK = tempfile.mkdtemp(prefix="lumareth-update-")
DEADLINE = 180
failures = []

# The driver runs after each load of the main window, in whatever document the
# window holds by then: the start page, a document in passing while the window
# goes over to the service, or the loaded service page. Only the loaded service
# page, with its command bridge, makes the calls, and only once.
DRIVER = """
const call = (name, args) => window.__lumareth_ipc__.invoke(name, args)
  .then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
if (location.protocol === 'lumareth:') return { page: 'start' };
if (location.protocol !== 'http:' || document.readyState !== 'complete' || !window.__lumareth_ipc__)
  return { page: 'passing', href: location.href, state: document.readyState };
if (window.__driven) return { page: 'driven' };
window.__driven = true;
const first = await call('update_status');
const checked = await call('update_check');
const install = await call('update_install');
const again = await call('update_install');
return { first, checked, install, again };
"""


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def as_appimage(source, target):
    """A copy of an ELF program with the AppImage type-2 mark at offset 8."""
    shutil.copyfile(source, target)
    with open(target, "r+b") as f:
        f.seek(8)
        f.write(b"AI\x02")
    os.chmod(target, 0o755)


def start_site(site_dir):
    site = subprocess.Popen([NODE, SITE, "--dir", site_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = site.stdout.readline()
    if not line.startswith("PORT "):
        raise SystemExit(f"the update site said {line!r}")
    return site, int(line.split()[1])


def step_of(line):
    """What a "step N {...}" line of the driver reports; {} for any other line."""
    if not line.startswith("step "):
        return {}
    value = json.loads(line[5:].partition(" ")[2])
    return value if isinstance(value, dict) else {}


def run_until_restart(image, env, site):
    """Runs the AppImage until it and what it restarts into have ended, and
    gives their output lines and standard error. The site holds the package
    until the page's answers are printed: the installation cannot restart the
    program (and drop the driver's answer with it) before they are."""
    shell = subprocess.Popen([image], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             errors="replace")
    deadline = threading.Timer(DEADLINE, shell.kill)
    deadline.start()
    errors = []
    drain = threading.Thread(target=lambda: errors.append(shell.stderr.read()))
    drain.start()
    lines = []
    try:
        for line in shell.stdout:
            lines.append(line.rstrip("\n"))
            if "install" in step_of(line):
                site.stdin.write("release\n")
                site.stdin.flush()
        shell.wait()
    finally:
        deadline.cancel()
        drain.join()
    return lines, "".join(errors)


def main():
    site_dir = os.path.join(WORK, "site")
    shutil.copytree(FIXTURES, site_dir)
    app_dir = os.path.join(WORK, "app")
    os.makedirs(app_dir)
    image = os.path.join(app_dir, "Lumareth.AppImage")
    as_appimage(TEST_SHELL, image)
    subprocess.run([MARK, image, "appimage"], check=True)
    package = os.path.join(site_dir, "new.AppImage")
    as_appimage(PROBE, package)
    subprocess.run(["minisign", "-S", "-s", os.path.join(site_dir, "right.key"), "-m", package,
                    "-x", package + ".right.minisig", "-t", "version:0.7.0 file:new.AppImage"],
                   check=True, stdout=subprocess.DEVNULL)
    site, port = start_site(site_dir)
    driver = os.path.join(WORK, "driver.js")
    with open(driver, "w") as f:
        f.write(DRIVER)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(WORK, "data"), FAKE_SERVICE_MODE="ready",
               LUMARETH_DEV_ROOT=FAKE_ROOT, LUMARETH_NODE=NODE, LUMARETH_TEST_OFFLINE_HOST="1",
               LUMARETH_TEST_DRIVER=driver, APPIMAGE=image,
               LUMARETH_TEST_UPDATE_FEED=f"https://127.0.0.1:{port}/feed/newer/latest.json"
                                         "?pkg=new.AppImage&sig=right&delivery=held")
    try:
        lines, errors = run_until_restart(image, env, site)
    finally:
        site.stdin.close()
        site.wait()
    steps = [step_of(line) for line in lines if line.startswith("step ")]
    page = next((s for s in steps if "first" in s), {})
    first = page.get("first", {}).get("ok", {})
    # The automatic check 5 s after the start may have run already on a slow machine.
    check(first.get("installable") is True and first.get("why", 0) is None
          and first.get("state") in ("idle", "checking", "available"),
          f"a marked AppImage can update itself (got {page.get('first')})")
    checked = page.get("checked", {}).get("ok", {})
    check(checked.get("state") == "available" and checked.get("version") == "0.7.0"
          and checked.get("date") == "2026-12-01T09:30:00Z", f"the check finds 0.7.0 (got {page.get('checked')})")
    check(page.get("install") == {"ok": {"started": True}}, f"update_install starts (got {page.get('install')})")
    # The command only reads the flag that the installation sets: a second
    # call right away is refused or starts a task that ends without effect.
    check(page.get("again") in ({"err": "The update is being installed."}, {"ok": {"started": True}}),
          f"a second update_install is refused or has no effect (got {page.get('again')})")
    restarted = f"restarted into {image} (APPIMAGE={image})"
    check(lines.count(restarted) == 1, "the program restarted once, into the new AppImage file")
    check("exit 0" in lines and restarted in lines and lines.index("exit 0") < lines.index(restarted),
          "the exit path ran before the restart")
    with open(image, "rb") as a, open(package, "rb") as b:
        check(a.read() == b.read(), "the AppImage file holds the new image")
    check(os.stat(image).st_mode & 0o777 == 0o755, "the new image keeps the old one's mode")
    check(not [n for n in os.listdir(app_dir) if n.startswith(".lumareth-update-")], "no staging folder is left")
    if failures:
        print("\n".join(lines), errors)


try:
    main()
finally:
    shutil.rmtree(WORK, ignore_errors=True)
sys.exit(1 if failures else 0)
