#!/usr/bin/env node
'use strict';
// A stand-in for the relay server, for the remote-screens host's tests, and for test
// screens that reach the host through it. Written from the relay protocol as the host
// sees it, independently of the host's code.
//
// Run:  node fake-relay.js [--tls CERT KEY] [--product ID] [--prefix /v1/remote] [--address A]
//   Listens on 127.0.0.1 (random port; with --address on A as well, for a host that
//   reaches it through a network of a test's own) and prints JSON lines: first
//   {"event":"listening","port":N,"url":"http(s)://127.0.0.1:N<prefix>"}, then one line
//   per thing that happens (below). Reads commands as JSON lines on stdin.
// Or:   const { startFakeRelay } = require('./fake-relay'); const relay = await startFakeRelay(opts);
//   relay.on('event', e => ...), relay.command({cmd: ...}), relay.events (every event so
//   far), relay.waitFor(predicate, ms), relay.close().
//
// Endpoints (under the prefix):
//   POST /hosts                         registration: needs "Authorization: Bearer T" and a
//                                       JSON body {pk, secret}; answers {"hostId": "h<N>"}.
//   GET  /hosts/{id}/connect?role=host  the host's WebSocket: needs X-Remote-Host-Secret equal
//                                       to the registered secret (else 401; unknown id: 404),
//                                       and subprotocols "<product>.v1" and "ticket.<T>";
//                                       accepts "<product>.v1". Sends {"op":"ready"} on open.
//   GET  /screen?device=D&name=N&platform=P[&host=ID]
//                                       a test screen's WebSocket (the newest host when no
//                                       host is named). The relay gives it a cid, tells the
//                                       screen {"op":"relay-welcome","cid"}, and sends the
//                                       host {"op":"open","cid","device","info"}; the screen's
//                                       text messages (JSON objects) go to the host with "cid"
//                                       set; its binary frames go with their first 4 bytes set
//                                       to the cid; the host's text messages with that "cid" and
//                                       binary frames whose first 4 bytes are the cid come back
//                                       to the screen; a host "kick" closes the screen socket
//                                       (4001, the kick's reason) after passing the kick on;
//                                       the screen's close sends the host {"op":"close","cid"}.
//   "push" from the host is answered with "push-result" (see the push switch).
//
// Switches, {"cmd":"set", NAME: VALUE} (also --NAME VALUE on the command line):
//   register: "ok" | "refuse" (drop the TCP connection) | "timeout" (never answer) |
//             "403" (403 {"error":"forbidden host"}) | "empty-id" (200 {"hostId":""}) |
//             "5xx" (502, an HTML body) | "201" (201 with a host id) | "bad-id" (200 {"hostId":"../x"})
//   upgrade:  "ok" | "401" | "404" | "no-protocol" | "other-protocol"
//   onOpen:   "ready" | "silent" | "ready-spaced" ({"op": "ready"} with a blank)
//   push:     "ok" | "silent" | "drop" | "error:TEXT" | "gone:ID,ID"
//   echo:     "off" | "on" (every text message from the host is sent back, and not recorded)
//   accept:   "ok" | "silent" (new TCP connections are accepted and never answered: no TLS
//             handshake, no HTTP answer, as a wedged relay or a middlebox would do)
// Actions:
//   {"cmd":"close","code":N,"reason":R}  close the host socket (no code: a frame without payload)
//   {"cmd":"drop"}                       destroy the host's TCP connection
//   {"cmd":"send","text":T} / {"cmd":"sendBinary","hex":H}
//   {"cmd":"sendSized","bytes":N}        one text message of exactly N bytes
//   {"cmd":"ping","data":T}              a WebSocket ping (the pong is an event)
//   {"cmd":"forget","hostId":ID}         the relay no longer knows that host
//   {"cmd":"freeze"}                     a hung relay: the host socket is no longer read, and
//                                        nothing more is sent on it (screens' traffic is dropped)
//   {"cmd":"stopReading","chatterMs":N}  the host socket is no longer read; what screens send
//                                        still goes to the host, and with chatterMs so does
//                                        {"op":"chatter"} every N ms
// Events: register {authorization, body, status}, upgrade {hostId, secret, protocols,
//   accepted, status}, hostConnected {hostId}, hostText {text}, hostBinary {hex},
//   hostClose {code, reason}, hostGone, pong {data}, hostPing {length}, screenOpen {cid, device},
//   screenClose {cid}, push {message}, held (a connection taken silently). Every event has
//   "at" (ms, monotonic).

const http = require('http');
const net = require('net');
const https = require('https');
const fs = require('fs');
const path = require('path');
const { EventEmitter } = require('events');
const { URL } = require('url');

function loadWs() {
  try {
    return require('ws');
  } catch (e) {
    return require(path.join(__dirname, '../../../.cache/deps/node_modules/ws'));
  }
}
const { WebSocketServer } = loadWs();

const now = () => Number(process.hrtime.bigint() / 1000000n);

class FakeRelay extends EventEmitter {
  constructor(opts) {
    super();
    this.product = opts.product || 'lumareth';
    this.prefix = (opts.prefix || '').replace(/\/+$/, '');
    this.switches = { register: 'ok', upgrade: 'ok', onOpen: 'ready', push: 'ok', echo: 'off', accept: 'ok' };
    for (const k of Object.keys(this.switches)) if (opts[k]) this.switches[k] = opts[k];
    this.hosts = new Map(); // hostId -> {secret, pk, authorization}
    this.nextHost = 1;
    this.host = null; // the newest host socket {ws, hostId}
    this.hostSockets = new Map(); // hostId -> ws
    this.screens = new Map(); // cid -> {ws, hostId}
    this.nextCid = 1;
    this.events = [];
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024,
      handleProtocols: (protocols) => this.chooseProtocol(protocols) });
    const handler = (req, res) => this.onRequest(req, res);
    this.server = opts.tls
      ? https.createServer({ cert: fs.readFileSync(opts.tls[0]), key: fs.readFileSync(opts.tls[1]) }, handler)
      : http.createServer(handler);
    this.server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    this.tls = !!opts.tls;
    this.address = opts.address || '127.0.0.1';
    // Every TCP connection comes in here first, so that it can be held without an answer,
    // and so that close() ends them all, those of frozen host sockets too.
    this.sockets = new Set();
    this.front = net.createServer((socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
      if (this.switches.accept !== 'silent') return this.server.emit('connection', socket);
      this.record('held', {});
      socket.on('error', () => {});
    });
  }

  listen() {
    return new Promise((resolve) => this.front.listen(0, this.address === '127.0.0.1' ? '127.0.0.1' : '0.0.0.0', () => {
      this.port = this.front.address().port;
      this.url = `${this.tls ? 'https' : 'http'}://127.0.0.1:${this.port}${this.prefix}`;
      this.record('listening', { port: this.port, url: this.url });
      resolve(this);
    }));
  }

  record(event, fields = {}) {
    const e = { event, at: now(), ...fields };
    this.events.push(e);
    this.emit('event', e);
    return e;
  }

  // Resolves with the first event (already seen or coming) that matches.
  waitFor(match, ms = 10000, from = 0) {
    const found = this.events.slice(from).find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { this.off('event', on); reject(new Error(`fake relay: no matching event in ${ms} ms`)); }, ms);
      const on = (e) => { if (match(e)) { clearTimeout(timer); this.off('event', on); resolve(e); } };
      this.on('event', on);
    });
  }

  route(pathname) {
    if (!pathname.startsWith(this.prefix)) return null;
    return pathname.slice(this.prefix.length);
  }

  onRequest(req, res) {
    const url = new URL(req.url, 'http://relay');
    const route = this.route(url.pathname);
    if (req.method !== 'POST' || route !== '/hosts') {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"error":"not found"}');
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => this.register(req, res, Buffer.concat(chunks).toString('utf8')));
  }

  register(req, res, text) {
    let body = null;
    try { body = JSON.parse(text); } catch (e) { /* recorded as null */ }
    const authorization = req.headers.authorization || '';
    const mode = this.switches.register;
    const answer = (status, payload, type = 'application/json') => {
      this.record('register', { authorization, contentType: req.headers['content-type'] || '', body, status });
      res.writeHead(status, { 'content-type': type });
      res.end(payload);
    };
    if (mode === 'refuse') { this.record('register', { authorization, body, status: 0 }); req.socket.destroy(); return; }
    if (mode === 'timeout') { this.record('register', { authorization, body, status: -1 }); return; }
    if (mode === '403') return answer(403, '{"error":"forbidden host"}');
    if (mode === 'empty-id') return answer(200, '{"hostId":""}');
    if (mode === '5xx') return answer(502, '<html>bad gateway</html>', 'text/html');
    if (mode === 'bad-id') return answer(200, '{"hostId":"../x"}');
    if (!authorization.startsWith('Bearer ') || !body || typeof body.secret !== 'string' || typeof body.pk !== 'string') {
      return answer(400, '{"error":"bad registration"}');
    }
    const hostId = `h${this.nextHost++}`;
    this.hosts.set(hostId, { secret: body.secret, pk: body.pk, authorization });
    answer(mode === '201' ? 201 : 200, JSON.stringify({ hostId }));
  }

  chooseProtocol(protocols) {
    if (this.switches.upgrade === 'no-protocol') return false;
    if (this.switches.upgrade === 'other-protocol') return 'other.v9';
    const wanted = `${this.product}.v1`;
    return protocols.has(wanted) ? wanted : false;
  }

  reject(socket, status) {
    socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
  }

  onUpgrade(req, socket, head) {
    const url = new URL(req.url, 'http://relay');
    const route = this.route(url.pathname) || '';
    if (route === '/screen') return this.onScreenUpgrade(req, socket, head, url);
    const m = /^\/hosts\/([^/]+)\/connect$/.exec(route);
    const protocols = (req.headers['sec-websocket-protocol'] || '').split(',').map((p) => p.trim()).filter(Boolean);
    const secret = req.headers['x-remote-host-secret'] || null;
    const hostId = m ? m[1] : null;
    const fail = (status) => {
      this.record('upgrade', { hostId, secret, protocols, rawProtocols: req.headers['sec-websocket-protocol'] || '', accepted: false, status });
      this.reject(socket, status);
    };
    if (!m || url.searchParams.get('role') !== 'host') return fail(404);
    if (this.switches.upgrade === '401') return fail(401);
    if (this.switches.upgrade === '404') return fail(404);
    const known = this.hosts.get(hostId);
    if (!known) return fail(404);
    if (known.secret !== secret) return fail(401);
    if (protocols.length !== 2 || protocols[0] !== `${this.product}.v1` || !protocols[1].startsWith('ticket.')) return fail(400);
    this.record('upgrade', { hostId, secret, protocols, rawProtocols: req.headers['sec-websocket-protocol'], accepted: true, status: 101 });
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onHost(ws, hostId));
  }

  onHost(ws, hostId) {
    this.host = { ws, hostId };
    this.hostSockets.set(hostId, ws);
    this.record('hostConnected', { hostId, protocol: ws.protocol });
    ws.on('message', (data, isBinary) => (isBinary ? this.fromHostBinary(data) : this.fromHostText(data.toString('utf8'))));
    ws.on('pong', (data) => this.record('pong', { data: data.toString('utf8') }));
    ws.on('ping', (data) => this.record('hostPing', { length: data.length }));
    ws.on('close', (code, reason) => {
      clearInterval(ws.chatter);
      this.record('hostClose', { hostId, code, reason: reason.toString('utf8') });
      if (this.host && this.host.ws === ws) this.host = null;
      if (this.hostSockets.get(hostId) === ws) this.hostSockets.delete(hostId);
    });
    ws.on('error', () => {});
    ws._socket.on('close', () => this.record('hostGone', { hostId }));
    const open = this.switches.onOpen;
    if (open === 'ready') ws.send('{"op":"ready"}');
    if (open === 'ready-spaced') ws.send('{"op": "ready"}');
  }

  fromHostText(text) {
    if (this.switches.echo === 'on') { this.host.ws.send(text); return; }
    this.record('hostText', { text });
    let msg = null;
    try { msg = JSON.parse(text); } catch (e) { return; }
    if (!msg || typeof msg !== 'object') return;
    if (msg.op === 'push') return this.answerPush(msg);
    if (typeof msg.cid === 'number' && this.screens.has(msg.cid)) {
      const screen = this.screens.get(msg.cid);
      screen.ws.send(text);
      if (msg.op === 'kick') screen.ws.close(4001, String(msg.reason || 'kicked').slice(0, 120));
    }
  }

  fromHostBinary(data) {
    this.record('hostBinary', { hex: data.length <= 4096 ? data.toString('hex') : null, length: data.length });
    if (data.length < 4) return;
    const screen = this.screens.get(data.readUInt32BE(0));
    if (screen) screen.ws.send(data, { binary: true });
  }

  answerPush(msg) {
    this.record('push', { message: msg });
    const mode = this.switches.push;
    const ws = this.host && this.host.ws;
    if (!ws || mode === 'silent') return;
    if (mode === 'drop') { ws.terminate(); return; }
    const result = { op: 'push-result', ref: msg.ref };
    if (mode.startsWith('error:')) result.error = mode.slice(6);
    const gone = mode.startsWith('gone:') ? mode.slice(5).split(',') : [];
    result.results = (msg.targets || []).map((t) => ({ screen: t.screen, ok: !gone.includes(t.screen), gone: gone.includes(t.screen), reason: gone.includes(t.screen) ? 'unregistered' : null }));
    ws.send(JSON.stringify(result));
  }

  onScreenUpgrade(req, socket, head, url) {
    const hostId = url.searchParams.get('host');
    const hostWs = hostId ? this.hostSockets.get(hostId) : this.host && this.host.ws;
    if (!hostWs) return this.reject(socket, 503);
    const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });
    wss.handleUpgrade(req, socket, head, (ws) => {
      const cid = this.nextCid++;
      const device = url.searchParams.get('device') || '';
      const info = { name: url.searchParams.get('name') || '', platform: url.searchParams.get('platform') || '', addr: '127.0.0.1' };
      this.screens.set(cid, { ws, hostWs });
      this.record('screenOpen', { cid, device });
      ws.send(JSON.stringify({ op: 'relay-welcome', cid }));
      hostWs.send(JSON.stringify({ op: 'open', cid, device, info }));
      ws.on('message', (data, isBinary) => {
        if (hostWs.readyState !== hostWs.OPEN || hostWs.frozen) return;
        if (isBinary) {
          const frame = Buffer.from(data);
          if (frame.length >= 4) frame.writeUInt32BE(cid, 0);
          hostWs.send(frame, { binary: true });
          return;
        }
        let msg = null;
        try { msg = JSON.parse(data.toString('utf8')); } catch (e) { return; }
        if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
        msg.cid = cid;
        hostWs.send(JSON.stringify(msg));
      });
      ws.on('error', () => {});
      ws.on('close', () => {
        this.screens.delete(cid);
        this.record('screenClose', { cid });
        if (hostWs.readyState === hostWs.OPEN && !hostWs.frozen) hostWs.send(JSON.stringify({ op: 'close', cid }));
      });
      hostWs.once('close', () => { if (ws.readyState === ws.OPEN) ws.close(1001, 'host gone'); });
    });
  }

  command(c) {
    const ws = this.host && this.host.ws;
    switch (c.cmd) {
      case 'set':
        for (const [k, v] of Object.entries(c)) if (k !== 'cmd') this.switches[k] = v;
        return true;
      case 'close':
        if (!ws) return false;
        if (c.code === undefined || c.code === null) ws.close(); else ws.close(c.code, c.reason || '');
        return true;
      case 'drop':
        if (!ws) return false;
        ws.terminate();
        return true;
      case 'send':
        if (!ws) return false;
        ws.send(c.text);
        return true;
      case 'sendBinary':
        if (!ws) return false;
        ws.send(Buffer.from(c.hex, 'hex'), { binary: true });
        return true;
      case 'sendSized': {
        if (!ws) return false;
        const head = '{"op":"sized","pad":"';
        const tail = '"}';
        ws.send(head + 'a'.repeat(c.bytes - head.length - tail.length) + tail);
        return true;
      }
      case 'ping':
        if (!ws) return false;
        ws.ping(c.data || '');
        return true;
      case 'forget':
        this.hosts.delete(c.hostId);
        return true;
      case 'freeze':
      case 'stopReading':
        if (!ws) return false;
        FakeRelay.stopReading(ws._socket);
        if (c.cmd === 'freeze') ws.frozen = true;
        if (c.chatterMs) ws.chatter = setInterval(() => ws.send('{"op":"chatter"}'), c.chatterMs);
        return true;
      default:
        return false;
    }
  }

  // Nothing more is read from the socket: what its peer sends stays in the kernel's
  // buffers, until they fill and the peer's writes stall. ws resumes a paused socket by
  // itself now and then; this one stays paused.
  static stopReading(socket) {
    socket.pause();
    socket.resume = () => socket;
  }

  close() {
    for (const s of this.screens.values()) s.ws.terminate();
    for (const ws of this.hostSockets.values()) { clearInterval(ws.chatter); ws.terminate(); }
    for (const socket of this.sockets) socket.destroy();
    this.server.close();
    return new Promise((resolve) => this.front.close(() => resolve()));
  }
}

async function startFakeRelay(opts = {}) {
  return new FakeRelay(opts).listen();
}

module.exports = { startFakeRelay, FakeRelay };

if (require.main === module) {
  const opts = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, '');
    if (name === 'tls') { opts.tls = [argv[i + 1], argv[i + 2]]; i += 2; } else { opts[name] = argv[++i]; }
  }
  startFakeRelay(opts).then((relay) => {
    const print = (e) => process.stdout.write(JSON.stringify(e) + '\n');
    relay.events.forEach(print);
    relay.on('event', print);
    const rl = require('readline').createInterface({ input: process.stdin });
    rl.on('line', (line) => {
      if (!line.trim()) return;
      let c;
      try { c = JSON.parse(line); } catch (e) { print({ event: 'badCommand', line }); return; }
      print({ event: 'done', cmd: c.cmd, ok: relay.command(c) });
    });
    rl.on('close', () => relay.close().then(() => process.exit(0)));
  });
}
