#!/usr/bin/env python3
"""Runs a test in a network namespace of its own, for faults of the network itself.

COMMAND runs in a new, unnamed network namespace whose loopback is up, as root
of that namespace, so that it may change the namespace's routing rules (a black
hole on the way to a peer) without touching the machine's. PRIVATE_NET=1 is
set for COMMAND. Exits with COMMAND's status, or 77 (skipped) where no
namespace can be made.

usage: private-net.py COMMAND...
"""
import os
import subprocess
import sys

COMMAND = sys.argv[1:]

if os.environ.get("PRIVATE_NET") != "1":
    inside = dict(os.environ, PRIVATE_NET="1")
    try:
        made = subprocess.run(["unshare", "--net", "--", "ip", "link", "set", "lo", "up"], capture_output=True)
    except FileNotFoundError:
        made = None
    if not made or made.returncode != 0:
        print("no network namespace here:", made.stderr.decode(errors="replace") if made else "no unshare")
        sys.exit(77)
    sys.exit(subprocess.run(["unshare", "--net", "--", sys.executable, __file__, *COMMAND], env=inside).returncode)

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
sys.exit(subprocess.run(COMMAND).returncode)
