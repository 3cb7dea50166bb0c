// A stand-in for the local service lumareth-node, written from its launch
// contract: it serves pages on 127.0.0.1, announces its URL with the ready
// line, and ends when its standard input closes.
//
// FAKE_SERVICE_MODE: ready (default), silent (never ready), crash (writes
// error lines and ends), localhost (announces http://localhost:PORT).
// FAKE_SERVICE_MARKER: a file written when standard input closes.
// FAKE_SERVICE_REPORT: a file that gets the service's process id and the raw
// bytes of LUMARETH_APP_EXE (in hexadecimal) as JSON at start.
'use strict';
const http = require('http');
const fs = require('fs');

const mode = process.env.FAKE_SERVICE_MODE || 'ready';
const marker = process.env.FAKE_SERVICE_MARKER;
const report = process.env.FAKE_SERVICE_REPORT;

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

(async () => {
  const foreign = await listen((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    if (req.url.startsWith('/mic')) return res.end(page(micAsker));
    res.end(page(req.url.startsWith('/frame') ? reporter : 'foreign'));
  });
  const service = await listen((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    if (req.url.startsWith('/frame')) return res.end(page(reporter));
    if (req.url.startsWith('/reopened')) return res.end(page(reopened));
    res.end(page(`<p id="foreign" data-port="${foreign}">service</p>`));
  });
  if (mode === 'silent') return;
  const host = mode === 'localhost' ? 'localhost' : '127.0.0.1';
  console.log('service log line before the ready line');
  console.log(`LUMARETH_READY http://${host}:${service}/ `);
  console.log('service log line after the ready line');
  console.log('a line with a NUL \0 inside');
})();
