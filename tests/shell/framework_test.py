#!/usr/bin/env python3
"""The framework commands granted to the start page, called through the page bridge.

One run of the test shell, under openbox in Xvfb and a private D-Bus session,
drives every command from one page: the driver returns what each call
answered and this script checks it. The start page in the main window holds
the only grant of these commands.

usage: framework_test.py LUMARETH_TEST_SHELL
"""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile

from desktop_prompts import start_openbox, wait_until

TEST_SHELL = sys.argv[1]
FAKE_ROOT = os.environ["FAKE_SERVICE_ROOT"]
NODE = os.environ.get("NODE", "node")
WORK = tempfile.mkdtemp(prefix="lumareth-framework-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)
DEADLINE = 120
failures = []

# The commands the start page is granted, part by part, as the permission
# tables list them.
GRANTED = {
    "app": ["bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
            "version", "framework_version"],
    "event": ["emit", "emit_to", "listen", "unlisten"],
    "image": ["from_bytes", "from_path", "new", "rgba", "size"],
    "menu": ["append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
             "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
             "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
             "set_text", "text"],
    "opener": ["open_url", "reveal_item_in_dir"],
    "path": ["basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"],
    "resources": ["close"],
    "tray": ["get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
             "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
             "set_visible"],
    "webview": ["get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"],
    "window": ["activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
               "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
               "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
               "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
               "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
               "title"],
}
COMMANDS = [f"plugin:{part}|{c}" for part, names in GRANTED.items() for c in names]

DRIVER_HEAD = """
const call = (name, args) => window.__lumareth_ipc__.invoke(name, args)
  .then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
"""

SWEEP = """
// Every granted command, with an argument no command takes as valid: each
// must answer (a value or its own refusal), none may be missing.
r.sweep = {};
for (const name of COMMANDS) r.sweep[name] = await call(name, { label: 'nowhere' });
"""

# Framework events, and application events raised by maximising the window.
EVENTS = """
const got = [];
let wake = () => {};
const record = (tag) => window.__lumareth_ipc__.callback((e) => { got.push([tag, e]); wake(); });
const until = (done) => new Promise((resolve) => {
  const timer = setTimeout(() => { wake = () => {}; resolve(false); }, 60000);
  wake = () => { if (done()) { clearTimeout(timer); wake = () => {}; resolve(true); } };
  wake();
});
const seen = (tag) => got.filter((g) => g[0] === tag).map((g) => g[1]);
const h1 = record('h1'), h2 = record('h2');
r.listen1 = await call('plugin:event|listen', { event: 'team/greeting', handler: h1 });
r.listen2 = await call('plugin:event|listen', { event: 'team/greeting', handler: h2 });
r.emit = await call('plugin:event|emit', { event: 'team/greeting', payload: { n: 1 } });
r.bothHeard = await until(() => seen('h1').length === 1 && seen('h2').length === 1);
r.unlisten = await call('plugin:event|unlisten', { id: r.listen1.ok });
r.unlistenAgain = await call('plugin:event|unlisten', { id: r.listen1.ok });
r.emitToMain = await call('plugin:event|emit_to', { target: 'main', event: 'team/greeting', payload: 2 });
r.emitToOther = await call('plugin:event|emit_to', { target: 'w9', event: 'team/greeting', payload: 3 });
r.emitOther = await call('plugin:event|emit', { event: 'other', payload: 'x' });
await call('plugin:event|emit', { event: 'team/greeting', payload: [4] });
r.laterHeard = await until(() => seen('h2').length === 3);
r.badName = await call('plugin:event|listen', { event: 'no spaces', handler: h1 });
r.noHandler = await call('plugin:event|listen', { event: 'ok' });
r.bigPayload = await call('plugin:event|emit', { event: 'ok', payload: 'x'.repeat(1 << 20) });

const a1 = record('a1'), a2 = record('a2');
r.register1 = await call('plugin:app|register_listener', { event: 'window-event', handler: a1 });
r.register2 = await call('plugin:app|register_listener', { event: 'window-event', handler: a2 });
r.remove = await call('plugin:app|remove_listener', { id: r.register1.ok });
r.removeEventListener = await call('plugin:app|remove_listener', { id: r.listen2.ok });
r.unknownAppEvent = await call('plugin:app|register_listener', { event: 'back-button', handler: a1 });
const resized = () => seen('a2').filter((e) => e.payload.kind === 'resized' && e.payload.label === 'main').length;
r.maximize = await call('plugin:window|internal_toggle_maximize');
r.maximizeHeard = await until(() => resized() >= 1);
r.maximized = await call('plugin:window|is_maximized');
r.unmaximize = await call('plugin:window|internal_toggle_maximize');
r.unmaximizeHeard = await until(() => resized() >= 2);
r.unmaximized = await call('plugin:window|is_maximized');
r.events = got;
"""

OPENER = """
r.refusedUrls = {};
for (const url of REFUSED_URLS) r.refusedUrls[url] = await call('plugin:opener|open_url', { url });
r.withProgram = await call('plugin:opener|open_url', { url: 'https://example.org/', with: 'xterm' });
r.openedUrls = {};
for (const url of OPENED_URLS) r.openedUrls[url] = await call('plugin:opener|open_url', { url });
r.reveal = await call('plugin:opener|reveal_item_in_dir', { path: '/tmp' });
r.revealRelative = await call('plugin:opener|reveal_item_in_dir', { path: 'tmp' });
"""

PATHS = """
r.paths = [];
for (const [command, args] of PATH_CASES) r.paths.push(await call('plugin:path|' + command, args));
r.folders = {};
for (const [name, below] of FOLDERS)
  r.folders[name + (below ? '/' + below : '')] = await call('plugin:path|resolve_directory', { directory: name, path: below });
"""

WINDOW = """
const w = {};
for (const name of ['title', 'is_visible', 'is_minimized', 'is_resizable', 'is_maximizable', 'is_minimizable',
  'is_closable', 'is_decorated', 'is_enabled', 'is_fullscreen', 'is_always_on_top', 'is_focused', 'scale_factor',
  'theme', 'inner_size', 'outer_size', 'inner_position', 'outer_position', 'current_monitor', 'primary_monitor',
  'available_monitors', 'cursor_position', 'get_all_windows'])
  w[name] = await call('plugin:window|' + name, name === 'title' ? { label: 'main' } : undefined);
w.inside = await call('plugin:window|monitor_from_point', { x: 10, y: 1000.5 });
w.outside = await call('plugin:window|monitor_from_point', { x: -5, y: 10 });
w.notANumber = await call('plugin:window|monitor_from_point', { x: '10', y: 10 });
w.webviews = await call('plugin:webview|get_all_webviews');
w.webviewPosition = await call('plugin:webview|webview_position');
w.webviewSize = await call('plugin:webview|webview_size', { label: 'main' });
w.devtoolsOpen = await call('plugin:webview|internal_toggle_devtools');
w.devtoolsClosed = await call('plugin:webview|internal_toggle_devtools');
r.window = w;
"""

REFUSED_URLS = ["file:///etc/passwd", "javascript:alert(1)", "ftp://example.org/", "HTTPS://EXAMPLE.ORG/",
                "https://exa mple.org/", "relative/page.html", "data:text/html,hi", ""]
OPENED_URLS = ["https://example.org/a?b=c#d", "http://127.0.0.1:9/x", "mailto:someone@example.org", "tel:+15551234"]

# [command, args] pairs; what each answers is what Node's path.posix answers.
PATH_CASES = (
    [["normalize", {"path": p}] for p in
     ["", "./", "/", "//a//b/../c/.", "a/..", "a/../", "../a/../..", "/..", "/../a", "./a/./b/", "a//b"]] +
    [["join", {"paths": p}] for p in [[], ["", ""], ["a", "", "b/"], ["/a", "../b", "c"], ["a", "/b"]]] +
    [["resolve", {"paths": p}] for p in [["a", "/b", "c/..", "d/"], [""], ["x/y", "../z"], ["/"]]] +
    [["basename", {"path": p, **({"ext": e} if e else {})}] for p, e in
     [["/a/b.txt", None], ["/a/b.txt/", ".txt"], ["/", None], ["", None], ["a/b//", None],
      ["file.js.js", ".js"], ["aaa", "a"]]] +
    [["dirname", {"path": p}] for p in ["", "/", "//", "//a", "/a//b", "a", "a/", "/a/b/", "..", "../.."]] +
    [["extname", {"path": p}] for p in
     ["index.html", "index.coffee.md", "index.", "index", ".index", ".index.md", "a/..", "..", "..a", "a.b/", "/"]] +
    [["is_absolute", {"path": p}] for p in ["/a", "a", "", "./a"]]
)
NODE_PATHS = """
const p = require('path').posix;
const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const answers = cases.map(([command, a]) => {
  switch (command) {
    case 'normalize': return p.normalize(a.path);
    case 'join': return p.join(...a.paths);
    case 'resolve': return p.resolve(...a.paths);
    case 'basename': return a.ext === undefined ? p.basename(a.path) : p.basename(a.path, a.ext);
    case 'dirname': return p.dirname(a.path);
    case 'extname': return p.extname(a.path);
    case 'is_absolute': return p.isAbsolute(a.path);
  }
});
process.stdout.write(JSON.stringify(answers));
"""
FOLDERS = [["home", None], ["config", None], ["data", None], ["localData", None], ["cache", None],
           ["state", None], ["temp", None], ["font", None], ["download", None], ["desktop", None],
           ["public", None], ["runtime", None], ["resource", None], ["appData", None], ["appData", "a/../b.json"],
           ["appConfig", None], ["appCache", None], ["appLog", None], ["nowhere", None]]


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def run_driver(body, env):
    path = os.path.join(WORK, "driver.js")
    constants = {"COMMANDS": COMMANDS, "REFUSED_URLS": REFUSED_URLS, "OPENED_URLS": OPENED_URLS,
                 "PATH_CASES": PATH_CASES, "FOLDERS": FOLDERS}
    with open(path, "w") as f:
        f.write(DRIVER_HEAD + "".join(f"const {k} = {json.dumps(v)};\n" for k, v in constants.items()) +
                "const r = {};\n" + body + "\nr.exit = 0;\nreturn r;\n")
    p = subprocess.run([TEST_SHELL], env=dict(env, LUMARETH_TEST_DRIVER=path), capture_output=True, text=True,
                       timeout=DEADLINE, errors="replace")
    steps = {}
    for line in p.stdout.splitlines():
        if line.startswith("step "):
            n, _, text = line[5:].partition(" ")
            steps[int(n)] = json.loads(text)
    return p, steps


def folder(*parts):
    path = os.path.join(WORK, *parts)
    os.makedirs(path, exist_ok=True)
    return path


def install_fake_opener(env):
    """Makes a program that records what it is asked to open the desktop's default for every allowed scheme."""
    log = os.path.join(WORK, "opened.txt")
    script = os.path.join(WORK, "record_open.py")
    with open(script, "w") as f:
        f.write(f"import sys\nwith open({log!r}, 'a') as f:\n    f.write(sys.argv[1] + '\\n')\n")
    schemes = ["http", "https", "mailto", "tel"]
    with open(os.path.join(folder("data", "applications"), "fake-opener.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake opener\nNoDisplay=true\n"
                f"Exec=/usr/bin/python3 {script} %u\n"
                "MimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes) + "\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(f"x-scheme-handler/{s}=fake-opener.desktop\n" for s in schemes))
    return log


def shell_env():
    env = dict(os.environ)
    env.update({
        "HOME": folder("home"),
        "XDG_DATA_HOME": folder("data"),
        "XDG_CONFIG_HOME": folder("config"),
        "XDG_CACHE_HOME": folder("cache"),
        "XDG_STATE_HOME": folder("state"),
        # The service never becomes ready: the start page stays in the window.
        "FAKE_SERVICE_MODE": "silent",
        "LUMARETH_DEV_ROOT": FAKE_ROOT,
        "LUMARETH_NODE": NODE,
    })
    env.pop("XDG_RUNTIME_DIR", None)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Fetched"\n')
    return env


def check_sweep(sweep):
    missing = [name for name, answer in sweep.items() if "not found" in answer.get("err", "")]
    check(len(sweep) == 94 and not missing, f"all 94 granted commands answer (missing: {missing})")
    # What Linux (or the shell there) lacks, as each refusal must name it.
    lacking = {"menu": "native menus", "tray": "system tray", "image": "menus and tray icons",
               "resources": "framework resources"}
    named = {"plugin:menu|set_as_app_menu": "macOS", "plugin:menu|set_as_help_menu_for_nsapp": "macOS",
             "plugin:menu|set_as_windows_menu_for_nsapp": "macOS", "plugin:window|activity_name": "Android",
             "plugin:window|scene_identifier": "iOS"}
    unexplained = []
    for name, answer in sweep.items():
        what = named.get(name, lacking.get(name[len("plugin:"):name.index("|")]))
        err = answer.get("err", "")
        if what and not (err.startswith(f"{name} is not available on Linux: ") and what in err):
            unexplained.append(f"{name}: {err}")
    check(not unexplained, f"each command Linux lacks says what is lacking ({unexplained})")
    check(sweep["plugin:tray|new"] == {"err": "plugin:tray|new is not available on Linux: Linux has no system tray "
                                              "that every desktop shows (it takes a StatusNotifier host, which "
                                              "Lumareth does not use)"}, "the refusal is one sentence")
    check(sweep["plugin:window|title"] == {"err": "no window labelled nowhere"}, "a window command names a gone label")
    # The application's own queries take no arguments: the sweep's are passed over.
    for name, want in [("version", "0.6.3"), ("name", "Lumareth"), ("identifier", "dev.tessavar.lumareth"),
                       ("supports_multiple_windows", True), ("bundle_type", None)]:
        check(sweep[f"plugin:app|{name}"] == {"ok": want}, f"app|{name} answers {want} ({sweep[f'plugin:app|{name}']})")
    layer = sweep["plugin:app|framework_version"].get("ok", "")
    check(isinstance(layer, str) and len(layer.split(".")) == 3, f"app|framework_version answers a version ({layer})")


def check_events(r):
    heard = {}
    for tag, e in r["events"]:
        heard.setdefault(tag, []).append(e)
    l1, l2 = r["listen1"].get("ok"), r["listen2"].get("ok")
    check(isinstance(l1, int) and isinstance(l2, int) and l1 != l2, f"listen answers listener ids ({l1}, {l2})")
    check(r["emit"] == {"ok": None} and r["bothHeard"], "emit reaches both listeners")
    check(heard.get("h1") == [{"event": "team/greeting", "id": l1, "payload": {"n": 1}}],
          f"the first listener heard only the event before unlisten ({heard.get('h1')})")
    check([e["payload"] for e in heard.get("h2", [])] == [{"n": 1}, 2, [4]] and r["laterHeard"],
          f"the second heard emit, emit_to its window and a later emit, not emit_to another ({heard.get('h2')})")
    check(r["unlisten"] == {"ok": True} and r["unlistenAgain"] == {"ok": False}, "unlisten removes a listener once")
    check(r["emitToMain"] == {"ok": None} and r["emitToOther"] == {"ok": None} and r["emitOther"] == {"ok": None},
          "emit_to answers null")
    check(r["badName"] == {"err": "not an event name: no spaces"}, f"a bad event name is refused ({r['badName']})")
    check(r["noHandler"].get("err", "").startswith("invalid args `handler` for command `plugin:event|listen`"),
          f"listen without a handler is refused ({r['noHandler']})")
    check("larger than 1048576 bytes" in r["bigPayload"].get("err", ""), "a payload over 1 MiB is refused")

    check(isinstance(r["register2"].get("ok"), int) and r["remove"] == {"ok": True}, "app listeners come and go")
    check(r["removeEventListener"] == {"ok": False}, "remove_listener leaves event listeners alone")
    check(r["unknownAppEvent"].get("err", "").startswith("no application event back-button on Linux"),
          f"an application event Linux lacks is named ({r['unknownAppEvent']})")
    check(r["maximize"] == {"ok": None} and r["maximizeHeard"] and r["maximized"] == {"ok": True},
          f"internal_toggle_maximize maximises and window-event says so ({r['maximized']})")
    check(r["unmaximizeHeard"] and r["unmaximized"] == {"ok": False}, "a second toggle restores the window")
    check("a1" not in heard, "a removed app listener hears nothing")
    kinds = {e["payload"]["kind"] for e in heard.get("a2", [])}
    check(all(e["event"] == "window-event" for e in heard.get("a2", [])) and "resized" in kinds,
          f"window events carry their kind ({kinds})")


def check_opener(r, log):
    for url, answer in r["refusedUrls"].items():
        err = answer.get("err", "")
        check(err in (f"the opener's scope does not allow {url}", f"not an absolute URL: {url}"),
              f"open_url refuses {url!r} ({err})")
    check(r["withProgram"] == {"err": "the opener opens a URL only with the desktop's default program"},
          "open_url takes no program of the page's choosing")
    check(all(a == {"ok": None} for a in r["openedUrls"].values()), f"open_url opens the allowed URLs {r['openedUrls']}")
    lines = []

    def opened():
        if os.path.exists(log):
            lines[:] = open(log).read().splitlines()
        return len(lines) >= len(OPENED_URLS)
    wait_until(opened, DEADLINE)
    check(sorted(lines) == sorted(OPENED_URLS), f"the default program got exactly the allowed URLs ({lines})")
    check(r["reveal"] == {"err": "the opener's scope does not allow /tmp"}, f"reveal_item_in_dir is scoped ({r['reveal']})")
    check(r["revealRelative"] == {"err": "not an absolute path: tmp"}, "reveal_item_in_dir wants an absolute path")


def check_paths(r, env):
    oracle = subprocess.run([NODE, "-e", NODE_PATHS], input=json.dumps(PATH_CASES), capture_output=True, text=True,
                            check=True)
    for (command, args), want, got in zip(PATH_CASES, json.loads(oracle.stdout), r["paths"]):
        check(got == {"ok": want}, f"path|{command} {json.dumps(args)} answers {json.dumps(want)} ({got})")
    home, app = env["HOME"], "dev.tessavar.lumareth"
    want = {
        "home": home, "config": env["XDG_CONFIG_HOME"], "data": env["XDG_DATA_HOME"],
        "localData": env["XDG_DATA_HOME"], "cache": env["XDG_CACHE_HOME"], "state": env["XDG_STATE_HOME"],
        "temp": env.get("TMPDIR") or "/tmp", "font": os.path.join(env["XDG_DATA_HOME"], "fonts"),
        "download": os.path.join(home, "Fetched"), "desktop": os.path.join(home, "Desktop"),
        "resource": os.path.dirname(TEST_SHELL), "appData": os.path.join(env["XDG_DATA_HOME"], app),
        "appData/a/../b.json": os.path.join(env["XDG_DATA_HOME"], app, "b.json"),
        "appConfig": os.path.join(env["XDG_CONFIG_HOME"], app), "appCache": os.path.join(env["XDG_CACHE_HOME"], app),
        "appLog": os.path.join(env["XDG_STATE_HOME"], app),
    }
    for name, path in want.items():
        check(r["folders"][name] == {"ok": path}, f"resolve_directory {name} is {path} ({r['folders'][name]})")
    check(r["folders"]["public"] == {"err": "the public folder is not set up on this computer (XDG user dirs)"},
          f"an unset user folder is named ({r['folders']['public']})")
    check(r["folders"]["runtime"] == {"err": "this session has no runtime folder (XDG_RUNTIME_DIR)"},
          "a session without a runtime folder says so")
    check(r["folders"]["nowhere"].get("err", "").startswith("no folder named nowhere (the folders are home, "),
          "an unknown folder is refused with the known names")


def check_window(w):
    for name, want in [("title", "Lumareth"), ("is_visible", True), ("is_minimized", False), ("is_resizable", True),
                       ("is_maximizable", True), ("is_minimizable", True), ("is_closable", True),
                       ("is_decorated", True), ("is_enabled", True), ("is_fullscreen", False),
                       ("is_always_on_top", False), ("scale_factor", 1), ("get_all_windows", ["main"]),
                       ("cursor_position", {"x": 321, "y": 123})]:
        check(w[name] == {"ok": want}, f"window|{name} answers {want} ({w[name]})")
    check(isinstance(w["is_focused"].get("ok"), bool), "window|is_focused answers a boolean")
    check(w["theme"].get("ok") in ("light", "dark"), f"window|theme answers light or dark ({w['theme']})")
    screen = {"name": w["available_monitors"].get("ok", [{}])[0].get("name"), "position": {"x": 0, "y": 0},
              "size": {"width": 1280, "height": 1024}, "scaleFactor": 1}
    check(w["available_monitors"] == {"ok": [screen]}, f"one monitor, the screen ({w['available_monitors']})")
    check(w["current_monitor"] == {"ok": screen} and w["inside"] == {"ok": screen},
          "the window and a point on the screen are on that monitor")
    check(w["primary_monitor"] in ({"ok": screen}, {"ok": None}), f"window|primary_monitor ({w['primary_monitor']})")
    check(w["outside"] == {"ok": None}, "a point off every monitor is on none")
    check(w["notANumber"].get("err", "").startswith("invalid args `x`"), "monitor_from_point wants numbers")
    inner, outer = w["inner_size"].get("ok", {}), w["outer_size"].get("ok", {})
    check(outer.get("width", 0) >= inner.get("width", 1) and outer.get("height", 0) > inner.get("height", 1),
          f"the outer size holds the window manager's frame ({inner} in {outer})")
    ipos, opos = w["inner_position"].get("ok", {}), w["outer_position"].get("ok", {})
    check(ipos.get("y", 0) > opos.get("y", 0), f"the content starts below the frame's top ({ipos} in {opos})")
    check(w["webviews"] == {"ok": [{"label": "main", "windowLabel": "main"}]}, "one web view, in main")
    check(w["webviewPosition"] == {"ok": {"x": 0, "y": 0}} and w["webviewSize"] == w["inner_size"],
          f"the web view fills its window ({w['webviewPosition']}, {w['webviewSize']})")
    check(w["devtoolsOpen"] == {"ok": True} and w["devtoolsClosed"] == {"ok": False},
          f"internal_toggle_devtools opens and closes the tools ({w['devtoolsOpen']}, {w['devtoolsClosed']})")


def main():
    env = shell_env()
    log = install_fake_opener(env)
    wm = start_openbox()
    try:
        subprocess.run(["xdotool", "mousemove", "321", "123"], check=True)
        p, steps = run_driver(SWEEP + EVENTS + OPENER + PATHS + WINDOW, env)
    finally:
        wm.terminate()
        wm.wait()
    check(p.returncode == 0 and 1 in steps, f"the driver ran and the shell exited 0 (status {p.returncode})")
    if failures:
        print(p.stdout, p.stderr)
        sys.exit(1)
    r = steps[1]
    check_sweep(r["sweep"])
    check_events(r)
    check_opener(r, log)
    check_paths(r, env)
    check_window(r["window"])
    if failures:
        print(json.dumps(r, indent=1)[:20000])
        print(p.stderr[-3000:])
        sys.exit(1)


if __name__ == "__main__":
    main()
