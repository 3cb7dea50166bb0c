#!/usr/bin/env python3
"""Desktop scenarios of the shell, run inside Xvfb and a private D-Bus session.

usage: desktop_test.py SCENARIO LUMARETH LUMARETH_TEST_SHELL
"""
import atexit
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from desktop_prompts import start_openbox, wait_until

SCENARIO, LUMARETH, TEST_SHELL = sys.argv[1:4]
FAKE_ROOT = os.environ["FAKE_SERVICE_ROOT"]
NODE = os.environ.get("NODE", "node")
WORK = tempfile.mkdtemp(prefix="lumareth-desktop-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)
failures = []
# Every wait is for a condition; the deadlines only bound a failure and are
# generous, so that the checks hold on a loaded machine.
DEADLINE = 90

# The driver runs after each load of the main window, in whatever document the
# window holds by then; a document it passes through on its way to a page of
# the service may have no command bridge yet, and is left out of the steps.
CALL = """
if (location.protocol !== 'lumareth:' && !window.__lumareth_ipc__) return { page: 'passing', href: location.href };
const call = (name, args) => window.__lumareth_ipc__.invoke(name, args)
  .then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
"""


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def env_for(mode="silent", dev=True, **extra):
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = os.path.join(WORK, "data")
    env["FAKE_SERVICE_MODE"] = mode
    if dev:
        env["LUMARETH_DEV_ROOT"] = FAKE_ROOT
        env["LUMARETH_NODE"] = NODE
    else:
        env.pop("LUMARETH_DEV_ROOT", None)
    env.update(extra)
    return env


def run_driver(script, env, timeout=DEADLINE):
    path = os.path.join(WORK, "driver.js")
    with open(path, "w") as f:
        f.write(CALL + script)
    env = dict(env, LUMARETH_TEST_DRIVER=path)
    try:
        p = subprocess.run([TEST_SHELL], env=env, capture_output=True, text=True, timeout=timeout,
                           errors="replace")
    except subprocess.TimeoutExpired as e:
        print("the shell did not end in time:", e.stdout, e.stderr)
        raise
    steps = {}
    for line in p.stdout.splitlines():
        if line.startswith("step "):
            n, _, body = line[5:].partition(" ")
            step = json.loads(body)
            if step.get("page") != "passing":
                steps[int(n)] = step
    return p, steps


def visible_window(timeout=DEADLINE):
    deadline = time.time() + timeout
    while time.time() < deadline:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Lumareth$"],
                           capture_output=True, text=True)
        ids = r.stdout.split()
        if ids:
            return ids[0]
        time.sleep(0.2)
    return None


def window_size(wid):
    r = subprocess.run(["xdotool", "getwindowgeometry", wid], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if "Geometry:" in line:
            return line.split(":")[1].strip()
    return None


def hidden(wid):
    r = subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], capture_output=True, text=True)
    return "_NET_WM_STATE_HIDDEN" in r.stdout


def min_size_hint(wid):
    r = subprocess.run(["xprop", "-id", wid, "WM_NORMAL_HINTS"], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        if "minimum size" in line:
            return line.split(":")[1].strip()
    return None


def scenario_start_page():
    sizes = []

    def measure():
        wid = visible_window()
        if wid:
            sizes.extend([window_size(wid), min_size_hint(wid)])
    shrink = threading.Thread(target=measure)
    shrink.start()
    p, steps = run_driver("""
const style = document.querySelector('style');
const body = getComputedStyle(document.body);
const r = { title: document.title, text: document.body.textContent, nonce: style.nonce,
  color: body.color, display: body.display,
  version: await call('plugin:app|version'), windowTitle: await call('plugin:window|title'),
  update: await call('update_status'), misspelt: await call('remote_statuz') };
if (step === 1) {
  r.reload = true;
} else {
  r.size = await call('plugin:window|inner_size');
  r.duplicate = 'main';
  r.exit = 0;
}
return r;
""", env_for())
    shrink.join()
    check(p.returncode == 0 and 1 in steps and 2 in steps, "the driver ran twice and the shell exited 0")
    if failures:
        print(p.stdout, p.stderr)
        return
    s1, s2 = steps[1], steps[2]
    check(s1["title"] == "Lumareth" and s1["windowTitle"] == {"ok": "Lumareth"}, "page and window are titled Lumareth")
    check(s1["text"] == "Starting Lumareth\u2026\n", "the start page says Starting Lumareth…")
    check(s1["color"] == "rgb(85, 85, 85)" and s1["display"] == "grid", "the nonce lets the inline style apply")
    check(s2["color"] == "rgb(85, 85, 85)", "the style applies after a reload too")
    check(s1["nonce"].isdigit() and s2["nonce"].isdigit() and s1["nonce"] != s2["nonce"],
          "each load gets its own nonce")
    check(s1["version"] == {"ok": "0.6.3"}, "plugin:app|version answers 0.6.3")
    # 1440 x 900, narrowed to the 1280 x 1024 screen.
    check(sizes[:1] == ["1280x900"], f"the main window opens at 1440 x 900 fitted to the screen ({sizes})")
    check(sizes[1:] == ["1080 by 700"], "the window asks for a minimum size of 1080 x 700")
    check(s2["size"] == {"ok": {"width": 1280, "height": 900}}, "the window reports its inner size")
    check(s1["update"] == {"err": "Command update_status not allowed by ACL"}, "update_status is refused by the ACL")
    check(s1["misspelt"] == {"err": "Command remote_statuz not allowed by ACL"}, "an unknown name is refused alike")
    check("exit 0" in p.stdout, "the run ended with the exit event")
    check("duplicate a window labelled main already exists" in p.stdout, "a second window labelled main is refused")


def scenario_second_start():
    wm = start_openbox()
    first = subprocess.Popen([LUMARETH], env=env_for(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        wid = visible_window()
        check(wid is not None, "the first start shows its main window")
        if not wid:
            return
        subprocess.run(["xdotool", "windowminimize", wid])
        check(wait_until(lambda: hidden(wid)), "the main window is minimised")
        began = time.time()
        second = subprocess.run([LUMARETH, "--some", "argument"], env=env_for(), capture_output=True, text=True,
                                timeout=DEADLINE)
        took = time.time() - began
        check(second.returncode == 0, f"a second start exits 0 (took {took:.2f} s)")
        check(second.stderr.strip() == "" or "could not start" not in second.stderr,
              "the second start starts no service")
        check(wait_until(lambda: not hidden(wid)), "the first instance's main window comes forward")
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Lumareth$"], capture_output=True,
                           text=True)
        check(len(r.stdout.split()) == 1, "there is still one main window")
        check(first.poll() is None, "the first instance keeps running")
    finally:
        first.terminate()
        first.wait(timeout=DEADLINE)
        wm.terminate()


def scenario_second_start_hidden():
    p, _ = run_driver("return { hideThenForward: true };", env_for())
    check("visible after a second start 0" in p.stdout, f"a second start does not show a hidden main window ({p.stdout})")


SERVICE_PAGE_DRIVER = "return location.protocol === 'lumareth:' ? { page: 'start' } : { page: 'service' };"


def start_shell(env, driver, name):
    """The test shell in the background; its standard output lines gather in the returned list."""
    path = os.path.join(WORK, f"driver-{name}.js")
    with open(path, "w") as f:
        f.write(CALL + driver)
    shell = subprocess.Popen([TEST_SHELL], env=dict(env, LUMARETH_TEST_DRIVER=path), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, errors="replace")
    seen = []
    reader = threading.Thread(target=lambda: seen.extend(shell.stdout), daemon=True)
    reader.start()
    return shell, seen, reader


def ended(shell):
    try:
        return shell.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        shell.kill()
        shell.wait()
        return None


def scenario_start_during_exit():
    """A start while the first instance runs its exit path becomes the next first instance."""
    marker = os.path.join(WORK, "first-stdin-closed")
    first, seen, reader = start_shell(env_for(mode="ready", FAKE_SERVICE_MARKER=marker), SERVICE_PAGE_DRIVER, "first")
    check(wait_until(lambda: any('"service"' in line for line in seen)), "the first instance shows the service")
    first.send_signal(signal.SIGTERM)
    # The marker appears when the exit path closes the service's input, right
    # before it waits for the service to end.
    check(wait_until(lambda: os.path.exists(marker)), "the first instance began its exit path")
    p, steps = run_driver("""
if (location.protocol === 'lumareth:') return { page: 'start' };
return { page: 'service', exit: 0 };
""", env_for(mode="ready"))
    check(p.returncode == 0 and any(s.get("page") == "service" for s in steps.values()),
          f"the start during the exit path ran as the first instance (status {p.returncode}: {p.stderr[-300:]})")
    check(ended(first) == 0, "the first instance ended normally")


def scenario_signals():
    for name in ("SIGTERM", "SIGINT", "SIGHUP"):
        marker = os.path.join(WORK, f"stdin-closed-{name}")
        report = os.path.join(WORK, f"service-{name}.json")
        env = env_for(mode="ready", FAKE_SERVICE_MARKER=marker, FAKE_SERVICE_REPORT=report)
        shell, seen, reader = start_shell(env, SERVICE_PAGE_DRIVER, name)
        ready = wait_until(lambda: any('"service"' in line for line in seen) and os.path.exists(report))
        check(ready, f"{name}: the service's page loaded")
        shell.send_signal(getattr(signal, name))
        code = ended(shell)
        reader.join(timeout=DEADLINE)
        check(code == 0 and "exit 0\n" in seen, f"{name} ends the shell through its exit path (status {code})")
        check(os.path.exists(marker), f"{name}: the exit path closed the service's input")
        if ready:
            pid = json.load(open(report))["pid"]
            try:
                os.kill(pid, 0)
                alive = True
            except ProcessLookupError:
                alive = False
            check(not alive, f"{name}: no orphaned service is left")


def scenario_odd_folder():
    """Installed in a folder whose name is not UTF-8, the shell says why it cannot start."""
    folder = os.fsencode(WORK) + b"/bin-\xff"
    os.mkdir(folder)
    shell = folder + b"/lumareth-test-shell"
    shutil.copy(os.fsencode(TEST_SHELL), shell)
    path = os.path.join(WORK, "driver.js")
    with open(path, "w") as f:
        f.write(CALL + """
for (let i = 0; i < 600 && !document.body.textContent.startsWith('Lumareth could not start'); i++) await sleep(100);
return { text: document.body.textContent, exit: 0 };
""")
    env = env_for(dev=False, LUMARETH_TEST_DRIVER=path)
    p = subprocess.run([shell], env=env, capture_output=True, timeout=DEADLINE)
    out = p.stdout.decode("utf-8", "replace")
    lossy = os.fsdecode(folder).encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    want = f"Lumareth could not start: could not start the Lumareth service ({lossy}/lumareth-node): No such file or directory"
    check(p.returncode == 0, f"the shell does not abort (status {p.returncode})")
    check(json.dumps(want) in out or want in out, f"the main window says why ({out[-400:]})")

    report = os.path.join(WORK, "odd-service.json")
    path2 = os.path.join(WORK, "driver2.js")
    with open(path2, "w") as f:
        f.write(CALL + "return location.protocol === 'lumareth:' ? {} : { exit: 0 };")
    p = subprocess.run([shell], env=env_for(mode="ready", FAKE_SERVICE_REPORT=report, LUMARETH_TEST_DRIVER=path2),
                       capture_output=True, timeout=DEADLINE)
    app_exe = bytes.fromhex(json.load(open(report))["appExe"])
    check(app_exe == (lossy + "/lumareth-test-shell").encode(), f"LUMARETH_APP_EXE is the path as lossy text ({app_exe!r})")


def scenario_forward_fails():
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", ("dev.tessavar.lumareth.SingleInstance", 4)), None, 0, -1, None)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    p = subprocess.run([LUMARETH], env=env_for(), capture_output=True, text=True, timeout=40)
    loop.quit()
    check(p.returncode == 101, f"a start whose hand-over fails exits 101 (got {p.returncode})")
    check("error while building Lumareth: failed to forward arguments to the running instance: " in p.stderr,
          "it says that the arguments could not be forwarded")


def scenario_start_failures():
    cases = [
        (env_for(dev=False), "could not start the Lumareth service ("
         + os.path.join(os.path.dirname(LUMARETH), "lumareth-node") + "): No such file or directory"),
        (env_for(LUMARETH_NODE="/nonexistent/node"),
         "could not start the Lumareth service (/nonexistent/node): No such file or directory"),
        (env_for(mode="crash"), "the Lumareth service stopped while starting \u2014 Error: the database is locked"),
    ]
    for env, reason in cases:
        p, steps = run_driver("""
for (let i = 0; i < 600 && !document.body.textContent.startsWith('Lumareth could not start'); i++) await sleep(100);
return { text: document.body.textContent, exit: 0 };
""", env)
        text = steps.get(1, {}).get("text")
        check(text == "Lumareth could not start: " + reason, f"the main window shows: {reason} (got {text!r})")
        check(reason in p.stderr, "the reason also goes to standard error")


def scenario_bad_text():
    """Service output that is not UTF-8: before the ready line the start fails and the service is
    stopped and reaped; after it the line is echoed with replacement characters and reading goes on."""
    bad = b"\x80A\xe2\x82"
    lossy = bad.decode("utf-8", "replace").encode()
    report = os.path.join(WORK, "badtext-service.json")
    path = os.path.join(WORK, "driver-badtext.js")
    with open(path, "w") as f:
        f.write(CALL + """
for (let i = 0; i < 600 && !document.body.textContent.startsWith('Lumareth could not start'); i++) await sleep(100);
return { text: document.body.textContent };
""")
    errors = open(os.path.join(WORK, "badtext-stderr"), "w+b")
    shell = subprocess.Popen([TEST_SHELL], env=env_for(mode="badtext", FAKE_SERVICE_REPORT=report,
                                                       LUMARETH_TEST_DRIVER=path),
                             stdout=subprocess.PIPE, stderr=errors)
    seen = []
    reader = threading.Thread(target=lambda: seen.extend(shell.stdout), daemon=True)
    reader.start()
    shown = wait_until(lambda: any(line.startswith(b"step 1 ") for line in seen))
    text = json.loads(next(line for line in seen if line.startswith(b"step 1 "))[7:]).get("text") if shown else None
    check(text == "Lumareth could not start: stream did not contain valid UTF-8",
          f"a line that is not UTF-8 before the ready line fails the start ({text!r})")
    pid = json.load(open(report))["pid"] if os.path.exists(report) else None
    # The service ignores its closed input: it is killed after the grace time, and reaped
    # (a zombie would keep its /proc entry) while the shell still runs.
    check(pid is not None and wait_until(lambda: not os.path.exists(f"/proc/{pid}")),
          "the service whose start failed is stopped and reaped")
    check(shell.poll() is None, "the shell still runs")
    shell.send_signal(signal.SIGTERM)
    ended(shell)
    reader.join(timeout=DEADLINE)
    errors.seek(0)
    err = errors.read()
    check(b"early bad " + lossy + b"\n" in err and b"early after the bad line\n" in err,
          "its standard error is echoed with replacement characters, and on past the bad line")

    late = os.path.join(WORK, "driver-late.js")
    with open(late, "w") as f:
        f.write(CALL + "return location.protocol === 'lumareth:' ? {} : { exit: 0 };")
    p = subprocess.run([TEST_SHELL], capture_output=True, timeout=DEADLINE,
                       env=env_for(mode="badtext-late", LUMARETH_TEST_DRIVER=late))
    for name, out in (("output", p.stdout), ("error", p.stderr)):
        check(b"late bad " + lossy + b"\n" in out and b"late after the bad line\n" in out,
              f"after the ready line, standard {name} is echoed with replacement characters and on past the bad line")


def scenario_after_ready():
    """What the start-up reports after the ready line, and what still happens."""
    service_driver = """
if (location.protocol === 'lumareth:') {
  for (let i = 0; i < 600 && !document.body.textContent.startsWith('Lumareth could not start'); i++) await sleep(100);
  return { text: document.body.textContent, exit: 0 };
}
return { page: 'service', status: await call('remote_status'), exit: 0 };
"""
    p, steps = run_driver(service_driver, env_for(mode="blank", LUMARETH_TEST_OFFLINE_HOST="1"))
    text = steps.get(1, {}).get("text", "")
    check(text.startswith("Lumareth could not start: bad service URL : "),
          f"a ready line without a URL is shown in the main window ({text!r})")
    check(text[len("Lumareth could not start: "):] + "\n" in p.stderr, "and goes to standard error")
    check("offline host started" not in p.stdout, "no host starts without a URL")

    p, steps = run_driver(service_driver, env_for(mode="localhost", LUMARETH_TEST_OFFLINE_HOST="1"))
    port = next((line.split(":")[-1] for line in p.stderr.splitlines() if "loopback origin: http://localhost:" in line),
                "?")
    origin = f"http://localhost:{port}"
    for line in (f"Settings \u2192 Devices: not the service's loopback origin: {origin}",
                 f"Settings \u2192 Updates: not the service's loopback origin: {origin}",
                 f"windows: not the service's loopback origin: {origin}",
                 f"paired screens: bad service address localhost:{port}: "):
        check(line in p.stderr, f"a service on localhost is reported: {line}")
    check("offline host started" not in p.stdout, "no host starts for an address off the loopback")
    check(any(s.get("page") == "service" for s in steps.values()), "the main window still moves to the service")

    remote = os.path.join(WORK, "data", "dev.tessavar.lumareth", "remote")
    os.makedirs(remote, exist_ok=True)
    with open(os.path.join(remote, "remote.json"), "w") as f:
        f.write("{ not json")
    p, steps = run_driver(service_driver, env_for(mode="ready", LUMARETH_TEST_OFFLINE_HOST="1"))
    pages = [s for s in steps.values() if s.get("page") == "service"]
    check("paired screens: relaykit's host did not start: " in p.stderr,
          f"a host that does not start is reported ({p.stderr[-300:]!r})")
    check(pages and pages[0]["status"] == {"err": "Lumareth is still starting."},
          f"the window moves to the service and the remote commands say that Lumareth is still starting ({pages})")

    shutil.rmtree(remote)
    p, steps = run_driver(service_driver, env_for(mode="ready", LUMARETH_TEST_OFFLINE_HOST="1"))
    pages = [s for s in steps.values() if s.get("page") == "service"]
    status = pages[0]["status"].get("ok", {}) if pages else {}
    check(status.get("enabled") is False and status.get("pairings") == [],
          f"a started host answers the remote commands ({pages})")


def scenario_service_pages():
    marker = os.path.join(WORK, "stdin-closed")
    began = [0.0]
    p, steps = run_driver("""
if (location.protocol === 'lumareth:') return { page: 'start' };
if (document.getElementById('foreign')) {
  const foreign = document.getElementById('foreign').dataset.port;
  const reporter = document.createElement('script');
  const frames = {};
  const got = new Promise((resolve) => addEventListener('message', (e) => {
    frames[e.data.frame] = e.data;
    if (Object.keys(frames).length === 6) resolve();
  }));
  const code = "<scr" + "ipt>window.__lumareth_ipc__.invoke('window_shows', { team: 't1', title: 'x' })" +
    ".then((v) => parent.postMessage({ frame: window.name, ok: true, value: v }, '*')," +
    " (e) => parent.postMessage({ frame: window.name, ok: false, value: String(e) }, '*'));</scr" + "ipt>";
  const add = (name, setup) => { const f = document.createElement('iframe'); f.name = name; setup(f);
    document.body.appendChild(f); };
  add('cross', (f) => { f.src = `http://127.0.0.1:${foreign}/frame`; });
  add('same', (f) => { f.src = '/frame'; });
  add('srcdoc', (f) => { f.srcdoc = code; });
  add('sandboxed', (f) => { f.sandbox = 'allow-scripts'; f.srcdoc = code; });
  add('mic', (f) => { f.allow = 'microphone'; f.src = `http://127.0.0.1:${foreign}/mic`; });
  add('reopened', (f) => { f.src = '/reopened'; });
  await Promise.race([got, sleep(30000)]);
  let mic;
  try { const s = await navigator.mediaDevices.getUserMedia({ audio: true }); mic = 'granted';
    s.getTracks().forEach((t) => t.stop()); } catch (e) { mic = e.name; }
  return { origin: location.origin, frames, mic, update: await call('update_status'),
    title: await call('plugin:window|title'), load: `http://127.0.0.1:${foreign}/` };
}
let mic;
try { await navigator.mediaDevices.getUserMedia({ audio: true }); mic = 'granted'; } catch (e) { mic = e.name; }
return { origin: location.origin, mic, update: await call('update_status'), exit: 0 };
""", env_for(mode="ready", FAKE_SERVICE_MARKER=marker, FAKE_SERVICE_OUTPUT_LINES="1", LUMARETH_TEST_MOCK_CAPTURE="1",
                LUMARETH_TEST_OFFLINE_HOST="1"))
    pages = [s for s in steps.values() if s.get("page") != "start"]
    check(p.returncode == 0 and len(pages) == 2, "the driver saw the service's page and a foreign page")
    if failures:
        print(p.stdout, p.stderr)
        return
    s2, s3 = pages
    refused = lambda name: f"Command {name} not allowed by ACL"
    frames = s2["frames"]
    first_record = {"current": "0.6.3", "installable": False, "state": "idle", "supported": True,
                    "why": "This Lumareth wasn't installed by its installer (a build folder): it doesn't update itself."}
    check(s2["update"] == {"ok": first_record} and list(s2["update"]["ok"]) == sorted(first_record),
          f"the service's page reads the first update record (got {s2['update']})")
    check(s2["title"] == {"err": refused("plugin:window|title")}, "the service's page is refused framework commands")
    check(frames.get("cross", {}).get("value") == refused("window_shows"), "a cross-origin frame is refused")
    check(frames.get("sandboxed", {}).get("value") == refused("window_shows"), "a sandboxed frame is refused")
    for name in ("same", "srcdoc"):
        check(frames.get(name, {}).get("ok") is True and frames[name].get("value") is None,
              f"a {name} frame of the service's origin passes the ACL")
    check(s2["mic"] == "granted", "the service's page may use the microphone")
    check(frames.get("mic", {}).get("value") == {"own": "NotAllowedError", "borrowed": "NotAllowedError",
                                                  "grafted": "NotAllowedError"},
          f"a cross-origin frame allowed the microphone still cannot use it ({frames.get('mic')})")
    check(frames.get("reopened", {}).get("value") == first_record,
          f"a call after document.open() is answered ({frames.get('reopened')})")
    check("a line with a NUL \0 inside" in p.stdout, "an echoed line keeps what follows a NUL byte")
    check(s3["mic"] == "NotAllowedError", f"another origin's page may not (got {s3['mic']})")
    check(s3["update"] == {"err": refused("update_status")}, "another origin's page is refused app commands")
    check("service log line before the ready line" in p.stdout and "service log line after the ready line" in p.stdout,
          "the service's output is echoed")
    check("LUMARETH_READY" not in p.stdout, "the ready line is not echoed")
    check(os.path.exists(marker), "the exit path closed the service's standard input")
    out = p.stdout
    check("offline host started for http://127.0.0.1:" in out, "the remote-screens host started once the service was ready")
    check(0 <= out.find("offline host stopped") < out.find("exit 0"), "the exit path stopped the host")


def scenario_restart():
    marker = os.path.join(WORK, "stdin-closed")
    p, _ = run_driver("""
if (location.protocol === 'lumareth:') return { page: 'start' };
return run === 1 ? { run, restart: true } : { run, exit: 0 };
""", env_for(mode="ready", FAKE_SERVICE_MARKER=marker))
    runs = [json.loads(line.split(" ", 2)[2]).get("run") for line in p.stdout.splitlines()
            if line.startswith("step ") and '"run"' in line]
    check(runs == [1, 2], f"the program ran again after the restart (runs {runs})")
    check(p.returncode == 0 and p.stdout.count("exit 0") == 2, "both runs went through the exit path")
    check(os.path.exists(marker), "the first run stopped its service before starting again")


def scenario_notification():
    from gi.repository import Gio, GLib
    calls = []
    xml = """<node><interface name='org.freedesktop.Notifications'><method name='Notify'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
      </method></interface></node>"""

    def on_call(conn, sender, path, iface, method, params, invocation):
        calls.append(params.unpack())
        invocation.return_value(GLib.Variant("(u)", (len(calls),)))
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(xml)
    bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", ("org.freedesktop.Notifications", 4)), None, 0, -1, None)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    p, _ = run_driver("return { notify: ['Lumareth: a tablet was paired', 'Tab can now work on Lumareth.'] };",
                      env_for())
    loop.quit()
    check("notified ok" in p.stdout, "the notification service accepted the notice")
    check(len(calls) >= 1 and calls[0][0] == "Lumareth" and calls[0][3:5] ==
          ("Lumareth: a tablet was paired", "Tab can now work on Lumareth."),
          f"it got the product's name, the title and the body ({calls[:1]})")


def scenario_dialog():
    def answer():
        deadline = time.time() + DEADLINE
        while time.time() < deadline:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Pair this tablet\\?$"],
                               capture_output=True, text=True)
            if r.stdout.split():
                wid = r.stdout.split()[0]
                subprocess.run(["xdotool", "windowfocus", "--sync", wid])
                focused = lambda: subprocess.run(["xdotool", "getwindowfocus"], capture_output=True,
                                                 text=True).stdout.strip() == wid
                if wait_until(focused):
                    subprocess.run(["xdotool", "key", "--window", wid, "Return"])
                return
            time.sleep(0.2)
    for cancel_default, want in ((False, "answered ok"), (True, "answered cancel")):
        wm = start_openbox()
        clicker = threading.Thread(target=answer)
        clicker.start()
        p, _ = run_driver("""
if (location.protocol !== 'lumareth:') return {};
return { dialog: { title: 'Pair this tablet?', message: 'Code 123456', ok: 'Allow', cancel: 'Deny',
  cancelDefault: %s } };
""" % ("true" if cancel_default else "false"), env_for(), timeout=DEADLINE)
        clicker.join()
        wm.terminate()
        wm.wait()
        check(want in p.stdout, f"Return gives the default button: {want} ({p.stdout.strip()[-80:]})")


def scenario_content_release():
    p, _ = run_driver("return location.protocol === 'lumareth:' ? { probeRelease: true } : {};", env_for(),
                      timeout=DEADLINE)
    check("content manager released yes" in p.stdout, f"a closed window's content manager is released ({p.stdout})")


globals()["scenario_" + SCENARIO]()
if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
