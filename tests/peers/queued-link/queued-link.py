#!/usr/bin/env python3
"""A network path with a real queue, for tests of a host behind a slow uplink.

Two network namespaces of their own, "host" and "relay", each with a tun device,
joined by this program: it reads each IP packet from one tun device and writes it
to the other, as a router in front of a slow line would pass it on. Each
direction has a rate (the time a packet takes on the line), a queue of packets
waiting for the line (dropped at its tail when full), a one-way delay, and an
optional share of packets lost. Nothing is done to the packets themselves, so
the kernels' TCP sees what it sees on such a path: the queue fills under a
loss-based congestion control, round trips grow with it, a receiver's buffer
autotunes to it.

COMMAND runs in the relay namespace (so that a test's own peers, there on the
loopback, are reached from the host namespace at QUEUED_LINK_RELAY_ADDR), with:
  QUEUED_LINK_HOST_NS     the host namespace's name: `ip netns exec NAME PROGRAM`
  QUEUED_LINK_HOST_ADDR   the host side's address
  QUEUED_LINK_RELAY_ADDR  the relay side's address
  QUEUED_LINK_CONTROL_FD  a socket on which COMMAND sends JSON lines:
    {"cmd":"set", "upRate", "downRate" (bits a second), "delayMs" (one way),
                  "upQueue", "downQueue" (packets), "loss" (0..1, each way)}
    {"cmd":"outage", "ms": N}   every packet is dropped for N ms
    {"cmd":"blackhole", "on": B} every packet is dropped while on
    {"cmd":"stats"}             answered {"event":"stats", "up": {...}, "down": {...}}
  each answered {"event":"done","cmd":...} once it holds.
"Up" is host to relay. The namespaces' names hold this program's process id, so
that runs side by side do not meet; they are removed when COMMAND ends. In the
host namespace TCP uses the congestion control named by --cc (reno by default);
--relay-rmem sets the relay namespace's tcp_rmem ("MIN DEFAULT MAX").

Exits with COMMAND's status, or 77 (skipped) where the namespaces or the tun
devices cannot be made.

usage: queued-link.py [--up-rate BITS] [--down-rate BITS] [--delay-ms MS]
                      [--up-queue N] [--down-queue N] [--loss P] [--cc NAME]
                      [--relay-rmem "A B C"] -- COMMAND...
"""
import collections
import ctypes
import fcntl
import heapq
import json
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
CLONE_NEWNET = 0x40000000
HOST_ADDR = "10.201.0.1"
RELAY_ADDR = "10.201.0.2"
PACKET_MAX = 65536


def parse_options(argv):
    options = {"up_rate": 2_000_000, "down_rate": 50_000_000, "delay_ms": 25.0, "up_queue": 1000,
               "down_queue": 1000, "loss": 0.0, "cc": "reno", "relay_rmem": None}
    if "--" not in argv:
        sys.exit(__doc__)
    split = argv.index("--")
    flags, command = argv[:split], argv[split + 1:]
    for name, value in zip(flags[::2], flags[1::2]):
        key = name.lstrip("-").replace("-", "_")
        if key not in options:
            sys.exit(f"unknown option {name}")
        options[key] = value if key in ("cc", "relay_rmem") else float(value)
    return options, command


class Direction:
    """One way of the path: a drop-tail queue in front of a line of a rate, then a delay."""

    def __init__(self, rate, queue, delay, loss):
        self.rate, self.limit, self.delay, self.loss = rate, int(queue), delay, loss
        self.queue = collections.deque()  # packets waiting for the line, oldest first
        self.line_free = 0.0  # when the line has sent what it took so far
        self.on_line = []  # (arrival time, sequence, packet): sent, not yet arrived
        self.sequence = 0
        self.stats = {"packets": 0, "bytes": 0, "delivered": 0, "deliveredBytes": 0, "dropped": 0, "lost": 0,
                      "mostQueued": 0}

    def take(self, packet, dropping):
        self.stats["packets"] += 1
        self.stats["bytes"] += len(packet)
        if dropping:
            self.stats["dropped"] += 1
        elif self.loss and random.random() < self.loss:
            self.stats["lost"] += 1
        elif len(self.queue) >= self.limit:
            self.stats["dropped"] += 1
        else:
            self.queue.append(packet)
            self.stats["mostQueued"] = max(self.stats["mostQueued"], len(self.queue))

    def move(self, now):
        """Puts waiting packets on the line as it frees up; returns the packets that have arrived."""
        while self.queue and self.line_free <= now:
            packet = self.queue.popleft()
            self.line_free = max(self.line_free, now) + len(packet) * 8 / self.rate
            self.sequence += 1
            heapq.heappush(self.on_line, (self.line_free + self.delay, self.sequence, packet))
        arrived = []
        while self.on_line and self.on_line[0][0] <= now:
            arrived.append(heapq.heappop(self.on_line)[2])
        self.stats["delivered"] += len(arrived)
        self.stats["deliveredBytes"] += sum(len(p) for p in arrived)
        return arrived

    def next_event(self):
        times = []
        if self.queue:
            times.append(self.line_free)
        if self.on_line:
            times.append(self.on_line[0][0])
        return min(times) if times else None

    def snapshot(self):
        return dict(self.stats, queued=len(self.queue), queuedBytes=sum(len(p) for p in self.queue))


def ip(*args, namespace=None):
    command = ["ip", "netns", "exec", namespace, "ip", *args] if namespace else ["ip", *args]
    subprocess.run(command, check=True, capture_output=True)


def sysctl(namespace, name, value):
    subprocess.run(["ip", "netns", "exec", namespace, "sysctl", "-q", "-w", f"{name}={value}"], check=True,
                   capture_output=True)


def open_tun(namespace):
    """The tun device "tun0" in `namespace`, made by opening it there; it goes when the descriptor closes."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    there = os.open(f"/var/run/netns/{namespace}", os.O_RDONLY)
    try:
        if libc.setns(there, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        tun = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
        fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", b"tun0", IFF_TUN | IFF_NO_PI))
    finally:
        libc.setns(home, CLONE_NEWNET)
        os.close(home)
        os.close(there)
    return tun


def make_namespaces(options):
    names = {"host": f"qlink{os.getpid()}h", "relay": f"qlink{os.getpid()}r"}
    for name in names.values():
        ip("netns", "add", name)
    tuns = {}
    for side, name in names.items():
        ip("link", "set", "lo", "up", namespace=name)
        tuns[side] = open_tun(name)
        mine, theirs = (HOST_ADDR, RELAY_ADDR) if side == "host" else (RELAY_ADDR, HOST_ADDR)
        ip("addr", "add", mine, "peer", theirs, "dev", "tun0", namespace=name)
        ip("link", "set", "tun0", "up", namespace=name)
    sysctl(names["host"], "net.ipv4.tcp_congestion_control", options["cc"])
    if options["relay_rmem"]:
        sysctl(names["relay"], "net.ipv4.tcp_rmem", options["relay_rmem"])
    return names, tuns


def remove_namespaces(names):
    for name in names.values():
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


class Path:
    def __init__(self, options, tuns, control):
        delay = options["delay_ms"] / 1000
        self.up = Direction(options["up_rate"], options["up_queue"], delay, options["loss"])
        self.down = Direction(options["down_rate"], options["down_queue"], delay, options["loss"])
        self.tuns = tuns
        self.control = control
        self.pending = b""
        self.dropping_until = 0.0
        self.black_hole = False

    def dropping(self, now):
        return self.black_hole or now < self.dropping_until

    def command(self, line, now):
        c = json.loads(line)
        if c["cmd"] == "set":
            for key, direction, attr in (("upRate", self.up, "rate"), ("downRate", self.down, "rate"),
                                         ("upQueue", self.up, "limit"), ("downQueue", self.down, "limit")):
                if key in c:
                    setattr(direction, attr, c[key])
            for direction in (self.up, self.down):
                if "delayMs" in c:
                    direction.delay = c["delayMs"] / 1000
                if "loss" in c:
                    direction.loss = c["loss"]
        elif c["cmd"] == "outage":
            self.dropping_until = now + c["ms"] / 1000
        elif c["cmd"] == "blackhole":
            self.black_hole = bool(c["on"])
        elif c["cmd"] == "stats":
            self.reply({"event": "stats", "up": self.up.snapshot(), "down": self.down.snapshot()})
        self.reply({"event": "done", "cmd": c["cmd"]})

    def reply(self, value):
        try:
            self.control.sendall((json.dumps(value) + "\n").encode())
        except OSError:
            pass

    def read_control(self, now):
        try:
            data = self.control.recv(65536)
        except BlockingIOError:
            return True
        except OSError:
            return False
        if not data:
            return False
        self.pending += data
        while b"\n" in self.pending:
            line, self.pending = self.pending.split(b"\n", 1)
            if line.strip():
                self.command(line, now)
        return True

    def read_tun(self, side, now):
        direction = self.up if side == "host" else self.down
        for _ in range(256):
            try:
                packet = os.read(self.tuns[side], PACKET_MAX)
            except BlockingIOError:
                return
            direction.take(packet, self.dropping(now))

    def deliver(self, now):
        for direction, to in ((self.up, "relay"), (self.down, "host")):
            for packet in direction.move(now):
                try:
                    os.write(self.tuns[to], packet)
                except OSError:
                    pass

    def run(self, child):
        control_open = True
        while child.poll() is None:
            now = time.monotonic()
            self.deliver(now)
            times = [t for t in (self.up.next_event(), self.down.next_event()) if t is not None]
            timeout = max(0.0, min(times) - now) if times else 0.2
            readers = [self.tuns["host"], self.tuns["relay"]] + ([self.control] if control_open else [])
            ready, _, _ = select.select(readers, [], [], min(timeout, 0.2))
            now = time.monotonic()
            for fd in ready:
                if fd is self.control:
                    control_open = self.read_control(now)
                else:
                    self.read_tun("host" if fd == self.tuns["host"] else "relay", now)


def main():
    options, command = parse_options(sys.argv[1:])
    try:
        names, tuns = make_namespaces(options)
    except (OSError, subprocess.CalledProcessError) as e:
        detail = e.stderr.decode(errors="replace") if getattr(e, "stderr", None) else str(e)
        print("no network namespaces with tun devices here:", detail)
        remove_namespaces({"host": f"qlink{os.getpid()}h", "relay": f"qlink{os.getpid()}r"})
        sys.exit(77)
    ours, theirs = socket.socketpair()
    ours.setblocking(False)
    env = dict(os.environ, QUEUED_LINK_HOST_NS=names["host"], QUEUED_LINK_HOST_ADDR=HOST_ADDR,
               QUEUED_LINK_RELAY_ADDR=RELAY_ADDR, QUEUED_LINK_CONTROL_FD=str(theirs.fileno()))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    child = None
    try:
        child = subprocess.Popen(["ip", "netns", "exec", names["relay"], *command], env=env,
                                 pass_fds=(theirs.fileno(),))
        theirs.close()
        Path(options, tuns, ours).run(child)
        sys.exit(child.wait())
    finally:
        if child and child.poll() is None:
            child.kill()
            child.wait()
        remove_namespaces(names)


if __name__ == "__main__":
    main()
