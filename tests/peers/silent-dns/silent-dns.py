#!/usr/bin/env python3
"""A name server that never answers, for tests of time limits on name lookups.

Runs COMMAND in network and mount namespaces of its own, where the loopback is
up, /etc/resolv.conf names 127.0.0.1 with one try of SECONDS, and a socket on
127.0.0.1:53 takes every query and answers none: a lookup of any name that is
not in /etc/hosts then hangs for SECONDS. SILENT_DNS=1 is set for COMMAND.
Exits with COMMAND's status, or 77 (skipped) where namespaces cannot be made.

usage: silent-dns.py SECONDS COMMAND...
"""
import os
import socket
import subprocess
import sys
import tempfile

SECONDS, COMMAND = sys.argv[1], sys.argv[2:]

if os.environ.get("SILENT_DNS") != "1":
    inside = dict(os.environ, SILENT_DNS="1")
    try:
        made = subprocess.run(["unshare", "--mount", "--net", "--", sys.executable, __file__, SECONDS, "--probe"],
                              env=inside, capture_output=True)
    except FileNotFoundError:
        made = None
    if not made or made.returncode != 0:
        print("no network and mount namespaces here:", made.stderr.decode(errors="replace") if made else "no unshare")
        sys.exit(77)
    sys.exit(subprocess.run(["unshare", "--mount", "--net", "--", sys.executable, __file__, SECONDS, *COMMAND],
                            env=inside).returncode)

if COMMAND == ["--probe"]:
    sys.exit(0)
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
with tempfile.NamedTemporaryFile("w", prefix="silent-dns-", suffix=".conf") as conf:
    conf.write(f"nameserver 127.0.0.1\noptions timeout:{SECONDS} attempts:1\n")
    conf.flush()
    # The mount namespace is private: the bind mount is seen by COMMAND alone.
    subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
        sink.bind(("127.0.0.1", 53))  # queries wait in its buffer; none is read
        sys.exit(subprocess.run(COMMAND).returncode)
