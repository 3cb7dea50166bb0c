'use strict';
// The fake relay's screen endpoint, seen from a stand-in host and a test screen: the
// cid, "open" and "close", text and binary routing both ways, and the kick.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { startFakeRelay } = require('./fake-relay.js');
const WebSocket = (() => { try { return require('ws'); } catch (e) { return require(path.join(__dirname, '../../../.cache/deps/node_modules/ws')); } })();

// Messages of a socket, waited for one by one.
function inbox(ws) {
  const items = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    const item = isBinary ? Buffer.from(data) : JSON.parse(data.toString('utf8'));
    const w = waiters.shift();
    if (w) w(item); else items.push(item);
  });
  return () => (items.length ? Promise.resolve(items.shift()) : new Promise((r) => waiters.push(r)));
}

test('routes a screen to the host and back', async (t) => {
  const relay = await startFakeRelay({});
  t.after(() => relay.close());
  const reg = await fetch(`${relay.url}/hosts`, { method: 'POST', headers: { authorization: 'Bearer t', 'content-type': 'application/json' }, body: JSON.stringify({ pk: 'p', secret: 's' }) });
  const { hostId } = await reg.json();
  const host = new WebSocket(`ws://127.0.0.1:${relay.port}/hosts/${hostId}/connect?role=host`, ['lumareth.v1', 'ticket.t'], { headers: { 'x-remote-host-secret': 's' } });
  const hostNext = inbox(host);
  assert.deepStrictEqual(await hostNext(), { op: 'ready' });

  const screen = new WebSocket(`ws://127.0.0.1:${relay.port}/screen?device=tab-1&name=Tab&platform=ios`);
  const screenNext = inbox(screen);
  const welcome = await screenNext();
  const open = await hostNext();
  assert.deepStrictEqual(open, { op: 'open', cid: welcome.cid, device: 'tab-1', info: { name: 'Tab', platform: 'ios', addr: '127.0.0.1' } });

  screen.send(JSON.stringify({ op: 'pair', pk: 'x', cid: 999 }));
  assert.deepStrictEqual(await hostNext(), { op: 'pair', pk: 'x', cid: welcome.cid });
  screen.send(Buffer.from('ffffffff0102', 'hex'));
  const frame = await hostNext();
  assert.strictEqual(frame.readUInt32BE(0), welcome.cid);

  host.send(JSON.stringify({ op: 'pair-commit', cid: welcome.cid }));
  assert.deepStrictEqual(await screenNext(), { op: 'pair-commit', cid: welcome.cid });
  const out = Buffer.alloc(30);
  out.writeUInt32BE(welcome.cid, 0);
  host.send(out);
  assert.deepStrictEqual(await screenNext(), out);

  const closed = new Promise((r) => screen.on('close', (code, reason) => r([code, reason.toString()])));
  host.send(JSON.stringify({ op: 'kick', cid: welcome.cid, reason: 'Handshake failed.' }));
  assert.deepStrictEqual(await screenNext(), { op: 'kick', cid: welcome.cid, reason: 'Handshake failed.' });
  assert.deepStrictEqual(await closed, [4001, 'Handshake failed.']);
  assert.deepStrictEqual(await hostNext(), { op: 'close', cid: welcome.cid });
  host.close();
});
