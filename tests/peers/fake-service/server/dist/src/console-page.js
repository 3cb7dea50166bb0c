// The page the development service shows at "/": what the shell reports of
// remote screens and updates, read and changed through the shell's app
// commands (window.__lumareth_ipc__.invoke), and, when a test drives it, the
// loop that runs the test's commands (see drive.js).
'use strict';

const style = `
  :root { color-scheme: light; font: 15px/1.45 system-ui, sans-serif; color: #1d2330; background: #f4f5f8; }
  body { margin: 0; }
  [hidden] { display: none !important; }
  header { background: #24324a; color: #fff; padding: 18px 32px; }
  header h1 { margin: 0; font-size: 20px; font-weight: 600; }
  header p { margin: 4px 0 0; color: #c8d1e0; font-size: 13px; }
  main { display: grid; grid-template-columns: repeat(auto-fit, minmax(420px, 1fr)); gap: 18px; padding: 22px 32px; }
  section { background: #fff; border-radius: 10px; box-shadow: 0 1px 3px rgba(0,0,0,.12); padding: 16px 20px; }
  section h2 { margin: 0 0 10px; font-size: 16px; }
  section.wide { grid-column: 1 / -1; }
  dl { display: grid; grid-template-columns: max-content 1fr; gap: 4px 14px; margin: 0; }
  dt { color: #5b6475; } dd { margin: 0; overflow-wrap: anywhere; }
  table { width: 100%; border-collapse: collapse; }
  th, td { text-align: left; padding: 6px 4px; border-bottom: 1px solid #e6e8ee; vertical-align: top; }
  th { color: #5b6475; font-weight: 500; font-size: 13px; }
  .empty { color: #7b8394; font-style: italic; }
  .note { color: #5b6475; font-size: 13px; margin: 8px 0 0; }
  .error { color: #b3261e; }
  .pill { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 12px; background: #e6e8ee; }
  .pill.on { background: #d6f0dc; color: #1f6b35; }
  .code { font: 600 22px/1.2 ui-monospace, monospace; letter-spacing: 2px; }
  button { font: inherit; padding: 4px 12px; border-radius: 6px; border: 1px solid #b9c0cc; background: #fff; cursor: pointer; }
  button:hover { background: #eef1f6; }
  input[type=text] { font: inherit; padding: 4px 8px; border: 1px solid #b9c0cc; border-radius: 6px; width: 11em; }
  label.switch { display: flex; align-items: center; gap: 8px; margin-bottom: 10px; font-weight: 500; }
  form { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; }
`;

// Runs in the page. Everything shown is set as text, never as markup: names
// come from tablets.
const script = (driving) => `
(() => {
  const $ = (id) => document.getElementById(id);
  const ipc = (name, args) => window.__lumareth_ipc__
    ? window.__lumareth_ipc__.invoke(name, args)
    : Promise.reject('open this page in the Lumareth shell: it has no page bridge here');
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const el = (tag, text, cls) => { const e = document.createElement(tag); if (text !== undefined) e.textContent = text; if (cls) e.className = cls; return e; };
  const when = (ms) => ms == null ? 'never' : new Date(ms).toLocaleString();
  const fill = (dl, pairs) => { dl.replaceChildren(...pairs.flatMap(([k, v]) => [el('dt', k), el('dd', v == null ? '—' : String(v))])); };
  const query = new URLSearchParams(location.search);
  const label = query.get('window') || 'main';

  function showScreens(screens) {
    const body = $('screens');
    if (!screens.length) {
      const none = el('td', 'No tablet is paired.', 'empty');
      none.colSpan = 6;
      const row = el('tr');
      row.append(none);
      return body.replaceChildren(row);
    }
    body.replaceChildren(...screens.map((s) => {
      const row = el('tr');
      const remove = el('button', 'Remove');
      remove.addEventListener('click', async () => {
        remove.disabled = true;
        try { await ipc('remote_revoke', { screen: s.id }); } catch (e) { $('remote-error').textContent = String(e); }
        refresh();
      });
      const online = el('span', s.online ? 'online' : 'offline', s.online ? 'pill on' : 'pill');
      const cells = [el('td', s.name), el('td', s.platform), el('td', when(s.pairedAt)), el('td', when(s.lastSeen)), el('td')];
      cells[4].append(online);
      const action = el('td');
      action.append(remove);
      row.append(...cells, action);
      return row;
    }));
  }

  function showPairings(pairings) {
    const list = $('pairings');
    if (!pairings.length) return list.replaceChildren(el('p', 'No tablet is asking to pair.', 'empty'));
    list.replaceChildren(...pairings.map((p) => {
      const item = el('div');
      const dl = el('dl');
      fill(dl, [['Tablet', p.name || '(no name)'], ['Platform', p.platform], ['Its fingerprint', p.fingerprint], ['Asked', when(p.at)]]);
      item.append(el('div', p.code.replace(/^(\\d{3})(\\d{3})$/, '$1 $2'), 'code'), dl,
        el('p', 'Answer in the dialog on this computer if the tablet shows the same code.', 'note'));
      return item;
    }));
  }

  function showStatus(s) {
    $('remote-on').checked = s.enabled;
    $('remote-on').disabled = false;
    fill($('remote'), [['Connected', s.connected ? 'yes' : 'no'], ['Relay', s.relay], ['Host id', s.hostId],
      ['Account', s.account], ['Error', s.error], ['Computer', s.hostName], ['Fingerprint', s.fingerprint]]);
    showPairings(s.pairings);
    showScreens(s.screens);
  }

  async function refresh() {
    try {
      showStatus(await ipc('remote_status'));
      $('remote-error').textContent = '';
    } catch (e) {
      $('remote-error').textContent = String(e);
    }
    try {
      const u = await ipc('update_status');
      fill($('update'), Object.entries(u).map(([k, v]) => [k, typeof v === 'object' && v !== null ? JSON.stringify(v) : v]));
    } catch (e) {
      fill($('update'), [['Error', String(e)]]);
    }
  }

  // Redraws whenever the host's change counter moves (the wait answers at
  // the latest after 25 s, which also picks up a changed update record).
  async function follow() {
    let seen = Number.MAX_SAFE_INTEGER;
    for (;;) {
      await refresh();
      try { seen = await ipc('remote_wait', { seen }); } catch (e) { await sleep(1000); }
    }
  }

  function wire() {
    $('remote-on').addEventListener('change', async (event) => {
      event.target.disabled = true;
      try { showStatus(await ipc('remote_set_enabled', { on: event.target.checked })); }
      catch (e) { $('remote-error').textContent = String(e); refresh(); }
    });
    $('team-form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const team = $('team').value, title = $('title').value;
      try { $('team-result').textContent = 'Shown in window ' + await ipc('window_open', { team, title }); }
      catch (e) { $('team-result').textContent = String(e); }
    });
  }

  // A request on a kept-alive connection that the service is closing fails
  // before the service reads it; it is sent again.
  async function post(path, body) {
    for (let tries = 1; ; tries++) {
      try { return await fetch(path, { method: 'POST', body: JSON.stringify(body) }); }
      catch (e) { if (tries === 50) throw e; await sleep(100); }
    }
  }

  async function drive() {
    const page = (await (await post('/_drive/hello', { label, href: location.href })).json()).id;
    for (;;) {
      let job = null;
      try { job = await (await fetch('/_drive/next?page=' + page)).json(); } catch (e) { await sleep(200); continue; }
      if (!job) continue;
      let result;
      try { result = { ok: await ipc(job.name, job.args) }; } catch (e) { result = { err: String(e) }; }
      if (result.ok === undefined && !('err' in result)) result.ok = null;
      await post('/_drive/result', { id: job.id, result });
    }
  }

  if (query.has('team')) {
    $('main-view').hidden = true;
    $('team-view').hidden = false;
    $('team-name').textContent = query.get('team');
    $('team-label').textContent = label;
  } else {
    wire();
    follow();
  }
  if (${driving}) drive();
})();
`;

function consolePage({ foreignPort, driving }) {
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>service</title><style>${style}</style></head><body>
<header><h1>Lumareth — development service</h1>
<p>The project's stand-in for the local service: it shows what the shell reports through its app commands.</p></header>
<main id="main-view">
  <section><h2>Remote access</h2>
    <label class="switch"><input type="checkbox" id="remote-on" disabled> Let paired tablets reach this computer</label>
    <dl id="remote"></dl><p id="remote-error" class="error"></p></section>
  <section><h2>Waiting pairings</h2><div id="pairings"><p class="empty">…</p></div></section>
  <section class="wide"><h2>Paired tablets</h2>
    <table><thead><tr><th>Name</th><th>Platform</th><th>Paired</th><th>Last seen</th><th>Now</th><th></th></tr></thead>
    <tbody id="screens"></tbody></table></section>
  <section><h2>Updates</h2><dl id="update"></dl></section>
  <section><h2>Team windows</h2>
    <form id="team-form"><input type="text" id="team" value="design" aria-label="team">
    <input type="text" id="title" value="Design" aria-label="title"><button type="submit">Open team window</button></form>
    <p id="team-result" class="note"></p></section>
</main>
<main id="team-view" hidden><section><h2>Team <span id="team-name"></span></h2>
  <p class="note">This is team window <span id="team-label"></span>.</p></section></main>
<p id="foreign" data-port="${foreignPort}" hidden>service</p>
<script>${script(driving)}</script></body></html>`;
}

module.exports = { consolePage };
