#!/usr/bin/env python3
"""End-to-end checks of the model-set operations through the qx-speech program:
a fresh data root, a verified previous set at full size (sparse files), and two
processes sharing one data root while one of them downloads.

usage: model_sets_e2e.py QX_SPEECH MODEL_SERVER_JS NODE
"""
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

QX, SERVER_JS, NODE = sys.argv[1:4]
SPEECH_SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "speech", "src")
MANIFESTS = os.path.join(SPEECH_SRC, "models", "manifests")


class Speech:
    """One qx-speech process: requests by id, status events collected."""

    def __init__(self, root, base_url):
        self.p = subprocess.Popen([QX, "--root", root, "--base-url", base_url], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, bufsize=1)
        self.events = []
        self.next_id = 0
        assert json.loads(self.p.stdout.readline()) == {"event": "ready", "version": "0.3.1"}

    def ask(self, op):
        self.next_id += 1
        self.p.stdin.write(json.dumps({"id": self.next_id, "op": op}) + "\n")
        self.p.stdin.flush()
        while True:
            line = self.p.stdout.readline()
            assert line, "qx-speech ended"
            msg = json.loads(line)
            if msg.get("event") == "status":
                self.events.append(msg["status"])
            elif msg.get("id") == self.next_id:
                return msg

    def result(self, op):
        reply = self.ask(op)
        assert reply["ok"], reply
        return reply["result"]

    def close(self):
        self.p.stdin.write('{"op":"quit"}\n')
        self.p.stdin.flush()
        self.p.wait(timeout=10)


class Server:
    def __init__(self, folder, faults):
        self.faults = folder + ".faults.json"
        with open(self.faults, "w") as f:
            json.dump(faults, f)
        self.p = subprocess.Popen([NODE, SERVER_JS, "--dir", folder, "--faults", self.faults, "--log", folder + ".log"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url = "http://127.0.0.1:%s/" % self.p.stdout.readline().split()[1]

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def check(name, got, want):
    if got != want:
        sys.exit("%s: got %s, want %s" % (name, json.dumps(got, sort_keys=True), json.dumps(want, sort_keys=True)))
    print("ok -", name)


def fresh_root(tmp, server):
    s = Speech(os.path.join(tmp, "fresh"), server.url)
    check("status on a fresh root", s.ask("status"),
          {"id": 1, "ok": True, "result": {"packed": 1446999970, "size": 2065720253, "state": "missing"}})
    check("preload without a model set", s.ask("preload"),
          {"error": {"code": "not_installed", "message": "This computer needs the speech model first.", "status": 409},
           "id": 2, "ok": False})
    s.close()


def install_sparse_previous(root):
    with open(os.path.join(MANIFESTS, "zh-en-2026-11.json")) as f:
        previous = json.load(f)
    seen = []
    for entry in previous["files"]:
        path = os.path.join(root, previous["set"], entry["path"])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.truncate(entry["size"])
        st = os.stat(path)
        # As the service records a set whose content it checked.
        seen.append({"path": entry["path"], "size": st.st_size, "mtime_ns": st.st_mtime_ns, "inode": st.st_ino,
                     "ctime_ns": st.st_ctime_ns})
    with open(os.path.join(root, previous["set"], "verified.json"), "w") as f:
        json.dump({"set": previous["set"], "files": seen}, f, indent=2)


def sparse_previous(tmp, server):
    root = os.path.join(tmp, "upgrade")
    install_sparse_previous(root)
    s = Speech(root, server.url)
    check("verified previous set: ready with the upgrade downloading", s.result("status"),
          {"live": "aed", "loaded": False, "state": "ready",
           "upgrade": {"done": 0, "state": "downloading", "total": 129581178}})
    s.result("cancel_download")
    s.close()


def wait_for_status(s, want, what):
    deadline = time.monotonic() + 30
    while True:
        status = s.result("status")
        if status == want:
            return
        if time.monotonic() > deadline:
            sys.exit("%s: the status stayed %s, want %s" % (what, json.dumps(status), json.dumps(want)))
        time.sleep(0.05)


def cancelled_upgrade(tmp, folder):
    """A cancel stops an upgrade whose server took the request and sends nothing."""
    server = Server(folder + "-silent", {"*": [{"stall": True}] * 4})
    try:
        root = os.path.join(tmp, "cancelled-upgrade")
        install_sparse_previous(root)
        s = Speech(root, server.url)
        check("the upgrade starts by itself", s.result("status")["upgrade"]["state"], "downloading")
        log = folder + "-silent.log"
        deadline = time.monotonic() + 30
        while not (os.path.exists(log) and os.path.getsize(log) > 0) and time.monotonic() < deadline:
            time.sleep(0.05)
        s.result("cancel_download")
        wait_for_status(s, {"live": "aed", "loaded": False, "state": "ready"}, "a cancelled silent upgrade")
        s.result("download")
        wait_for_status(s, {"live": "aed", "loaded": False, "state": "ready",
                            "upgrade": {"done": 0, "state": "downloading", "total": 129581178}},
                        "a download after the cancel")
        deadline = time.monotonic() + 30
        while len(open(log).readlines()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        check("the new download asked the server again", len(open(log).readlines()), 2)
        s.result("cancel_download")
        s.close()
    finally:
        server.close()


def two_processes(tmp, server):
    root = os.path.join(tmp, "shared")
    first = Speech(root, server.url)
    first.result("download")
    progress = os.path.join(root, ".progress.json")
    for _ in range(200):
        if os.path.exists(progress) and json.load(open(progress))["done"] > 0:
            break
        time.sleep(0.05)
    second = Speech(root, server.url)
    status = second.result("status")
    check("second process sees a download", status["state"], "downloading")
    check("with the first one's total", status["total"], 1446999970)
    if status["done"] <= 0:
        sys.exit("the second process shows no progress: %s" % status)
    second.result("download")
    time.sleep(0.8)
    second.result("cancel_download")  # the events that came meanwhile are read with its reply
    waiting = [e for e in second.events if e.get("state") == "downloading" and e["done"] > 0]
    if not waiting:
        sys.exit("the waiting download broadcast no progress: %s" % second.events)
    time.sleep(0.5)
    check("a cancelled wait leaves the other's progress file", os.path.exists(progress), True)
    second.close()
    first.result("cancel_download")
    first.close()


def main():
    tmp = tempfile.mkdtemp(prefix="model-sets-e2e-")
    try:
        folder = os.path.join(tmp, "server")
        os.makedirs(os.path.join(folder, "zh-en-2026-11"))
        with open(os.path.join(folder, "zh-en-2026-11", "00-00.gz"), "wb") as f:
            # A gzip stream whose checks fail only at its end (the manifest's digests are placeholders).
            f.write(gzip.compress(os.urandom(1 << 20), compresslevel=1))
        server = Server(folder, {"/zh-en-2026-11/00-00.gz": [{"throttle_ms": 40, "chunk": 8192}]})
        try:
            fresh_root(tmp, server)
            sparse_previous(tmp, server)
            two_processes(tmp, server)
        finally:
            server.close()
        os.makedirs(folder + "-silent")
        cancelled_upgrade(tmp, folder)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


main()
