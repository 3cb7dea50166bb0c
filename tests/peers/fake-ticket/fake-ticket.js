#!/usr/bin/env node
'use strict';
// A stand-in for the local service's ticket endpoint, POST /_shell/ticket, for the
// remote-screens host's tests. Written from the ticket protocol, independently of the
// host's code.
//
// Run:  node fake-ticket.js [--token SHELL_TOKEN] [--mode MODE] [--owner SUB]
//   Listens on 127.0.0.1 (random port), prints {"event":"listening","port":N,"url":...}
//   and one {"event":"ticket",...} line per request; reads {"cmd":"set",...} lines.
// Or:   const { startFakeTicket } = require('./fake-ticket'); const t = await startFakeTicket(opts);
//   t.set({mode, owner}), t.requests, t.url, t.close().
//
// A request without the right X-Lumareth-Shell header gets 401 {"message":"bad shell token"}.
// Modes:
//   signedIn      200 {"signedIn":true,"jwt":<JWT-shaped ticket whose payload has sub=owner>}
//   signedOut     200 {"signedIn":false,"jwt":"ignored.jwt.here"}
//   emptyJwt      200 {"signedIn":true,"jwt":""}
//   numericJwt    200 {"signedIn":true,"jwt":42}
//   noSub         200 with a JWT-shaped ticket whose payload has no "sub"
//   notJwt        200 {"jwt":"plain-ticket"}
//   unauthorized  401 {"message":"Sign in again."}
//   unavailable   503 with a body that is not JSON
//   noAnswer      never answers
//   message:TEXT  200 {"message":TEXT} (no jwt)

const http = require('http');

const b64u = (text) => Buffer.from(text).toString('base64url');
const jwtFor = (payload) => `${b64u('{"alg":"ES256","typ":"JWT"}')}.${b64u(JSON.stringify(payload))}.${b64u('signature')}`;

class FakeTicket {
  constructor(opts) {
    this.token = opts.token || 'shell-token';
    this.mode = opts.mode || 'signedIn';
    this.owner = opts.owner || 'user-1';
    this.requests = [];
    this.held = [];
    this.server = http.createServer((req, res) => this.onRequest(req, res));
    this.listeners = [];
  }

  listen() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => {
      this.port = this.server.address().port;
      this.url = `http://127.0.0.1:${this.port}`;
      this.ticketUrl = `${this.url}/_shell/ticket`;
      resolve(this);
    }));
  }

  set(fields) {
    if (fields.mode !== undefined) this.mode = fields.mode;
    if (fields.owner !== undefined) this.owner = fields.owner;
  }

  ticket() { return jwtFor({ sub: this.owner, iat: 1 }); }

  onRequest(req, res) {
    req.resume();
    req.on('end', () => {
      const entry = { event: 'ticket', method: req.method, path: req.url, shell: req.headers['x-lumareth-shell'] || null, mode: this.mode };
      this.requests.push(entry);
      this.listeners.forEach((l) => l(entry));
      const json = (status, body) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(JSON.stringify(body)); };
      if (req.method !== 'POST' || req.url !== '/_shell/ticket') return json(404, { message: 'not found' });
      if (entry.shell !== this.token) return json(401, { message: 'bad shell token' });
      const mode = this.mode;
      if (mode === 'signedIn') return json(200, { signedIn: true, jwt: this.ticket() });
      if (mode === 'signedOut') return json(200, { signedIn: false, jwt: 'ignored.jwt.here' });
      if (mode === 'emptyJwt') return json(200, { signedIn: true, jwt: '' });
      if (mode === 'numericJwt') return json(200, { signedIn: true, jwt: 42 });
      if (mode === 'noSub') return json(200, { signedIn: true, jwt: jwtFor({ iat: 1 }) });
      if (mode === 'notJwt') return json(200, { jwt: 'plain-ticket' });
      if (mode === 'unauthorized') return json(401, { message: 'Sign in again.' });
      if (mode === 'unavailable') { res.writeHead(503, { 'content-type': 'text/plain' }); res.end('service unavailable'); return; }
      if (mode === 'noAnswer') { this.held.push(res); return; }
      if (mode.startsWith('message:')) return json(200, { message: mode.slice(8) });
      return json(500, { message: `unknown mode ${mode}` });
    });
  }

  close() {
    for (const res of this.held) res.socket && res.socket.destroy();
    return new Promise((resolve) => { this.server.close(() => resolve()); this.server.closeAllConnections && this.server.closeAllConnections(); });
  }
}

async function startFakeTicket(opts = {}) {
  return new FakeTicket(opts).listen();
}

module.exports = { startFakeTicket, jwtFor };

if (require.main === module) {
  const opts = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) opts[argv[i].replace(/^--/, '')] = argv[i + 1];
  startFakeTicket(opts).then((t) => {
    const print = (e) => process.stdout.write(JSON.stringify(e) + '\n');
    print({ event: 'listening', port: t.port, url: t.url });
    t.listeners.push(print);
    const rl = require('readline').createInterface({ input: process.stdin });
    rl.on('line', (line) => { try { t.set(JSON.parse(line)); print({ event: 'done' }); } catch (e) { print({ event: 'badCommand', line }); } });
    rl.on('close', () => t.close().then(() => process.exit(0)));
  });
}
