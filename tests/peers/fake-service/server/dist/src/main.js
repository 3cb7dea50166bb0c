// A stand-in for the local service lumareth-node, written from its launch
// contract and from what it must do for screens' requests and streams.
//
// Launch contract: it serves pages on 127.0.0.1, announces its URL with the
// ready line, and ends when its standard input closes.
// FAKE_SERVICE_MODE: ready (default), silent (never ready), crash (writes
// error lines and ends), localhost (announces http://localhost:PORT), blank
// (a ready line with nothing but white space after the word), badtext (a line
// that is not UTF-8 on both outputs before the ready line, and it keeps running
// when its input closes), badtext-late (such lines after the ready line).
// FAKE_SERVICE_OUTPUT_LINES=1: log lines around the ready line and one with a
// NUL byte inside, for the tests of how the shell echoes the service's output.
// FAKE_SERVICE_MARKER: a file written when standard input closes.
// FAKE_SERVICE_REPORT: a file that gets the service's process id and the raw
// bytes of LUMARETH_APP_EXE (in hexadecimal) as JSON at start.
// FAKE_SERVICE_PORT_FILE: a file that gets the service's port once it listens.
// FAKE_SERVICE_DRIVE_TOKEN: lets a test run app commands through its pages
// (drive.js); without it the pages only show the shell's state.
//
// Pages: "/" shows remote access, pairings, paired tablets, the update record
// and a team-window button (console-page.js); POST /_shell/ticket hands the
// shell's host a relay ticket (ticket.js).
//
// Screens' requests arrive on the same port. A raw front reads each request
// head itself, so that byte-exact answers can be scripted:
//   /api/echo...          answers 200 with the exact bytes it received (head and body)
//   /api/raw/NAME         answers the scripted bytes of NAME (see `rawAnswers`)
//   /api/raw/hold         a whole answer, then the connection stays open until
//   /api/raw/stall        no answer at all: the request waits until
//   /api/raw/held-count   answers how many connections are held
//   /api/raw/release      closes every held connection (later holds close at once)
// Everything else goes on to an http server:
//   /api/status/CODE      answers CODE with a small JSON body
//   /api/whoami           as the service checks the bridge: 401 unless X-Lumareth-Remote is the
//                         LUMARETH_REMOTE_TOKEN it was started with, else 200 with the screen's
//                         id and (decoded) name
//   /api/ws/refuse/CODE   answers a WebSocket upgrade with CODE
//   /api/ws/echo          a WebSocket: text "echo:" + text; commands "headers",
//                         "binary-hex:HEX", "close:CODE:REASON", "close-nocode", "drop",
//                         "flood:COUNT:BYTES" (COUNT texts of BYTES each, "N:" and then
//                         "f"s, each sent once the one before has gone into the socket);
//                         a binary message is answered "got-binary"
//   /api/ws/watch         a WebSocket that is told "closed CODE REASON" whenever an
//                         echo socket is closed by its peer
//   /api/ws/sink          a WebSocket that takes texts and answers nothing; it checks that
//                         each begins with its number ("0:", "1:", ...)
//   /api/flood, /api/sink JSON of the newest flood ({written, count}: texts gone into the
//                         socket so far) and sink ({count, bytes, inOrder, closed}: closed is
//                         null, or the close's {code, reason})
//   /api/large/N, /api/slow/MS  a large answer, a late one (load.js)
'use strict';
const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');
const { consolePage } = require('./console-page');
const { Drive, sameSecret } = require('./drive');
const { answerTicket } = require('./ticket');
const { answerLoad } = require('./load');

const mode = process.env.FAKE_SERVICE_MODE || 'ready';
const marker = process.env.FAKE_SERVICE_MARKER;
const report = process.env.FAKE_SERVICE_REPORT;
const npmDir = process.env.LUMARETH_NPM_DIR || path.join(__dirname, '../../../../../../.cache/deps/node_modules');

if (report) {
  // The environment as bytes: Node would decode the value lossily itself.
  const environ = fs.readFileSync('/proc/self/environ');
  let appExe = null;
  for (let start = 0; start < environ.length;) {
    let end = environ.indexOf(0, start);
    if (end < 0) end = environ.length;
    const entry = environ.subarray(start, end);
    if (entry.subarray(0, 17).toString('latin1') === 'LUMARETH_APP_EXE=') appExe = entry.subarray(17).toString('hex');
    start = end + 1;
  }
  fs.writeFileSync(report, JSON.stringify({ pid: process.pid, appExe }));
}

process.stdin.on('data', () => {});
process.stdin.on('end', () => {
  if (marker) fs.writeFileSync(marker, 'stdin closed\n');
  if (mode !== 'badtext') process.exit(0);
});

// A line that is not UTF-8 (a lone continuation byte and a cut sequence), then
// a plain one, on both outputs.
function badLines(label) {
  for (const out of [process.stdout, process.stderr]) {
    out.write(Buffer.concat([Buffer.from(`${label} bad `), Buffer.from([0x80, 0x41, 0xe2, 0x82]), Buffer.from('\n')]));
    out.write(`${label} after the bad line\n`);
  }
}

if (mode === 'badtext') {
  badLines('early');
  setInterval(() => {}, 1 << 30);
  return;
}

if (mode === 'crash') {
  console.error('starting up');
  console.error('Error: the database is locked');
  console.error('giving up');
  process.exit(1);
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const page = (body) => `<!DOCTYPE html><html><head><meta charset="utf-8"><title>service</title></head><body>${body}</body></html>`;

// A page in a frame reports the answer of one command call to its parent.
const reporter = `<script>
  window.__lumareth_ipc__.invoke('window_shows', { team: 't1', title: 'x' })
    .then((v) => parent.postMessage({ frame: window.name, ok: true, value: v }, '*'),
          (e) => parent.postMessage({ frame: window.name, ok: false, value: String(e) }, '*'));
</script>`;

// A frame that asks for the microphone, itself and through a blank frame of
// its own, and reports how each went.
const micAsker = `<script>
  const ask = (devices) => devices.getUserMedia({ audio: true })
    .then((s) => { s.getTracks().forEach((t) => t.stop()); return 'granted'; }, (e) => e.name);
  (async () => {
    const own = await ask(navigator.mediaDevices);
    const blank = document.createElement('iframe');
    document.body.appendChild(blank);
    let borrowed;
    try { borrowed = await ask(blank.contentWindow.navigator.mediaDevices); } catch (e) { borrowed = String(e); }
    let grafted;
    try {
      const method = blank.contentWindow.MediaDevices.prototype.getUserMedia;
      grafted = await method.call(navigator.mediaDevices, { audio: true })
        .then((s) => { s.getTracks().forEach((t) => t.stop()); return 'granted'; }, (e) => e.name);
    } catch (e) { grafted = e.name; }
    parent.postMessage({ frame: window.name, ok: true, value: { own, borrowed, grafted } }, '*');
  })();
</script>`;

// A frame that rewrites itself with document.open() and then calls a command.
const reopened = `<script>
  document.open();
  document.write('<p>rewritten</p>');
  document.close();
  window.__lumareth_ipc__.invoke('update_status')
    .then((v) => parent.postMessage({ frame: window.name, ok: true, value: v }, '*'),
          (e) => parent.postMessage({ frame: window.name, ok: false, value: String(e) }, '*'));
</script>`;

// ---- scripted raw answers ----

const ok = 'HTTP/1.1 200 OK\r\n';
const headerLines = (n) => Array.from({ length: n }, (_, i) => `X-Filler-${i}: v\r\n`).join('');
const rawAnswers = {
  length: ok + 'Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhelloEXTRA',
  chunked: ok + 'Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n',
  'gzip-chunked': ok + 'Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n',
  'until-close': 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end',
  short: ok + 'Content-Length: 10\r\n\r\nabcd',
  'length-abc': ok + 'Content-Length: abc\r\n\r\nthe rest',
  'headers-64': ok + headerLines(64) + '\r\nfits',
  'headers-65': ok + headerLines(65) + '\r\ntoo many',
  kept: ok + 'Content-Type: image/png\r\nX-Element-Size: 10\r\nETag: "e"\r\nSet-Cookie: a=b\r\n' +
    'Content-Disposition: attachment; filename="a.png"\r\nx-element-size: 20\r\nX-Design-Asset-Type: icon\r\n' +
    'X-Element-Pixels: 100\r\nX-Element-Cut: 1\r\nCache-Control: no-store\r\nContent-Length: 2\r\n\r\nok',
  'not-utf8': Buffer.concat([Buffer.from(ok + 'Content-Type: application/octet-stream\r\n\r\n'), Buffer.from([0xff, 0xfe, 0x41])]),
  malformed: 'HTTP/1.1 OK\r\n\r\nbody',
  empty: '',
  hold: ok + 'Content-Length: 4\r\n\r\nheld',
};

// Bodies larger than the bridge may hold, written in pieces.
const bigAnswers = {
  // More raw bytes than the bridge reads (256 MiB + 64 KiB), without a length.
  'over-raw-cap': { head: ok + '\r\n', size: 268500992 + 1 },
  // A body one byte over 256 MiB that still fits the raw cap.
  'over-body-cap': { head: ok + 'Content-Length: 268435457\r\n\r\n', size: 268435457 },  // The benchmark's large answer: 64 MiB with its length.
  '64mib': { head: ok + 'Content-Type: application/octet-stream\r\nContent-Length: 67108864\r\n\r\n', size: 67108864 },
};

const held = new Set();
let released = false;
let flood = { written: 0, count: 0 };
let sink = { count: 0, bytes: 0, inOrder: true, closed: null };

function writeBig(socket, { head, size }) {
  const piece = Buffer.alloc(1 << 20, 0x61);
  let left = size;
  socket.write(head);
  const more = () => {
    while (left > 0) {
      const n = Math.min(left, piece.length);
      left -= n;
      if (!socket.write(n === piece.length ? piece : piece.subarray(0, n))) return socket.once('drain', more);
    }
    socket.end();
  };
  socket.on('error', () => {});
  more();
}

function answerRaw(socket, target, received) {
  if (target.startsWith('/api/echo')) return socket.end(Buffer.concat([Buffer.from(
    `${ok}Content-Type: application/octet-stream\r\nContent-Length: ${received.length}\r\n\r\n`), received]));
  const name = target.slice('/api/raw/'.length).split('?')[0];
  if (name === 'held-count') return socket.end(`${ok}Content-Length: ${String(held.size).length}\r\n\r\n${held.size}`);
  if (name === 'release') {
    released = true;
    for (const s of held) s.end();
    held.clear();
    return socket.end(ok + 'Content-Length: 8\r\n\r\nreleased');
  }
  if (bigAnswers[name]) return writeBig(socket, bigAnswers[name]);
  if (name === 'stall') {
    if (released) return socket.end();
    held.add(socket);
    return socket.on('close', () => held.delete(socket));
  }
  if (!(name in rawAnswers)) return socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
  if (name !== 'hold') return socket.end(rawAnswers[name]);
  socket.write(rawAnswers.hold);
  if (released) return socket.end();
  held.add(socket);
  socket.on('close', () => held.delete(socket));
}

// Reads one request head (and its Content-Length body) and answers it from the
// script, or passes the connection on to the http server untouched.
function front(httpPort) {
  return net.createServer((socket) => {
    socket.setNoDelay(true);
    socket.on('error', () => {});
    let buffered = Buffer.alloc(0);
    const onData = (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      const end = buffered.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = buffered.subarray(0, end).toString('latin1');
      const target = head.split('\r\n')[0].split(' ')[1] || '';
      if (!target.startsWith('/api/echo') && !target.startsWith('/api/raw/')) {
        // Held until the pipe takes over: a body that arrives in the
        // meantime would otherwise be dropped.
        socket.off('data', onData);
        socket.pause();
        const upstream = net.connect(httpPort, '127.0.0.1', () => {
          upstream.write(buffered);
          socket.pipe(upstream);
          upstream.pipe(socket);
        });
        upstream.setNoDelay(true);
        upstream.on('error', () => socket.destroy());
        socket.on('close', () => upstream.destroy());
        return;
      }
      const length = /\r\ncontent-length:\s*(\d+)/i.exec(head);
      const want = end + 4 + (length ? Number(length[1]) : 0);
      if (buffered.length < want) return;
      socket.off('data', onData);
      answerRaw(socket, target, buffered.subarray(0, want));
    };
    socket.on('data', onData);
  });
}

// ---- the http and WebSocket side ----

const drive = new Drive(process.env.FAKE_SERVICE_DRIVE_TOKEN);

function serviceHttp() {
  return http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (answerTicket(req, res, url) || drive.handle(req, res, url) || answerLoad(req, res, url)) return;
    if (url.pathname === '/api/whoami') return answerWhoami(req, res);
    if (url.pathname === '/api/flood' || url.pathname === '/api/sink') {
      res.setHeader('Content-Type', 'application/json');
      return res.end(JSON.stringify(url.pathname === '/api/flood' ? flood : sink));
    }
    const status = /^\/api\/status\/(\d{3})/.exec(req.url);
    if (status) {
      res.writeHead(Number(status[1]), { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ status: Number(status[1]) }));
    }
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    if (req.url.startsWith('/frame')) return res.end(page(reporter));
    if (req.url.startsWith('/reopened')) return res.end(page(reopened));
    res.setHeader('Cache-Control', 'no-store');
    res.end(consolePage({ foreignPort, driving: drive.enabled }));
  });
}

function answerWhoami(req, res) {
  const token = process.env.LUMARETH_REMOTE_TOKEN || '';
  res.setHeader('Content-Type', 'application/json');
  if (token === '' || !sameSecret(req.headers['x-lumareth-remote'], token)) {
    res.writeHead(401);
    return res.end(JSON.stringify({ error: 'not the shell' }));
  }
  let name = null;
  try { name = decodeURIComponent(req.headers['x-lumareth-screen-name'] || ''); } catch (e) { /* left null */ }
  res.end(JSON.stringify({ screen: req.headers['x-lumareth-screen'] || null, name }));
}

let foreignPort = 0;
const watchers = new Set();

function onEchoMessage(socket, request, data, isBinary) {
  if (isBinary) return socket.send('got-binary');
  const text = data.toString('utf8');
  if (text === 'headers') {
    const h = request.headers;
    return socket.send(JSON.stringify({
      url: request.url, host: h.host, remote: h['x-lumareth-remote'], screen: h['x-lumareth-screen'],
      name: h['x-lumareth-screen-name'], protocol: h['sec-websocket-protocol'] || null,
      userAgent: h['user-agent'] || null,
    }));
  }
  if (text.startsWith('binary-hex:')) return socket.send(Buffer.from(text.slice(11), 'hex'), { binary: true });
  if (text.startsWith('close:')) {
    const [, code, ...reason] = text.split(':');
    return socket.close(Number(code), reason.join(':'));
  }
  if (text === 'close-nocode') return socket.close();
  if (text.startsWith('flood:')) return floodSocket(socket, ...text.slice(6).split(':').map(Number));
  if (text === 'drop') return socket.terminate();
  socket.send('echo:' + text);
}

// Texts of `bytes` each, numbered, one after another as the socket takes them.
function floodSocket(socket, count, bytes) {
  flood = { written: 0, count };
  const state = flood;
  const next = () => {
    if (state.written === count || socket.readyState !== socket.OPEN) return;
    const head = `${state.written}:`;
    socket.send(head + 'f'.repeat(Math.max(0, bytes - head.length)), (error) => {
      if (error) return;
      state.written++;
      next();
    });
  };
  next();
}

function sinkSocket(ws) {
  sink = { count: 0, bytes: 0, inOrder: true, closed: null };
  const state = sink;
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString('utf8');
    if (!text.startsWith(`${state.count}:`)) state.inOrder = false;
    state.count++;
    state.bytes += data.length;
  });
  ws.on('close', (code, reason) => { state.closed = { code, reason: String(reason) }; });
}

function attachWebSockets(server) {
  const { WebSocketServer } = require(path.join(npmDir, 'ws'));
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (request, socket, head) => {
    socket.on('error', () => {});
    const refuse = /^\/api\/ws\/refuse\/(\d{3})/.exec(request.url);
    if (refuse) return socket.end(`HTTP/1.1 ${refuse[1]} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    const known = ['/api/ws/echo', '/api/ws/watch', '/api/ws/sink'];
    if (!known.some((prefix) => request.url.startsWith(prefix)))
      return socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    wss.handleUpgrade(request, socket, head, (ws) => {
      if (request.url.startsWith('/api/ws/sink')) return sinkSocket(ws);
      if (request.url.startsWith('/api/ws/watch')) {
        watchers.add(ws);
        ws.on('close', () => watchers.delete(ws));
        return ws.send('watching');
      }
      ws.on('message', (data, isBinary) => onEchoMessage(ws, request, data, isBinary));
      ws.on('close', (code, reason) => {
        for (const w of watchers) w.send(`closed ${code} ${reason.toString('utf8')}`);
      });
      ws.on('error', () => {});
    });
  });
}

(async () => {
  foreignPort = await listen(http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    if (req.url.startsWith('/mic')) return res.end(page(micAsker));
    res.end(page(req.url.startsWith('/frame') ? reporter : 'foreign'));
  }));
  const inner = serviceHttp();
  attachWebSockets(inner);
  const innerPort = await listen(inner);
  const service = await listen(front(innerPort));
  if (process.env.FAKE_SERVICE_PORT_FILE) fs.writeFileSync(process.env.FAKE_SERVICE_PORT_FILE, String(service));
  if (mode === 'silent') return;
  const host = mode === 'localhost' ? 'localhost' : '127.0.0.1';
  const outputLines = process.env.FAKE_SERVICE_OUTPUT_LINES === '1';
  if (outputLines) console.log('service log line before the ready line');
  console.log(mode === 'blank' ? 'LUMARETH_READY   ' : `LUMARETH_READY http://${host}:${service}/ `);
  if (outputLines) {
    console.log('service log line after the ready line');
    console.log('a line with a NUL \0 inside');
  }
  if (mode === 'badtext-late') badLines('late');
})();
