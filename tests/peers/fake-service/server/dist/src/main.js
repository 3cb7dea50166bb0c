// A stand-in for the local service lumareth-node, written from its launch
// contract: it serves pages on 127.0.0.1, announces its URL with the ready
// line, and ends when its standard input closes.
//
// FAKE_SERVICE_MODE: ready (default), silent (never ready), crash (writes
// error lines and ends), localhost (announces http://localhost:PORT).
// FAKE_SERVICE_MARKER: a file written when standard input closes.
'use strict';
const http = require('http');
const fs = require('fs');

const mode = process.env.FAKE_SERVICE_MODE || 'ready';
const marker = process.env.FAKE_SERVICE_MARKER;

process.stdin.on('data', () => {});
process.stdin.on('end', () => {
  if (marker) fs.writeFileSync(marker, 'stdin closed\n');
  process.exit(0);
});

if (mode === 'crash') {
  console.error('starting up');
  console.error('Error: the database is locked');
  console.error('giving up');
  process.exit(1);
}

function listen(handler) {
  return new Promise((resolve) => {
    const server = http.createServer(handler);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

const page = (body) => `<!DOCTYPE html><html><head><meta charset="utf-8"><title>service</title></head><body>${body}</body></html>`;

// A page in a frame reports the answer of one command call to its parent.
const reporter = `<script>
  window.__lumareth_ipc__.invoke('window_shows', { team: 't1', title: 'x' })
    .then((v) => parent.postMessage({ frame: window.name, ok: true, value: v }, '*'),
          (e) => parent.postMessage({ frame: window.name, ok: false, value: String(e) }, '*'));
</script>`;

(async () => {
  const foreign = await listen((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(page(req.url.startsWith('/frame') ? reporter : 'foreign'));
  });
  const service = await listen((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    if (req.url.startsWith('/frame')) return res.end(page(reporter));
    res.end(page(`<p id="foreign" data-port="${foreign}">service</p>`));
  });
  if (mode === 'silent') return;
  const host = mode === 'localhost' ? 'localhost' : '127.0.0.1';
  console.log('service log line before the ready line');
  console.log(`LUMARETH_READY http://${host}:${service}/ `);
  console.log('service log line after the ready line');
})();
