// The route table as a crosspoint grid. The grid shows only what the card
// reported: a click sends a take and the cell changes when the card's
// update arrives through the event stream.
'use strict';

const LEVELS = 'VABCDEFGHIJKLMNO';
const N = 64;
const $ = (id) => document.getElementById(id);

let token = '';
let state = null;    // as /api/table gives it
let level = 0;       // shown level index
let events = null;
let rows = [];       // per destination: {tr, th, cells[], routed, strip[], marked}
let colHeads = [];
let askFor = null;   // take waiting for confirmation
let messageTimer = null;
let view = 'grid';   // or 'buttons': destination, then source
let pickDest = 0;    // buttons view: the destination chosen
let pickSource = 0;  // and the source
const RECENT_MS = 4000;  // how long a change made elsewhere stays marked

function show(id) {
  $('login').hidden = id !== 'login';
  $('panel').hidden = id !== 'panel';
}

function message(text, info) {
  const m = $('message');
  m.textContent = text;
  m.className = info ? 'info' : '';
  clearTimeout(messageTimer);
  if (text) messageTimer = setTimeout(() => { m.textContent = ''; }, 8000);
}

async function api(method, path, body) {
  const opts = { method, headers: {}, credentials: 'same-origin' };
  if (method !== 'GET') opts.headers['X-Webpanel-Token'] = token;
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(path, opts);
  let data = {};
  try { data = await res.json(); } catch (e) { /* no body */ }
  if (res.status === 401 && path !== '/api/login') loggedOut();
  return { ok: res.ok, status: res.status, data };
}

function label(kind, n) {
  const names = state ? state.names[kind] : null;
  const name = names && names[n - 1];
  return name ? `${n} ${name}` : `${n}`;
}

function levelLabel(l) {
  const name = state && state.names.levels[l];
  return name ? `${LEVELS[l]} ${name}` : LEVELS[l];
}

// ---------------------------------------------------------------- building

function buildGrid() {
  const table = $('grid');
  table.textContent = '';
  const head = table.createTHead().insertRow();
  const corner = document.createElement('th');
  corner.className = 'corner';
  corner.textContent = 'Destination \\ Source';
  head.appendChild(corner);
  colHeads = [];
  for (let s = 1; s <= N; s++) {
    const th = document.createElement('th');
    th.className = 'src';
    th.dataset.s = s;
    head.appendChild(th);
    colHeads.push(th);
  }
  const body = table.createTBody();
  rows = [];
  for (let d = 1; d <= N; d++) {
    const tr = body.insertRow();
    tr.dataset.d = d;
    const th = document.createElement('th');
    const name = document.createElement('span');
    const lock = document.createElement('span');
    lock.className = 'lock';
    lock.textContent = 'locked';
    const away = document.createElement('span');
    away.className = 'away';
    away.textContent = 'breakaway';
    const routed = document.createElement('span');
    routed.className = 'routed';
    const strip = document.createElement('span');
    strip.className = 'strip';
    const bits = [];
    for (let l = 0; l < LEVELS.length; l++) {
      const i = document.createElement('i');
      strip.appendChild(i);
      bits.push(i);
    }
    // The header's contents live in a box of fixed size, so that a change
    // in them never lays the table out again.
    const head = document.createElement('div');
    head.className = 'head';
    head.append(name, lock, away, document.createElement('br'), routed, strip);
    th.appendChild(head);
    tr.appendChild(th);
    const cells = [];
    for (let s = 1; s <= N; s++) {
      const td = tr.insertCell();
      td.dataset.d = d;
      td.dataset.s = s;
      cells.push(td);
    }
    rows.push({ tr, th, name, routed, strip: bits, cells, marked: null });
  }
  table.addEventListener('click', onGridClick);
}

function buildLevels() {
  const nav = $('levels');
  nav.textContent = '';
  for (let l = 0; l < LEVELS.length; l++) {
    const b = document.createElement('button');
    b.type = 'button';
    b.dataset.level = LEVELS[l];
    b.addEventListener('click', () => setLevel(l));
    nav.appendChild(b);
  }
}

// ---------------------------------------------------------------- painting

function paintNames() {
  for (let s = 1; s <= N; s++) colHeads[s - 1].textContent = label('sources', s);
  for (let d = 1; d <= N; d++) rows[d - 1].name.textContent = label('dests', d);
  const buttons = $('levels').children;
  for (let l = 0; l < buttons.length; l++) {
    buttons[l].textContent = levelLabel(l);
    buttons[l].classList.toggle('named', !!state.names.levels[l]);
    buttons[l].classList.toggle('current', l === level);
  }
  for (let d = 1; d <= N; d++) paintRow(d);
}

function sourceText(src) {
  if (src === null || src === undefined) return 'not reported';
  if (src === 0) return 'idle';
  return label('sources', src);
}

// One destination on the shown level: the routed cell, the lock, what each
// level carries (the strip) and whether they differ (breakaway).
function paintRow(d) {
  const row = rows[d - 1];
  const routes = state.routes[d - 1];
  const src = routes[level];
  if (row.marked) row.marked.classList.remove('on');
  row.marked = null;
  row.tr.classList.toggle('idle', src === 0);
  if (src !== null && src >= 1 && src <= N) {
    row.marked = row.cells[src - 1];
    row.marked.classList.add('on');
  }
  row.tr.classList.toggle('locked', state.locks[d - 1] === true);
  row.routed.textContent = '\u2190 ' + sourceText(src);
  const known = new Set();
  const parts = [];
  for (let l = 0; l < LEVELS.length; l++) {
    const s = routes[l];
    const bit = row.strip[l];
    bit.className = s === null ? '' : s === src ? 'same' : 'diff';
    if (l === level) bit.classList.add('here');
    if (s !== null) {
      known.add(s);
      parts.push(`${LEVELS[l]}:${s === 0 ? 'idle' : s}`);
    }
  }
  row.th.title = parts.join(' ');
  row.tr.classList.toggle('breakaway', known.size > 1);
}

function paintStatus() {
  const st = state ? state.status : { reachable: false, ready: false, message: 'connecting' };
  document.body.classList.toggle('offline', !st.reachable);
  document.body.classList.toggle('learning', st.reachable && !st.ready);
  $('status').textContent = st.message || `card ${st.address}`;
}

function paintSalvos() {
  const ul = $('salvos');
  ul.textContent = '';
  if (!state.salvos.length) {
    const li = document.createElement('li');
    li.textContent = 'none';
    ul.appendChild(li);
  }
  for (const v of state.salvos) {
    const li = document.createElement('li');
    const t = document.createElement('span');
    t.textContent = `Salvo ${v.number} (${v.count} crosspoint${v.count === 1 ? '' : 's'})`;
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = 'Fire';
    b.dataset.salvo = v.number;
    b.addEventListener('click', () => fireSalvo(v.number));
    li.append(t, b);
    ul.appendChild(li);
  }
}

function paintAll() {
  paintStatus();
  paintNames();
  paintSalvos();
  applyFilter();
  paintButtons();
}

// A destination whose route changed is marked for a while, row and cell,
// so that a change made elsewhere draws the eye.
function markRecent(d) {
  const row = rows[d - 1];
  const marked = [row.tr];
  if (row.marked) marked.push(row.marked);
  for (const e of marked) {
    e.classList.remove('recent');
    void e.offsetWidth;  // restarts the fade
    e.classList.add('recent');
  }
  clearTimeout(row.recentTimer);
  row.recentTimer = setTimeout(() => {
    for (const e of document.querySelectorAll(`#grid [data-d="${d}"].recent`)) e.classList.remove('recent');
  }, RECENT_MS);
}

// ---------------------------------------------------------------- buttons view

function buildButtons() {
  const dests = $('dest-buttons'), sources = $('source-buttons');
  for (let n = 1; n <= N; n++) {
    const d = document.createElement('button');
    d.type = 'button';
    d.dataset.d = n;
    d.addEventListener('click', () => { pickDest = n; pickSource = 0; paintButtons(); });
    dests.appendChild(d);
    const s = document.createElement('button');
    s.type = 'button';
    s.dataset.s = n;
    s.addEventListener('click', () => { if (pickDest) { pickSource = n; paintButtons(); } });
    sources.appendChild(s);
  }
  $('take-button').addEventListener('click', () => {
    if (!pickDest || !pickSource) return;
    const levels = $('all-levels').checked ? LEVELS : LEVELS[level];
    sendTake({ dest: pickDest, source: pickSource, levels, cell: rows[pickDest - 1].cells[pickSource - 1] });
    pickSource = 0;
    paintButtons();
  });
}

// The chosen destination and source lit, the destination's current source
// marked, a locked destination refused before the take.
function paintButtons() {
  if (!state) return;
  const current = pickDest ? state.routes[pickDest - 1][level] : null;
  for (const b of $('dest-buttons').children) {
    const d = Number(b.dataset.d);
    b.textContent = label('dests', d);
    b.classList.toggle('chosen', d === pickDest);
    b.classList.toggle('locked', state.locks[d - 1] === true);
  }
  for (const b of $('source-buttons').children) {
    const s = Number(b.dataset.s);
    b.textContent = label('sources', s);
    b.classList.toggle('current', s === current);
    b.classList.toggle('chosen', s === pickSource);
    b.disabled = !pickDest;
  }
  const locked = pickDest && state.locks[pickDest - 1] === true;
  $('pick-dest').textContent = pickDest ? `for ${label('dests', pickDest)}${locked ? ' (locked)' : ''}` : '';
  $('take-button').disabled = !pickDest || !pickSource || locked || !state.status.reachable;
  $('take-button').textContent = pickSource ? `Take ${label('sources', pickSource)}` : 'Take';
}

function setView(v) {
  view = v;
  $('grid-box').hidden = v !== 'grid';
  $('buttons-box').hidden = v !== 'buttons';
  $('view-grid').classList.toggle('current', v === 'grid');
  $('view-buttons').classList.toggle('current', v === 'buttons');
  document.body.dataset.view = v;
  paintButtons();
}

function setLevel(l) {
  level = l;
  const buttons = $('levels').children;
  for (let i = 0; i < buttons.length; i++) buttons[i].classList.toggle('current', i === l);
  for (let d = 1; d <= N; d++) paintRow(d);
  document.body.dataset.level = LEVELS[l];
  paintButtons();
}

function applyFilter() {
  const f = $('filter').value.trim().toLowerCase();
  const match = (text) => !f || text.toLowerCase().includes(f);
  const destOk = [], srcOk = [];
  for (let i = 1; i <= N; i++) {
    destOk.push(match(label('dests', i)));
    srcOk.push(match(label('sources', i)));
  }
  // A filter that names only sources keeps every destination, and the
  // other way round.
  const anyDest = destOk.some(Boolean), anySrc = srcOk.some(Boolean);
  for (let i = 0; i < N; i++) {
    if (!anyDest) destOk[i] = true;
    if (!anySrc) srcOk[i] = true;
  }
  $('grid').classList.toggle('filtered', !srcOk.every(Boolean));
  for (let d = 0; d < N; d++) rows[d].tr.classList.toggle('hidden', !destOk[d]);
  for (let s = 0; s < N; s++) {
    colHeads[s].classList.toggle('hidden', !srcOk[s]);
    for (let d = 0; d < N; d++) rows[d].cells[s].classList.toggle('hidden', !srcOk[s]);
  }
}

// ---------------------------------------------------------------- events

function apply(ev) {
  if (ev.type === 'snapshot') {
    state = ev.state;
    paintAll();
    return;
  }
  if (!state) return;
  if (ev.type === 'status') {
    state.status = ev.status;
    paintStatus();
  } else if (ev.type === 'route') {
    for (const letter of ev.levels) state.routes[ev.dest - 1][LEVELS.indexOf(letter)] = ev.source;
    paintRow(ev.dest);
    const p = document.querySelector(`#grid td.pending[data-d="${ev.dest}"]`);
    if (p) p.classList.remove('pending');
    markRecent(ev.dest);
    if (ev.dest === pickDest) paintButtons();
  } else if (ev.type === 'lock') {
    state.locks[ev.dest - 1] = ev.locked;
    paintRow(ev.dest);
    paintButtons();
  } else if (ev.type === 'name') {
    const kind = ev.kind === 'source' ? 'sources' : ev.kind === 'dest' ? 'dests' : 'levels';
    state.names[kind][ev.number - 1] = ev.name;
    paintNames();
    applyFilter();
    paintButtons();
  }
}

function listen() {
  if (events) events.close();
  events = new EventSource('/api/events');
  events.onmessage = (e) => apply(JSON.parse(e.data));
  events.onerror = async () => {
    // The browser retries by itself; a stream refused for the session
    // (closed for good) means the login is gone.
    if (events.readyState === EventSource.CLOSED) {
      const r = await api('GET', '/api/session');
      if (r.ok) { token = r.data.token; listen(); }
    }
  };
}

// ---------------------------------------------------------------- actions

function onGridClick(e) {
  const td = e.target.closest('td');
  if (!td || !state) return;
  const d = Number(td.dataset.d), s = Number(td.dataset.s);
  if (state.locks[d - 1] === true) {
    message(`Destination ${label('dests', d)} is locked: take refused`);
    return;
  }
  if (!state.status.reachable) {
    message('card not reachable');
    return;
  }
  const levels = $('all-levels').checked ? LEVELS : LEVELS[level];
  const take = { dest: d, source: s, levels, cell: td };
  if ($('confirm-takes').checked) {
    ask(take);
  } else {
    sendTake(take);
  }
}

// The confirm bar lies over the page, so nothing moves under the pointer;
// the cell asked about is marked, and only that cell is taken.
function ask(take) {
  if (askFor) askFor.cell.classList.remove('asking');
  askFor = take;
  take.cell.classList.add('asking');
  $('confirm-text').textContent = `Take ${label('sources', take.source)} to ${label('dests', take.dest)} on ` +
    `${take.levels.length > 1 ? 'every level' : levelLabel(level)}?`;
  $('confirm').hidden = false;
  $('confirm-yes').focus({ preventScroll: true });
}

function answerAsk(yes) {
  const t = askFor;
  askFor = null;
  $('confirm').hidden = true;
  if (!t) return;
  t.cell.classList.remove('asking');
  if (yes) sendTake(t);
}

async function sendTake(t) {
  t.cell.classList.add('pending');
  message('');
  const r = await api('POST', '/api/take', { dest: t.dest, source: t.source, levels: t.levels });
  t.cell.classList.remove('pending');
  if (!r.ok) message(r.data.error || `take failed (${r.status})`);
}

async function fireSalvo(n) {
  const r = await api('POST', '/api/salvo', { salvo: n });
  message(r.ok ? `Salvo ${n} fired` : (r.data.error || `salvo failed (${r.status})`), r.ok);
}

async function rename(e) {
  e.preventDefault();
  const body = { kind: $('rename-kind').value, number: Number($('rename-number').value), name: $('rename-name').value };
  const r = await api('POST', '/api/name', body);
  message(r.ok ? 'Name changed' : (r.data.error || `rename failed (${r.status})`), r.ok);
}

function loggedIn(user, t) {
  token = t;
  $('user').textContent = user;
  show('panel');
  listen();
}

function loggedOut() {
  if (events) events.close();
  events = null;
  token = '';
  show('login');
}

async function login(e) {
  e.preventDefault();
  const r = await api('POST', '/api/login', { user: $('login-user').value, password: $('login-password').value });
  $('login-password').value = '';
  if (r.ok) {
    $('login-message').textContent = '';
    loggedIn(r.data.user, r.data.token);
  } else {
    $('login-message').textContent = r.data.error || 'login failed';
  }
}

// Which card this page drives, on the login page and the panel alike.
async function cardInfo() {
  const r = await api('GET', '/api/info');
  if (!r.ok) return;
  for (const e of document.querySelectorAll('.card-name')) e.textContent = r.data.name || '';
  for (const e of document.querySelectorAll('.card-address')) e.textContent = `card ${r.data.card}`;
  document.title = r.data.name ? `${r.data.name}: route table` : 'Route table';
}

async function start() {
  buildLevels();
  buildGrid();
  $('login-form').addEventListener('submit', login);
  $('logout').addEventListener('click', async () => { await api('POST', '/api/logout'); loggedOut(); });
  $('filter').addEventListener('input', applyFilter);
  $('confirm-yes').addEventListener('click', () => answerAsk(true));
  $('confirm-no').addEventListener('click', () => answerAsk(false));
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && askFor) answerAsk(false); });
  buildButtons();
  for (const b of $('views').children) b.addEventListener('click', () => {
    localStorage.setItem('webpanel.view', b.dataset.view);
    setView(b.dataset.view);
  });
  // Router panels' way on a phone: destination, then source.
  setView(localStorage.getItem('webpanel.view') || (matchMedia('(max-width: 600px)').matches ? 'buttons' : 'grid'));
  cardInfo();
  $('rename-kind').addEventListener('change', () => { $('rename-number').max = $('rename-kind').value === 'level' ? 16 : 64; });
  $('rename-form').addEventListener('submit', rename);
  const confirmSaved = localStorage.getItem('webpanel.confirm');
  if (confirmSaved !== null) $('confirm-takes').checked = confirmSaved === '1';
  $('confirm-takes').addEventListener('change', () => localStorage.setItem('webpanel.confirm', $('confirm-takes').checked ? '1' : '0'));
  document.body.dataset.level = LEVELS[level];
  const r = await api('GET', '/api/session');
  if (r.ok) loggedIn(r.data.user, r.data.token); else show('login');
}

document.addEventListener('DOMContentLoaded', start);
