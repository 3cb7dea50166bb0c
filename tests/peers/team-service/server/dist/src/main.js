// A stand-in for the local service that lets a test call app commands from
// the pages of every shell window (see ../../../README.md).
'use strict';
const http = require('http');
const fs = require('fs');

process.stdin.on('data', () => {});
process.stdin.on('end', () => process.exit(0));

const kPollMs = 2000;
const kCallMs = 30000;
const pages = [];          // { id, label, href, at }
const newest = new Map();  // label -> page id
const queues = new Map();  // page id -> jobs
const pollers = new Map(); // page id -> response waiting for a job
const calls = new Map();   // job id -> control response
let nextJob = 1;
let readyAt = 0;

// Pages that only announce themselves, for measurements: each waiting job
// request holds one of the browser's few connections to this host.
const announceOnly = process.env.FAKE_SERVICE_ANNOUNCE_ONLY === '1';

const page = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>team service</title></head><body>
<p>team service</p>
<script>
(async () => {
  const label = new URLSearchParams(location.search).get('window') || 'main';
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const post = (path, body) => fetch(path, { method: 'POST', body: JSON.stringify(body) });
  const id = (await (await post('/hello', { label, href: location.href })).json()).id;
  for (;;) {
    if (${announceOnly}) return;
    let job = null;
    try { job = await (await fetch('/next?page=' + id)).json(); } catch (e) { await sleep(100); continue; }
    if (!job) continue;
    let result;
    try { result = { ok: await window.__lumareth_ipc__.invoke(job.name, job.args) }; }
    catch (e) { result = { err: String(e) }; }
    if (result.ok === undefined && !('err' in result)) result.ok = null;
    await post('/done', { id: job.id, result });
  }
})();
</script></body></html>`;

function body(req) {
  return new Promise((resolve) => {
    let text = '';
    req.on('data', (c) => { text += c; });
    req.on('end', () => { try { resolve(JSON.parse(text)); } catch (e) { resolve(null); } });
  });
}

function json(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
}

function deliver(pageId) {
  const res = pollers.get(pageId);
  const queue = queues.get(pageId) || [];
  if (!res || queue.length === 0) return;
  pollers.delete(pageId);
  json(res, 200, queue.shift());
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (req.method === 'GET' && url.pathname === '/') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    return res.end(page);
  }
  if (req.method === 'POST' && url.pathname === '/hello') {
    const hello = await body(req);
    const entry = { id: pages.length + 1, label: String(hello.label), href: String(hello.href),
      at: Date.now() - readyAt, t: Date.now() };
    pages.push(entry);
    newest.set(entry.label, entry.id);
    queues.set(entry.id, []);
    return json(res, 200, { id: entry.id });
  }
  if (req.method === 'GET' && url.pathname === '/next') {
    const id = Number(url.searchParams.get('page'));
    if (pollers.has(id)) json(pollers.get(id), 200, null);
    pollers.set(id, res);
    const timer = setTimeout(() => { if (pollers.get(id) === res) { pollers.delete(id); json(res, 200, null); } },
      kPollMs);
    res.on('close', () => { clearTimeout(timer); if (pollers.get(id) === res) pollers.delete(id); });
    return deliver(id);
  }
  if (req.method === 'POST' && url.pathname === '/done') {
    const done = await body(req);
    const waiting = done && calls.get(done.id);
    if (waiting) { calls.delete(done.id); json(waiting, 200, done.result); }
    return json(res, 200, true);
  }
  if (req.method === 'POST' && url.pathname === '/control/call') {
    const call = await body(req);
    const pageId = newest.get(call && call.label);
    if (!pageId) return json(res, 404, { err: `no page for ${call && call.label}` });
    const job = { id: nextJob++, name: call.name, args: call.args === undefined ? null : call.args };
    calls.set(job.id, res);
    setTimeout(() => { if (calls.get(job.id) === res) { calls.delete(job.id); json(res, 504, { err: 'timed out' }); } },
      kCallMs);
    queues.get(pageId).push(job);
    return deliver(pageId);
  }
  if (req.method === 'GET' && url.pathname === '/control/pages') return json(res, 200, pages);
  if (req.method === 'GET' && url.pathname === '/control/ready') return json(res, 200, readyAt);
  res.writeHead(404);
  res.end();
}

const server = http.createServer((req, res) => { handle(req, res).catch(() => { res.writeHead(500); res.end(); }); });
server.keepAliveTimeout = 1000;
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  if (process.env.FAKE_SERVICE_PORT_FILE) fs.writeFileSync(process.env.FAKE_SERVICE_PORT_FILE, String(port));
  readyAt = Date.now();
  console.log(`LUMARETH_READY http://127.0.0.1:${port}/`);
});
