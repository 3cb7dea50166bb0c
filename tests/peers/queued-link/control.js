'use strict';
// The control socket of tests/peers/queued-link (queued-link.py), for a test that runs
// inside it: the two sides' addresses, the host namespace, and commands that change the
// path while the test runs.
//
//   const link = queuedLink();      // null outside queued-link.py
//   await link.command({ cmd: 'outage', ms: 5000 });
//   const { up, down } = await link.stats();
//   spawn('ip', link.inHost(['program', ...args]))

const net = require('net');

class QueuedLink {
  constructor(env) {
    this.hostNs = env.QUEUED_LINK_HOST_NS;
    this.hostAddr = env.QUEUED_LINK_HOST_ADDR;
    this.relayAddr = env.QUEUED_LINK_RELAY_ADDR;
    this.socket = new net.Socket({ fd: Number(env.QUEUED_LINK_CONTROL_FD), readable: true, writable: true });
    this.socket.unref();
    this.buffer = '';
    this.waiting = [];
    this.socket.on('data', (data) => {
      this.buffer += data.toString('utf8');
      for (let end = this.buffer.indexOf('\n'); end >= 0; end = this.buffer.indexOf('\n')) {
        const line = JSON.parse(this.buffer.slice(0, end));
        this.buffer = this.buffer.slice(end + 1);
        const i = this.waiting.findIndex((w) => w.match(line));
        if (i >= 0) this.waiting.splice(i, 1)[0].resolve(line);
        if (this.waiting.length === 0) this.socket.unref();
      }
    });
  }

  // The socket keeps the process going only while an answer is awaited.
  next(match) {
    this.socket.ref();
    return new Promise((resolve) => this.waiting.push({ match, resolve }));
  }

  // Resolves once the path has taken the command.
  command(c) {
    const done = this.next((l) => l.event === 'done' && l.cmd === c.cmd);
    this.socket.write(JSON.stringify(c) + '\n');
    return done;
  }

  async stats() {
    const stats = this.next((l) => l.event === 'stats');
    await this.command({ cmd: 'stats' });
    return stats;
  }

  // Arguments for `ip` that run `command` in the host namespace.
  inHost(command) {
    return ['netns', 'exec', this.hostNs, ...command];
  }
}

function queuedLink(env = process.env) {
  return env.QUEUED_LINK_CONTROL_FD ? new QueuedLink(env) : null;
}

module.exports = { queuedLink };
