"""A running qx-speech child with pipes on both ends, shared by the
end-to-end scripts.

Session reads raw reply lines (bytes) with a deadline; ThreadedSession reads
JSON messages (text) on a thread and matches replies to requests by id."""
import json
import os
import select
import subprocess
import threading
import time


class Session:
    """One running service; lines are read as bytes, each within a deadline."""

    def __init__(self, argv, env=None, stderr=subprocess.PIPE, line_timeout=10.0):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, env=env)
        self.buffer = b""
        self.line_timeout = line_timeout
        self.pending = []

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def line(self, timeout=None):
        """The next output line, line feed included."""
        timeout = self.line_timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise AssertionError("no line within %ss; have %r" % (timeout, self.buffer[:200]))
            chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
            if not chunk:
                raise AssertionError("output ended; have %r" % self.buffer[:200])
            self.buffer += chunk
        end = self.buffer.index(b"\n") + 1
        line, self.buffer = self.buffer[:end], self.buffer[end:]
        return line

    def kill(self):
        """Ends the service if it still runs and closes its pipes."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                if f is not None:
                    f.close()
            except (BrokenPipeError, ValueError):
                pass

    def reply(self, request_id, timeout=15.0):
        """The reply line (bytes, without the line feed) to the request with this id; events are skipped and
        replies to other requests kept for later."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.pending:
                if json.loads(line).get("id") == request_id:
                    self.pending.remove(line)
                    return line[:-1]
            line = self.line(max(0.1, deadline - time.monotonic()))
            if "event" not in json.loads(line):
                self.pending.append(line)


class ThreadedSession:
    """One running service; a thread reads its JSON messages, replies are matched by id."""

    def __init__(self, argv, env=None, reply_timeout=30):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
                                     bufsize=1)
        self.replies, self.lock, self.ready = {}, threading.Condition(), None
        self.next_id = 0
        self.reply_timeout = reply_timeout
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            with self.lock:
                if message.get("event") == "ready":
                    self.ready = message
                elif "id" in message:
                    self.replies[message["id"]] = message
                self.lock.notify_all()

    def wait_ready(self, timeout):
        with self.lock:
            assert self.lock.wait_for(lambda: self.ready, timeout), "no ready event"

    def send(self, op, **fields):
        with self.lock:
            self.next_id += 1
            rid = self.next_id
        self.proc.stdin.write(json.dumps(dict(fields, id=rid, op=op)) + "\n")
        self.proc.stdin.flush()
        return rid

    def reply(self, rid, timeout=None):
        with self.lock:
            assert self.lock.wait_for(lambda: rid in self.replies, self.reply_timeout if timeout is None else timeout), \
                "no reply to %d" % rid
            return self.replies.pop(rid)

    def ask(self, op, **fields):
        return self.reply(self.send(op, **fields))

    def result(self, op, **fields):
        answer = self.ask(op, **fields)
        assert answer["ok"], answer
        return answer["result"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)
        self.reader.join(timeout=5)
        self.proc.stdout.close()

    def ends_at(self, op, **fields):
        """Sends a request that the service is expected to end at, unanswered and with a failing status."""
        self.send(op, **fields)
        self.proc.wait(timeout=60)
        assert self.proc.returncode != 0, "the service ended with status 0"
        assert self.replies == {}, self.replies
        self.proc.stdin.close()
        self.proc.stdout.close()
