// Figures for bench/web: a take on 2500 to the grid cell changing in the
// browser, against the same take's update at a plain Zelnor client; and the
// time to render a level switch of the full 64 x 64 x 16 table.
// Prints "RESULT name value" lines.
'use strict';

const lib = require('./lib');

const TAKES = Number(process.env.WEBPANEL_BENCH_TAKES || 60);

function percentile(v, p) {
  const s = v.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
}

function result(name, value) {
  process.stdout.write(`RESULT ${name} ${value.toFixed(3)}\n`);
}

async function main(keep) {
  const browser = await lib.launch();
  keep(browser);
  const page = await browser.newPage();
  await lib.login(page);
  await lib.gridReady(page);
  await page.click('#confirm-takes');

  // The page tells when a cell becomes the routed one.
  const seen = new Map();
  const waiting = new Map();
  // The page stamps the change with its own clock (epoch milliseconds, as
  // ours), so the figure does not include the report's trip back to us.
  const now = () => performance.timeOrigin + performance.now();
  let reportLag = 0;
  await page.exposeFunction('benchCellOn', (key, t) => {
    reportLag = Math.max(reportLag, now() - t);
    seen.set(key, t);
    const w = waiting.get(key);
    if (w) w(t);
  });
  await page.evaluate(() => {
    new MutationObserver((list) => {
      for (const m of list) {
        const td = m.target;
        if (td.classList && td.classList.contains('on')) {
          window.benchCellOn(`${td.dataset.d}:${td.dataset.s}`, performance.timeOrigin + performance.now());
        }
      }
    }).observe(document.getElementById('grid'), { subtree: true, attributes: true, attributeFilter: ['class'] });
  });
  const cellOn = (key, timeout) => new Promise((resolve, reject) => {
    if (seen.has(key)) { resolve(seen.get(key)); return; }
    const timer = setTimeout(() => reject(new Error(`cell ${key} did not change within ${timeout} ms`)), timeout);
    waiting.set(key, (t) => { clearTimeout(timer); waiting.delete(key); resolve(t); });
  });

  const auto = new lib.Zelnor(2500);
  const plain = new lib.Zelnor(3737);
  await auto.connect();
  await plain.connect();
  const grid = [], zelnor = [];
  for (let i = 0; i < TAKES; i++) {
    const d = 1 + (i % 16), s = 2 + ((i * 7) % 62);
    const line = `.SV${String(d).padStart(3, '0')},${String(s).padStart(3, '0')}\r`;
    const key = `${d}:${s}`;
    seen.delete(key);
    const mark = plain.mark();
    const t0 = now();
    auto.send(line);
    const [tz, tg] = await Promise.all([plain.waitFor(`.U${line.slice(2)}`, 5000, mark), cellOn(key, 5000)]);
    zelnor.push(tz - t0);
    grid.push(tg - t0);
  }
  result('take_to_grid_median_ms', percentile(grid, 0.5));
  result('take_to_grid_p99_ms', percentile(grid, 0.99));
  result('take_to_zelnor_median_ms', percentile(zelnor, 0.5));
  result('take_to_zelnor_p99_ms', percentile(zelnor, 0.99));
  result('report_lag_max_ms', reportLag);

  // Every level of every destination on a source of its own, then level
  // switches: the handler and layout, and the time to the next frame.
  let batch = '';
  const letters = 'VABCDEFGHIJKLMNO';
  for (let l = 0; l < 16; l++)
    for (let d = 1; d <= 64; d++)
      batch += `.S${letters[l]}${String(d).padStart(3, '0')},${String(1 + ((d * 5 + l * 11) % 64)).padStart(3, '0')}\r`;
  const mark = plain.mark();
  auto.send(batch);
  await plain.waitFor(`.UO064,${String(1 + ((64 * 5 + 15 * 11) % 64)).padStart(3, '0')}\r`, 10000, mark);
  await page.waitForFunction((want) => document.querySelector(`#grid td[data-d="64"][data-s="${want}"]`).classList.contains('on'),
    { timeout: 10000, polling: 'mutation' }, 1 + ((64 * 5) % 64));
  const times = await page.evaluate(async () => {
    const buttons = document.querySelectorAll('#levels button');
    const handler = [], frame = [];
    for (let round = 0; round < 2; round++) {
      for (let l = 1; l <= 16; l++) {
        const b = buttons[l % 16];
        const t0 = performance.now();
        b.click();
        void document.getElementById('grid').offsetHeight;  // layout done
        const t1 = performance.now();
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        handler.push(t1 - t0);
        frame.push(performance.now() - t0);
      }
    }
    return { handler, frame };
  });
  result('level_switch_median_ms', percentile(times.handler, 0.5));
  result('level_switch_max_ms', Math.max(...times.handler));
  result('level_switch_to_frame_median_ms', percentile(times.frame, 0.5));
  auto.end();
  plain.end();
}

lib.run(main, 120000);
