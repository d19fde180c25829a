// Shared by the browser tests and the benchmark: Debian's chromium driven
// through puppeteer-core, a Zelnor client, and bounded waits.
'use strict';

const net = require('net');
const path = require('path');
const fs = require('fs');

const modules = process.env.WEBPANEL_NODE_MODULES || path.join(__dirname, 'node_modules');
const puppeteer = require(path.join(modules, 'puppeteer-core'));

const URL = process.env.WEBPANEL_URL || 'http://127.0.0.1:8080/';
const USER = process.env.WEBPANEL_USER || 'engineer';
const PASSWORD = process.env.WEBPANEL_PASSWORD || '';
const SHOTS = process.env.WEBPANEL_SHOTS || '';

function step(name) {
  process.stdout.write(`STEP ${name}\n`);
}

async function launch() {
  const userDir = fs.mkdtempSync(path.join(require('os').tmpdir(), 'webpanel-chromium-'));
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${userDir}`];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  // A pipe, not a port: the browser ends with this process, however it ends.
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, pipe: true, args,
    ignoreDefaultArgs: ['--headless=new'], defaultViewport: { width: 1280, height: 900 },
  });
  browser.userDir = userDir;
  return browser;
}

async function close(browser) {
  if (!browser) return;
  await browser.close().catch(() => {});
  fs.rmSync(browser.userDir, { recursive: true, force: true });
}

async function shot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: false });
}

async function login(page, password = PASSWORD) {
  await page.goto(URL, { waitUntil: 'domcontentloaded', timeout: 10000 });
  await page.waitForSelector('#login-user', { visible: true, timeout: 10000 });
  await page.type('#login-user', USER);
  await page.type('#login-password', password);
  await page.click('#login-button');
}

// The grid shows the card's table: connected, read and painted.
async function gridReady(page, timeout = 10000) {
  await page.waitForFunction(() => {
    const st = document.getElementById('status');
    return !document.body.classList.contains('offline') && !document.body.classList.contains('learning') &&
      st && st.textContent.startsWith('card ') && document.querySelectorAll('#grid td.on').length > 0;
  }, { timeout, polling: 'mutation' });
}

function cellSelector(d, s) {
  return `#grid td[data-d="${d}"][data-s="${s}"]`;
}

// A Zelnor client: the lines it received, and bounded waits for a text.
class Zelnor {
  constructor(port, from) {
    this.port = port;
    this.from = from;
    this.data = '';
    this.waiters = [];
    this.closed = false;
  }

  connect(timeout = 10000) {
    const deadline = Date.now() + timeout;
    return new Promise((resolve, reject) => {
      const attempt = () => {
        const opts = { host: '127.0.0.1', port: this.port };
        if (this.from) opts.localAddress = this.from;
        const s = net.connect(opts);
        s.setNoDelay(true);
        s.once('connect', () => {
          this.sock = s;
          s.on('data', (b) => { this.data += b.toString('latin1'); this.wake(); });
          s.on('close', () => { this.closed = true; this.wake(); });
          // The card's protocol may still be starting: its answer to a poll
          // shows that the port is served.
          this.send('.#01\r');
          this.waitFor('.A\r', Math.max(1000, deadline - Date.now())).then(resolve, reject);
        });
        s.once('error', (e) => {
          s.destroy();
          if (Date.now() > deadline) reject(e); else setTimeout(attempt, 50);
        });
      };
      attempt();
    });
  }

  wake() {
    for (const w of this.waiters.slice()) w();
  }

  send(text) {
    this.sock.write(text, 'latin1');
  }

  mark() {
    return this.data.length;
  }

  // Waits until text arrives after position from; resolves with the time.
  waitFor(text, timeout, from = 0) {
    return new Promise((resolve, reject) => {
      let timer = null;
      const check = () => {
        if (this.data.indexOf(text, from) >= 0) {
          done();
          resolve(performance.timeOrigin + performance.now());
        } else if (this.closed) {
          done();
          reject(new Error(`connection closed while waiting for ${JSON.stringify(text)}`));
        }
      };
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      timer = setTimeout(() => {
        done();
        reject(new Error(`no ${JSON.stringify(text)} on ${this.port} within ${timeout} ms; got ${JSON.stringify(this.data.slice(from))}`));
      }, timeout);
      this.waiters.push(check);
      check();
    });
  }

  // Nothing containing text arrives within ms (a short quiet window).
  async quiet(text, ms, from) {
    try {
      await this.waitFor(text, ms, from);
    } catch (e) {
      return true;
    }
    return false;
  }

  end() {
    if (this.sock) this.sock.destroy();
  }
}

function expect(cond, what) {
  if (!cond) throw new Error(`expected: ${what}`);
}

// Reads one line from standard input (the test's go-ahead), bounded.
function nextInput(timeout = 20000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no go-ahead on standard input')), timeout);
    let buf = '';
    const on = (b) => {
      buf += b.toString();
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        process.stdin.off('data', on);
        process.stdin.pause();
        resolve(buf.slice(0, nl));
      }
    };
    process.stdin.on('data', on);
    process.stdin.resume();
  });
}

// Runs main with an overall bound; prints the outcome the test looks for.
function run(main, bound = 60000) {
  let browser = null;
  const timer = setTimeout(async () => {
    process.stdout.write('FAILED: overall time bound passed\n');
    await close(browser);
    process.exit(1);
  }, bound);
  main((b) => { browser = b; }).then(async () => {
    clearTimeout(timer);
    await close(browser);
    process.stdout.write('PASSED\n');
    process.exit(0);
  }, async (e) => {
    clearTimeout(timer);
    process.stdout.write(`FAILED: ${e && e.stack ? e.stack : e}\n`);
    await close(browser);
    process.exit(1);
  });
}

module.exports = { URL, USER, PASSWORD, step, launch, close, shot, login, gridReady, cellSelector, Zelnor, expect, nextInput, run };
