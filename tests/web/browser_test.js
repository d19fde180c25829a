// webpanel in a real headless chromium against a real card, one scenario
// per run: node browser_test.js grid|restart|noanswer. The test program
// (browser_e2e_test.cpp) has started switchctl and webpanel in a network
// namespace of its own; "STEP" lines and lines on standard input let it
// restart the card in between.
'use strict';

const lib = require('./lib');
const { expect, cellSelector } = lib;

const ANSWER_MS = 1000;  // an update must reach the grid within this
const QUIET_MS = 500;

async function isOn(page, d, s) {
  return page.$eval(cellSelector(d, s), (td) => td.classList.contains('on'));
}

async function waitOn(page, d, s, timeout) {
  await page.waitForSelector(`${cellSelector(d, s)}.on`, { timeout });
}

async function messageShows(page, text, timeout = 3000) {
  await page.waitForFunction((t) => document.getElementById('message').textContent.includes(t),
    { timeout, polling: 'mutation' }, text);
}

async function routedCells(page) {
  return page.$$eval('#grid td.on', (tds) => tds.map((td) => `${td.dataset.d}:${td.dataset.s}`).sort());
}

async function newPage(browser) {
  const page = await browser.newPage();
  page.on('pageerror', (e) => process.stdout.write(`page error: ${e}\n`));
  return page;
}

// Where a cell is on the screen, and which cell is under its middle.
async function cellAt(page, d, s) {
  return page.$eval(cellSelector(d, s), (td) => {
    const r = td.getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    const under = document.elementFromPoint(x, y);
    return { x, y, top: r.top, left: r.left, under: under && under.dataset ? `${under.dataset.d}:${under.dataset.s}` : '' };
  });
}

async function grid(keep) {
  const browser = await lib.launch();
  keep(browser);
  const page = await newPage(browser);
  // The login page says which card it is for.
  await page.goto(lib.URL, { waitUntil: 'domcontentloaded', timeout: 10000 });
  await page.waitForFunction(() => document.querySelector('#login .card-address').textContent === 'card 127.0.0.1:3740',
    { timeout: 5000, polling: 'mutation' });
  expect((await page.$eval('#login .card-name', (e) => e.textContent)) === 'Studio A', 'the card\'s name on the login page');
  await lib.shot(page, 'login');
  await lib.login(page);
  await lib.gridReady(page);
  expect((await page.$eval('header .card-name', (e) => e.textContent)) === 'Studio A', 'the card\'s name on the grid');
  expect((await page.$eval('#status', (e) => e.textContent)) === 'card 127.0.0.1:3740', 'the card\'s address on the grid');

  // The sample card's names.
  expect((await page.$eval('#grid th.src[data-s="1"]', (e) => e.textContent)) === '1 CAM1', 'source 1 CAM1');
  expect((await page.$eval('#grid th.src[data-s="64"]', (e) => e.textContent)) === '64 BLACK', 'source 64 BLACK');
  expect((await page.$eval('#grid tr[data-d="1"] th', (e) => e.textContent)).startsWith('1 PGM'), 'destination 1 PGM');
  expect((await page.$eval('#levels button[data-level="V"]', (e) => e.textContent)) === 'V VIDEO', 'level V VIDEO');
  await lib.shot(page, 'grid');
  lib.step('grid-shown');

  // A take by an automation client on 2500 reaches the grid within a
  // second, and that client keeps its connection.
  const auto = new lib.Zelnor(2500);
  const watcher = new lib.Zelnor(3737);
  await auto.connect();
  await watcher.connect();
  auto.send('.SV003,005\r');
  await waitOn(page, 3, 5, ANSWER_MS);
  // A change made elsewhere is marked for a while.
  expect(await page.$eval('#grid tr[data-d="3"]', (tr) => tr.classList.contains('recent')), 'the changed destination marked');
  expect(await page.$eval(cellSelector(3, 5), (td) => td.classList.contains('recent')), 'the changed cell marked');
  await lib.shot(page, 'remote-change');
  let m = auto.mark();
  auto.send('.#01\r');
  await auto.waitFor('.A\r', 2000, m);
  expect(!auto.closed, 'the automation client on 2500 is still connected');
  lib.step('automation-take-seen');

  // A click with the confirm step: the card's update for it reaches the
  // second client; only then is the cell marked.
  // The confirm step moves nothing under the pointer, marks the cell asked
  // about, and a second click elsewhere asks about that cell instead: only
  // the confirmed cell is taken.
  m = watcher.mark();
  const before = await cellAt(page, 4, 8);
  await page.mouse.click(before.x, before.y);
  await page.waitForSelector('#confirm:not([hidden])', { timeout: 2000 });
  const during = await cellAt(page, 4, 8);
  expect(during.top === before.top && during.left === before.left, `the cell stays in place (${JSON.stringify(before)} ${JSON.stringify(during)})`);
  expect(during.under === '4:8', `the pointer is still over the cell asked about (${during.under})`);
  expect(await page.$eval(cellSelector(4, 8), (td) => td.classList.contains('asking')), 'the cell asked about is marked');
  await lib.shot(page, 'confirm');
  await page.click(cellSelector(4, 6));
  expect((await page.$$eval('#grid td.asking', (e) => e.map((x) => `${x.dataset.d}:${x.dataset.s}`))).join() === '4:6',
    'only the cell asked about last is marked');
  expect(!(await isOn(page, 4, 6)), 'nothing marked before the take is confirmed');
  await page.click('#confirm-yes');
  await watcher.waitFor('.UV004,006\r', 2000, m);
  await waitOn(page, 4, 6, ANSWER_MS);
  expect(await watcher.quiet('.UV004,008', QUIET_MS, m), 'the cell not confirmed was not taken');
  // Without the confirm step a click takes at once.
  await page.click('#confirm-takes');
  m = watcher.mark();
  await page.click(cellSelector(4, 7));
  await watcher.waitFor('.UV004,007\r', 2000, m);
  await waitOn(page, 4, 7, ANSWER_MS);
  expect(!(await isOn(page, 4, 6)), 'the old crosspoint is no longer marked');
  lib.step('click-take-seen');

  // Destination 3 carries source 5 on V but source 1 on A: a breakaway,
  // shown on its row whatever the level; level A shows its own crosspoint.
  expect(await page.$eval('#grid tr[data-d="3"]', (tr) => tr.classList.contains('breakaway')), 'breakaway on destination 3');
  await page.click('#levels button[data-level="A"]');
  await waitOn(page, 3, 1, 1000);
  expect(!(await isOn(page, 3, 5)), 'level A does not show V\'s crosspoint');
  await page.click('#levels button[data-level="V"]');
  await waitOn(page, 3, 5, 1000);

  // A destination locked on 2500 refuses the click with a message and sends
  // nothing.
  auto.send('.BL005\r');
  await page.waitForSelector('#grid tr[data-d="5"].locked', { timeout: ANSWER_MS });
  m = watcher.mark();
  await page.click(cellSelector(5, 9));
  await messageShows(page, 'is locked');
  expect(await watcher.quiet('.UV005', QUIET_MS, m), 'no take reached the card for a locked destination');
  await lib.shot(page, 'locked');
  lib.step('locked-refused');

  // Requests without the token, with a bad session or with a CR in a name
  // are refused, and nothing reaches the card.
  m = watcher.mark();
  const token = await page.evaluate(async () => (await (await fetch('/api/session')).json()).token);
  const post = (path, body, withToken) => page.evaluate(async (p, b, t) => {
    const h = { 'Content-Type': 'application/json' };
    if (t) h['X-Webpanel-Token'] = t;
    const r = await fetch(p, { method: 'POST', headers: h, body: JSON.stringify(b) });
    return r.status;
  }, path, body, withToken);
  expect((await post('/api/take', { dest: 1, source: 2, levels: 'V' }, '')) === 403, 'a take without the token: 403');
  expect((await post('/api/take', { dest: 1, source: 2, levels: 'V' }, 'f00d')) === 403, 'a take with a wrong token: 403');
  expect((await post('/api/name', { kind: 'source', number: 7, name: 'X\r.SV001,002' }, token)) === 400, 'a CR in a name: 400');
  expect((await post('/api/take', { dest: 1, source: 2, levels: 'V\r.SV001,002' }, token)) === 400, 'a CR in the levels: 400');
  const bad = await fetch(`${lib.URL}api/take`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', Cookie: 'webpanel_session=0123', 'X-Webpanel-Token': token },
    body: JSON.stringify({ dest: 1, source: 2, levels: 'V' }),
  });
  expect(bad.status === 401, 'a bad session: 401');
  expect(await watcher.quiet('.UV001,002', QUIET_MS, m), 'no refused request reached the card');
  lib.step('refusals');

  // Names: a rename through the form shows in the grid; the filter box.
  await page.click('#rename-box summary');
  await page.select('#rename-kind', 'source');
  await page.$eval('#rename-number', (e) => { e.value = '7'; });
  await page.type('#rename-name', 'CAM7');
  await page.click('#rename-form button');
  await messageShows(page, 'Name changed');
  await page.waitForFunction(() => document.querySelector('#grid th.src[data-s="7"]').textContent === '7 CAM7',
    { timeout: 2000, polling: 'mutation' });
  await page.type('#filter', 'cam');
  const shown = await page.$$eval('#grid th.src:not(.hidden)', (e) => e.map((x) => x.dataset.s));
  expect(JSON.stringify(shown) === '["1","2","3","7"]', `the filter keeps CAM1-3 and CAM7 (${shown})`);
  expect((await page.$$eval('#grid tbody tr:not(.hidden)', (e) => e.length)) === 64, 'every destination kept');
  await page.$eval('#filter', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });

  // Salvos are listed and fired.
  const salvos = await page.$$eval('#salvos button', (b) => b.map((x) => x.dataset.salvo));
  expect(JSON.stringify(salvos) === '["1","2"]', `salvos 1 and 2 listed (${salvos})`);
  m = watcher.mark();
  await page.click('#salvos button[data-salvo="1"]');
  await watcher.waitFor('.UVABC002,002\r', 2000, m);
  await messageShows(page, 'Salvo 1 fired');
  await waitOn(page, 2, 2, ANSWER_MS);

  // A reload asks only for the page itself: its files are kept.
  const fetched = [];
  page.on('response', (r) => fetched.push({ url: new URL(r.url()).pathname, cached: r.fromCache(), status: r.status() }));
  await page.reload({ waitUntil: 'load' });
  await lib.gridReady(page);
  const files = fetched.filter((f) => !f.url.startsWith('/api/'));
  const network = files.filter((f) => !f.cached);
  expect(network.length === 1 && network[0].url === '/', `one request for the page on a reload (${JSON.stringify(files)})`);
  page.removeAllListeners('response');

  // At a phone's width the view is destination, then source.
  await page.setViewport({ width: 400, height: 800, isMobile: true, hasTouch: true });
  await page.waitForSelector('#buttons-box:not([hidden])', { timeout: 5000 });
  await page.waitForFunction(() => document.querySelectorAll('#dest-buttons button').length === 64, { timeout: 5000 });
  await page.tap('#dest-buttons button[data-d="6"]');
  const lit = await page.$$eval('#source-buttons button.current', (b) => b.map((x) => x.dataset.s));
  expect(lit.length === 1, `the destination's source lit (${lit})`);
  await page.tap('#source-buttons button[data-s="4"]');
  m = watcher.mark();
  await page.tap('#take-button');
  await watcher.waitFor('.UV006,004\r', 2000, m);
  await page.waitForSelector('#source-buttons button.current[data-s="4"]', { timeout: ANSWER_MS });
  await page.$eval('#buttons-box', (e) => e.scrollIntoView());
  await lib.shot(page, 'buttons-400');

  // The grid is there too, usable by touch.
  await page.tap('#view-grid');
  await page.waitForSelector('#grid-box:not([hidden])', { timeout: 2000 });
  m = watcher.mark();
  await page.tap(cellSelector(6, 3));
  await watcher.waitFor('.UV006,003\r', 2000, m);
  await waitOn(page, 6, 3, ANSWER_MS);
  await lib.shot(page, 'phone');
  auto.end();
  watcher.end();
}

async function restart(keep) {
  const browser = await lib.launch();
  keep(browser);
  const page = await newPage(browser);
  await lib.login(page);
  await lib.gridReady(page);
  const auto = new lib.Zelnor(2500);
  await auto.connect();
  auto.send('.SV010,020\r');
  await waitOn(page, 10, 20, ANSWER_MS);
  auto.end();
  const before = await routedCells(page);
  lib.step('restart-card');
  await lib.nextInput();  // switchctl has been killed
  await page.waitForFunction(() => document.body.classList.contains('offline') &&
    document.getElementById('status').textContent === 'card not reachable', { timeout: 5000, polling: 'mutation' });
  await lib.shot(page, 'unreachable');
  lib.step('unreachable-shown');
  await lib.nextInput();  // switchctl runs again
  await lib.gridReady(page, 15000);
  const after = await routedCells(page);
  expect(JSON.stringify(after) === JSON.stringify(before), 'the same table after the restart');
  expect(await isOn(page, 10, 20), 'destination 10 on source 20 again');
  await lib.shot(page, 'after-restart');
}

async function noanswer(keep) {
  const browser = await lib.launch();
  keep(browser);
  const page = await newPage(browser);
  await lib.login(page);
  await lib.gridReady(page);
  await page.click('#confirm-takes');
  // webpanel is on 3738, which numbers destinations from 11: its 5 is none
  // of the card's, and the card refuses the take without a word.
  const t0 = Date.now();
  await page.click(cellSelector(5, 12));
  await messageShows(page, 'no answer from the card', 3000);
  const took = Date.now() - t0;
  expect(took >= 900, `the message waited for the second (${took} ms)`);
  expect(!(await isOn(page, 5, 12)), 'nothing marked');
  await lib.shot(page, 'no-answer');
}

// A card of our own on WEBPANEL_FAKE_CARD_PORT, for what the real one never
// sends on webpanel's port: an update to the idle source (only ports that
// allow the idle source get one).
function fakeCard(port) {
  const net = require('net');
  const clients = [];
  const server = net.createServer((sock) => {
    clients.push(sock);
    let buf = '';
    sock.on('data', (b) => {
      buf += b.toString('latin1');
      let cr;
      while ((cr = buf.indexOf('\r')) >= 0) {
        const line = buf.slice(0, cr);
        buf = buf.slice(cr + 1);
        let m;
        if (line === '.#01') sock.write('.A\r');
        else if ((m = /^\.I([A-Z]+)(\d+)$/.exec(line))) sock.write(`.A${m[1]}${m[2]},002\r`);
        else if (line.startsWith('.BI')) for (let d = 1; d <= 64; d++) sock.write(`.BA${String(d).padStart(3, '0')},000\r`);
        else if ((m = /^\.R([SDL])(.+)$/.exec(line))) sock.write(`.RA${m[1]}${m[2]},No Name\r`);
        else if ((m = /^\.QL(\d+)$/.exec(line))) sock.write(`.QL${m[1]},0\r`);
      }
    });
    sock.on('error', () => {});
  });
  server.listen(port, '127.0.0.1');
  return { send: (t) => clients.forEach((c) => c.write(t)), close: () => { clients.forEach((c) => c.destroy()); server.close(); } };
}

async function idle(keep) {
  const card = fakeCard(Number(process.env.WEBPANEL_FAKE_CARD_PORT));
  try {
    const browser = await lib.launch();
    keep(browser);
    const page = await newPage(browser);
    await lib.login(page);
    await lib.gridReady(page);
    expect(await isOn(page, 3, 2), 'destination 3 on source 2 as the card answered');
    card.send('.UV003,000\r');
    await page.waitForFunction(() => document.querySelector('#grid tr[data-d="3"] .routed').textContent === '\u2190 idle',
      { timeout: ANSWER_MS, polling: 'mutation' });
    expect((await page.$$eval('#grid tr[data-d="3"] td.on', (e) => e.length)) === 0, 'no crosspoint marked on an idle destination');
    await page.click('#levels button[data-level="A"]');
    await waitOn(page, 3, 2, 1000);  // only level V went idle
    await lib.shot(page, 'idle');
  } finally {
    card.close();
  }
}

const scenarios = { grid, restart, noanswer, idle };
const which = process.argv[2];
if (!scenarios[which]) {
  process.stdout.write(`FAILED: unknown scenario ${which}\n`);
  process.exit(2);
}
lib.run(scenarios[which]);
