'use strict';
// A fake screen application for the end-to-end tests, written from the protocol
// description with Node's own crypto (independently of the host's code, so that the two
// cross-check each other).
//
// It talks to the host through a relay socket: relay ops as JSON text, channel frames as
// binary messages. `FakeScreen.connect(url)` opens the fake relay's screen endpoint; any
// object with send(data) and on('message', (data, isBinary)) works as the socket.
//
// What it does:
//   pair()        "pair" → "pair-commit" → "pair-nonce" → "pair-reveal": checks the
//                 commitment against the revealed nonce, computes the 6-digit code and
//                 the host's and its own fingerprints; result() waits for "pair-ok" or
//                 "pair-denied".
//   handshake()   "hs1" → "hs2": derives both channel keys.
//   send(obj)     one JSON message, cut into pieces of 196,608 bytes; received frames are
//                 opened with exactly the next counter and reassembled into messages.
//   request(fields)  a "req" (an id of its own unless given); resolves with the "res" for
//                 that id. api(method, path, body) does the same for the host's /_remote
//                 API and reads the JSON answer.
//   openStream(sid, path)  an "open"; the returned ScreenStream gets the host's "opened",
//                 "text", "close" and stream data for that sid. Each open has a serial of
//                 its own: a newer open on the same sid takes its messages over.
//   registerSigningKey(), decision(target, fields), signDecision(payload, key)
//                 a P-256 signing key sent as "signPub", and decisions signed with it
//                 ("qxd1." base64url(payload) "." base64url(r‖s)).
// Misbehaviour is done through the lower-level calls (sendOp, sealFrame, sendFrame, ...).

const crypto = require('crypto');
const path = require('path');

function loadWs() {
  try {
    return require('ws');
  } catch {
    return require(path.join(__dirname, '../../.cache/deps/node_modules/ws'));
  }
}

const PIECE_MAX = 196608;
const b64u = (buf) => Buffer.from(buf).toString('base64url');
const fromB64u = (text) => Buffer.from(text, 'base64url');
const ascii = (text) => Buffer.from(text, 'utf8');
const sha256 = (...parts) => {
  const h = crypto.createHash('sha256');
  for (const p of parts) h.update(p);
  return h.digest();
};

function fingerprint(pub) {
  const d = sha256(ascii('zr-fp-v1'), ascii(b64u(pub)));
  return (d.readBigUInt64BE(0) % 1000000000000n).toString().padStart(12, '0');
}
const grouped = (digits) => digits.match(/.{1,4}/g).join(' ');

function shortCode(screenPub, hostPub, screenNonce, hostNonce) {
  const d = sha256(ascii('zr-sas-v1'), screenPub, hostPub, screenNonce, hostNonce);
  return (d.readUInt32BE(0) % 1000000).toString().padStart(6, '0');
}

function newKey() {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  return { ecdh, pub: ecdh.getPublicKey(null, 'uncompressed') };
}

// A 65-byte point that starts with 0x04 but is not on the curve.
function offCurveKey() {
  const pub = Buffer.from(newKey().pub);
  pub[64] ^= 1;
  return pub;
}

class Waiter {
  constructor() {
    this.items = [];
    this.waiting = [];
  }
  push(item) {
    const i = this.waiting.findIndex((w) => w.match(item));
    if (i >= 0) {
      const [w] = this.waiting.splice(i, 1);
      clearTimeout(w.timer);
      w.resolve(item);
    } else {
      this.items.push(item);
    }
  }
  next(match, what, timeoutMs = 20000) {
    const i = this.items.findIndex(match);
    if (i >= 0) return Promise.resolve(this.items.splice(i, 1)[0]);
    return new Promise((resolve, reject) => {
      const w = { match, resolve };
      w.timer = setTimeout(() => {
        this.waiting.splice(this.waiting.indexOf(w), 1);
        reject(new Error(`fake screen: no ${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiting.push(w);
    });
  }
  // True when nothing matching arrives within `ms` (for "no answer" checks).
  async none(match, ms) {
    try {
      await this.next(match, 'item', ms);
      return false;
    } catch {
      return true;
    }
  }
}

// The host's messages that belong to a stream.
const STREAM_TYPES = ['opened', 'text', 'close'];

// One "open" of the screen, identified by its serial; its sid's messages come to it
// until the host closes it or a newer open takes the sid.
class ScreenStream {
  constructor(screen, sid, serial) {
    this.screen = screen;
    this.sid = sid;
    this.serial = serial;
    this.received = new Waiter();
  }
  receive(message) {
    if (message.t === 'close' && this.screen.streams.get(this.sid) === this) this.screen.streams.delete(this.sid);
    this.received.push(message);
  }
  // The next "opened", "text", "close" or stream data ({t: "data", data}); `t` limits it.
  next(t, timeoutMs) {
    return this.received.next((m) => t === undefined || m.t === t, `${t || 'message'} on stream ${this.sid}#${this.serial}`, timeoutMs);
  }
  nothingWithin(ms) { return this.received.none(() => true, ms); }
  text(d) { this.screen.send({ t: 'text', sid: this.sid, d }); }
  data(bytes) { this.screen.sendStreamData(this.sid, bytes); }
  close(code, reason) { this.screen.send({ t: 'close', sid: this.sid, code, reason }); }
}

// A P-256 signing key: the private KeyObject and the 65-byte uncompressed public point.
function newSigningKey() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const jwk = publicKey.export({ format: 'jwk' });
  return { privateKey, pub: Buffer.concat([Buffer.from([4]), fromB64u(jwk.x), fromB64u(jwk.y)]) };
}

// "qxd1." + base64url(payload JSON) + "." + base64url(signature); the signature covers the
// ASCII text up to the second dot. `payload` may be a value or the JSON text itself.
function signDecision(payload, privateKey, { dsaEncoding = 'ieee-p1363' } = {}) {
  const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
  const signed = 'qxd1.' + b64u(Buffer.from(text, 'utf8'));
  const signature = crypto.sign('sha256', Buffer.from(signed, 'ascii'), { key: privateKey, dsaEncoding });
  return `${signed}.${b64u(signature)}`;
}

class FakeScreen {
  constructor(socket, { id, name = 'Test tablet', platform = 'ios', cid = 0 } = {}) {
    this.socket = socket;
    this.id = id;
    this.name = name;
    this.platform = platform;
    this.cid = cid; // put in front of frames; the relay routes by the socket
    this.key = newKey();
    this.ops = new Waiter();
    this.messages = new Waiter();
    this.streamData = [];
    this.frameErrors = [];
    this.pieces = [];
    this.arrivals = []; // the "t" of every JSON message from the host, in arrival order
    this.streams = new Map(); // sid -> the newest ScreenStream on it
    this.streamSerial = 0;
    this.nextRequest = 0;
    this.closed = new Promise((resolve) => {
      socket.on('close', (code, reason) => resolve({ code, reason: String(reason) }));
    });
    socket.on('message', (data, isBinary) => {
      if (isBinary) return this.onFrame(Buffer.from(data));
      const op = JSON.parse(data.toString());
      if (op.op === 'relay-welcome') this.relayCid = op.cid;
      return this.ops.push(op);
    });
  }

  static connect(url, options) {
    const WebSocket = loadWs();
    const ws = new WebSocket(url);
    return new Promise((resolve, reject) => {
      ws.once('open', () => resolve(new FakeScreen(ws, options)));
      ws.once('error', reject);
    });
  }

  close() {
    this.socket.close();
  }

  sendOp(message) {
    this.socket.send(JSON.stringify(message));
  }
  nextOp(ops, timeoutMs) {
    const wanted = [].concat(ops);
    return this.ops.next((m) => wanted.includes(m.op), wanted.join('/'), timeoutMs);
  }

  // Pairing up to the reveal. Returns what the screen shows and checked.
  async pair({ pk = this.key.pub, device = this.id, nonce = crypto.randomBytes(32), name = this.name } = {}) {
    const pair = { op: 'pair', pk: typeof pk === 'string' ? pk : b64u(pk), device, platform: this.platform };
    if (name !== undefined) pair.name = name;
    this.sendOp(pair);
    const commit = await this.nextOp(['pair-commit', 'pair-denied']);
    if (commit.op === 'pair-denied') return { denied: commit.reason };
    this.hostKey = fromB64u(commit.pk);
    this.sendOp({ op: 'pair-nonce', n: typeof nonce === 'string' ? nonce : b64u(nonce) });
    const reveal = await this.nextOp(['pair-reveal', 'pair-denied']);
    if (reveal.op === 'pair-denied') return { denied: reveal.reason };
    const hostNonce = fromB64u(reveal.n);
    const expected = sha256(ascii('zr-commit-v1'), this.hostKey, this.key.pub, hostNonce);
    if (hostNonce.length !== 32 || b64u(expected) !== commit.commit) {
      throw new Error('fake screen: the revealed nonce does not match the commitment');
    }
    const fp = fingerprint(this.key.pub);
    const hostFp = fingerprint(this.hostKey);
    return {
      code: shortCode(this.key.pub, this.hostKey, nonce, hostNonce),
      fingerprint: grouped(fp),
      fingerprintDigits: fp,
      hostFingerprint: hostFp,
    };
  }

  // "pair-ok" or the reason of "pair-denied".
  async result(timeoutMs) {
    const answer = await this.nextOp(['pair-ok', 'pair-denied'], timeoutMs);
    return answer.op === 'pair-ok' ? 'ok' : answer.reason;
  }

  // "hs1" → "hs2" with the host id the channel salt names. Returns the host's answer op.
  async handshake(hostId, { e, n } = {}) {
    const eph = newKey();
    const nonce = crypto.randomBytes(16);
    this.sendOp({ op: 'hs1', e: e ?? b64u(eph.pub), n: n ?? b64u(nonce) });
    const answer = await this.nextOp(['hs2', 'unpaired', 'kick']);
    if (answer.op !== 'hs2') return answer;
    const hostEph = fromB64u(answer.e);
    const hostNonce = fromB64u(answer.n);
    const ikm = Buffer.concat([
      eph.ecdh.computeSecret(this.hostKey), // host static × screen ephemeral
      this.key.ecdh.computeSecret(hostEph), // host ephemeral × screen static
      eph.ecdh.computeSecret(hostEph),
      this.key.ecdh.computeSecret(this.hostKey),
    ]);
    const salt = sha256(ascii('zr-chan-v1'), this.key.pub, this.hostKey, eph.pub, hostEph, nonce, hostNonce,
      ascii(hostId), ascii('\n'), ascii(this.id));
    const okm = Buffer.from(crypto.hkdfSync('sha256', ikm, salt, ascii('zr-chan-v1 keys'), 64));
    this.hostId = hostId;
    this.c2h = okm.subarray(0, 32);
    this.h2c = okm.subarray(32, 64);
    this.sendCounter = 0n;
    this.receiveCounter = 0n;
    this.pieces = [];
    return answer;
  }

  sealFrame(plain, counter = this.sendCounter++) {
    const header = Buffer.alloc(12);
    header.writeUInt32BE(this.cid, 0);
    header.writeBigUInt64BE(BigInt(counter), 4);
    const iv = Buffer.concat([Buffer.alloc(4), header.subarray(4)]);
    const cipher = crypto.createCipheriv('aes-256-gcm', this.c2h, iv);
    cipher.setAAD(ascii('c2h'));
    return Buffer.concat([header, cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
  }
  sendFrame(frame) {
    this.socket.send(frame, { binary: true });
  }
  sendPiece(kind, bytes) {
    this.sendFrame(this.sealFrame(Buffer.concat([Buffer.from([kind]), Buffer.from(bytes)])));
  }
  send(message) {
    const text = Buffer.from(JSON.stringify(message));
    let offset = 0;
    do {
      const end = Math.min(offset + PIECE_MAX, text.length);
      this.sendPiece(end === text.length ? 0 : 1, text.subarray(offset, end));
      offset = end;
    } while (offset < text.length);
  }
  sendStreamData(streamId, data) {
    const head = Buffer.alloc(5);
    head[0] = 2;
    head.writeUInt32BE(streamId, 1);
    this.sendFrame(this.sealFrame(Buffer.concat([head, Buffer.from(data)])));
  }

  onFrame(frame) {
    if (!this.h2c || frame.length < 28) return this.frameErrors.push('short');
    const counter = frame.readBigUInt64BE(4);
    if (counter !== this.receiveCounter) return this.frameErrors.push(`counter ${counter}, not ${this.receiveCounter}`);
    const iv = Buffer.concat([Buffer.alloc(4), frame.subarray(4, 12)]);
    const decipher = crypto.createDecipheriv('aes-256-gcm', this.h2c, iv);
    decipher.setAAD(ascii('h2c'));
    decipher.setAuthTag(frame.subarray(frame.length - 16));
    let plain;
    try {
      plain = Buffer.concat([decipher.update(frame.subarray(12, frame.length - 16)), decipher.final()]);
    } catch {
      return this.frameErrors.push('does not open');
    }
    this.receiveCounter++;
    if (plain.length === 0) return undefined;
    if (plain[0] === 2) return this.onStreamData(plain.readUInt32BE(1), plain.subarray(5));
    this.pieces.push(plain.subarray(1));
    if (plain[0] === 1) return undefined;
    const text = Buffer.concat(this.pieces).toString();
    const message = JSON.parse(text);
    this.arrivals.push(message.t);
    const stream = STREAM_TYPES.includes(message.t) && this.streams.get(message.sid);
    if (stream) stream.receive(message);
    else this.messages.push({ message, pieces: this.pieces.length });
    this.pieces = [];
    return undefined;
  }

  onStreamData(sid, data) {
    const stream = this.streams.get(sid);
    if (stream) stream.receive({ t: 'data', sid, data });
    else this.streamData.push({ sid, data });
  }

  async request(fields, timeoutMs) {
    const id = 'id' in fields ? fields.id : `r${++this.nextRequest}`;
    this.send({ t: 'req', ...fields, id });
    const same = (m) => m.message.t === 'res' && JSON.stringify(m.message.id) === JSON.stringify(id ?? null);
    return (await this.messages.next(same, `res for ${JSON.stringify(id)}`, timeoutMs)).message;
  }

  // A /_remote call: the status and the answer's JSON.
  async api(method, path, body) {
    const res = await this.request({ m: method, p: path, b: body === undefined ? undefined : JSON.stringify(body) });
    return { status: res.s, json: JSON.parse(res.b), contentType: res.ct };
  }

  openStream(sid, path) {
    const stream = new ScreenStream(this, sid, ++this.streamSerial);
    this.streams.set(sid, stream);
    this.send({ t: 'open', sid, p: path });
    return stream;
  }

  async registerSigningKey(signing = newSigningKey()) {
    const answer = await this.api('PUT', '/_remote/screen', { signPub: b64u(signing.pub) });
    if (answer.status === 200) this.signing = signing;
    return answer;
  }

  // The payload of a decision about `target`, to be signed with signDecision.
  decision(target, fields = {}) {
    const now = Date.now();
    return {
      v: 1, product: 'lumareth', host: this.hostId ?? '', screen: this.id, kind: 'remote.revoke', id: target,
      decision: 'allow', issuedAt: now, expiresAt: now + 60000, nonce: crypto.randomUUID(), extra: null, ...fields,
    };
  }

  // The next JSON message from the host; `t` limits it to one type.
  async nextMessage(t, timeoutMs) {
    const item = await this.messages.next((m) => t === undefined || m.message.t === t, `message ${t}`, timeoutMs);
    return item.message;
  }
}

module.exports = {
  FakeScreen, fingerprint, grouped, shortCode, newKey, offCurveKey, newSigningKey, signDecision, b64u, fromB64u, PIECE_MAX,
};
