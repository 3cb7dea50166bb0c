// Lets a test run app commands through the real page bridge of the shell's
// windows: each page of the service announces itself, long-polls for jobs and
// posts back what window.__lumareth_ipc__.invoke answered.
//
// The page's side (no credential: it only ever gets jobs a test queued):
//   POST /_drive/hello  {label, href}  -> {id}
//   GET  /_drive/next?page=ID          -> the next job {id, name, args}, or null after 2 s
//   POST /_drive/result {id, result}   -> true; result is {ok: value} or {err: text}
// The test's side, only with the header X-Drive-Token equal to
// FAKE_SERVICE_DRIVE_TOKEN:
//   POST /_drive/call  {label, name, args} -> the page's result; 504 {err} after 30 s,
//                                             404 {err} when no page of that label announced itself
//   GET  /_drive/pages                     -> every announced page {id, label, href, t}, oldest first
// Without FAKE_SERVICE_DRIVE_TOKEN the pages do not drive and every /_drive
// path answers 404.
'use strict';
const crypto = require('crypto');

const kPollMs = 2000;
const kCallMs = 30000;

function readJson(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      try { resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))); } catch (e) { resolve(null); }
    });
    req.on('error', () => resolve(null));
  });
}

function json(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(JSON.stringify(value));
}

function sameSecret(given, wanted) {
  const a = Buffer.from(String(given || ''), 'utf8');
  const b = Buffer.from(wanted, 'utf8');
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

class Drive {
  constructor(token) {
    this.token = token || '';
    this.pages = [];           // {id, label, href, t}
    this.newest = new Map();   // label -> page id
    this.queues = new Map();   // page id -> jobs
    this.pollers = new Map();  // page id -> the response of its waiting poll
    this.calls = new Map();    // job id -> the test's waiting response
    this.nextJob = 1;
  }

  get enabled() { return this.token !== ''; }

  // Answers the request when its path is one of the drive's; false otherwise.
  handle(req, res, url) {
    if (!url.pathname.startsWith('/_drive/')) return false;
    if (!this.enabled) { json(res, 404, { err: 'driving is off' }); return true; }
    const route = `${req.method} ${url.pathname}`;
    if (route === 'POST /_drive/hello') this.hello(req, res);
    else if (route === 'GET /_drive/next') this.next(res, Number(url.searchParams.get('page')));
    else if (route === 'POST /_drive/result') this.result(req, res);
    else if (!sameSecret(req.headers['x-drive-token'], this.token)) json(res, 403, { err: 'bad drive token' });
    else if (route === 'POST /_drive/call') this.call(req, res);
    else if (route === 'GET /_drive/pages') json(res, 200, this.pages);
    else json(res, 404, { err: 'no such drive path' });
    return true;
  }

  async hello(req, res) {
    const hello = (await readJson(req)) || {};
    const entry = { id: this.pages.length + 1, label: String(hello.label), href: String(hello.href), t: Date.now() };
    this.pages.push(entry);
    this.newest.set(entry.label, entry.id);
    this.queues.set(entry.id, []);
    json(res, 200, { id: entry.id });
  }

  next(res, pageId) {
    if (!this.queues.has(pageId)) return json(res, 404, null);
    const earlier = this.pollers.get(pageId);
    if (earlier) json(earlier, 200, null);
    this.pollers.set(pageId, res);
    const timer = setTimeout(() => this.endPoll(pageId, res), kPollMs);
    res.on('close', () => { clearTimeout(timer); if (this.pollers.get(pageId) === res) this.pollers.delete(pageId); });
    this.deliver(pageId);
  }

  endPoll(pageId, res) {
    if (this.pollers.get(pageId) !== res) return;
    this.pollers.delete(pageId);
    json(res, 200, null);
  }

  deliver(pageId) {
    const res = this.pollers.get(pageId);
    const queue = this.queues.get(pageId) || [];
    if (!res || queue.length === 0) return;
    this.pollers.delete(pageId);
    json(res, 200, queue.shift());
  }

  async result(req, res) {
    const done = await readJson(req);
    const waiting = done && this.calls.get(done.id);
    if (waiting) {
      this.calls.delete(done.id);
      json(waiting, 200, done.result);
    }
    json(res, 200, true);
  }

  async call(req, res) {
    const call = await readJson(req);
    const pageId = call && this.newest.get(call.label);
    if (!pageId) return json(res, 404, { err: `no page of ${call && call.label}` });
    const job = { id: this.nextJob++, name: call.name, args: call.args === undefined ? null : call.args };
    this.calls.set(job.id, res);
    setTimeout(() => {
      if (this.calls.get(job.id) !== res) return;
      this.calls.delete(job.id);
      json(res, 504, { err: 'the page did not answer in time' });
    }, kCallMs);
    this.queues.get(pageId).push(job);
    this.deliver(pageId);
  }
}

module.exports = { Drive, readJson, json, sameSecret };
