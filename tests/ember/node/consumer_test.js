// emberd as a consumer from the npm registry sees it, against switchctl on
// the sample card; a Zelnor client on 2500 plays the automation system
// beside. Prints STEP lines where the C++ side acts, PASSED at the end.
'use strict';

const net = require('net');
const path = require('path');
const assert = require('assert');

const modules = process.env.EMBER_NODE_MODULES;
const { EmberClient } = require(path.join(modules, 'emberplus-connection'));

const EMBER_PORT = Number(process.env.EMBER_PORT || 9000);

function step(name) {
  process.stdout.write(`STEP ${name}\n`);
}

function timeout(ms, what) {
  return new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), ms));
}

// Polls check() every 20 ms until it returns true, or fails after ms.
async function until(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A line from the C++ side: go ahead.
function goAhead() {
  return new Promise((resolve) => process.stdin.once('data', resolve));
}

// A Zelnor client: lines ending in CR.
class Zelnor {
  constructor(port) {
    this.lines = [];
    this.buf = '';
    this.sock = net.connect(port, '127.0.0.1');
    this.sock.setNoDelay(true);
    this.sock.on('data', (d) => {
      this.buf += d.toString('latin1');
      let i;
      while ((i = this.buf.indexOf('\r')) >= 0) {
        this.lines.push(this.buf.slice(0, i));
        this.buf = this.buf.slice(i + 1);
      }
    });
    this.sock.on('error', () => {});
  }
  send(line) {
    this.sock.write(line + '\r');
  }
  async waitFor(line, ms = 5000) {
    await until(() => this.lines.includes(line), ms, `zelnor ${line}`);
    this.lines.splice(this.lines.indexOf(line), 1);
  }
  // The source (1-based) level V of dest is routed to, as the card answers.
  async interrogate(dest) {
    const prefix = `.AV${String(dest).padStart(3, '0')},`;
    this.send(`.IV${String(dest).padStart(3, '0')}`);
    await until(() => this.lines.some((l) => l.startsWith(prefix)), 5000, `interrogate ${dest}`);
    const line = this.lines.splice(this.lines.findIndex((l) => l.startsWith(prefix)), 1)[0];
    return Number(line.slice(prefix.length));
  }
  close() {
    this.sock.destroy();
  }
}

function children(node) {
  return Object.values(node.children || {});
}

function byId(node, id) {
  return children(node).find((c) => c.contents.identifier === id);
}

async function expanded() {
  const client = new EmberClient('127.0.0.1', EMBER_PORT, 3000);
  client.on('error', () => {});
  const err = await client.connect();
  if (err) throw err;
  await client.expand(client.tree);
  const card = client.tree[1];
  assert.ok(card, 'root node 1');
  return { client, card };
}

function sourcesOf(matrix, target) {
  const c = matrix.contents.connections && matrix.contents.connections[target];
  return c && c.sources ? c.sources.slice() : [];
}

function table(card) {
  const router = byId(card, 'router');
  const t = [];
  for (let n = 1; n <= 16; ++n) {
    const m = router.children[n];
    for (let target = 0; target < 64; ++target) t.push(sourcesOf(m, target).join('.'));
  }
  return t;
}

async function main() {
  const zelnor = new Zelnor(2500);
  await until(() => !zelnor.sock.connecting, 5000, 'zelnor connect');

  // The whole tree, as a control system learns it.
  const t0 = Date.now();
  const { client, card } = await expanded();
  process.stdout.write(`expand ${Date.now() - t0} ms\n`);
  assert.strictEqual(card.contents.identifier, 'card');
  assert.strictEqual(card.contents.description, 'Test card');
  const identity = byId(card, 'identity');
  const reachable = byId(identity, 'reachable');
  await until(() => reachable.contents.value === true, 5000, 'reachable');
  const router = byId(card, 'router');
  const matrices = children(router).filter((c) => c.contents.type === 'MATRIX');
  assert.strictEqual(matrices.length, 16);
  for (const m of matrices) {
    assert.strictEqual(m.contents.identifier, `level${m.number}`);
    assert.strictEqual(m.contents.targetCount, 64);
    assert.strictEqual(m.contents.sourceCount, 64);
    assert.strictEqual(Object.keys(m.contents.connections || {}).length, 64, `connections of ${m.contents.identifier}`);
  }
  assert.strictEqual(router.children[1].contents.description, 'VIDEO');
  assert.strictEqual(router.children[5].contents.description, 'D');  // no name: its letter
  const labels = byId(router, 'labels');
  const targets = byId(labels, 'targets');
  const sources = byId(labels, 'sources');
  assert.strictEqual(children(targets).length, 64);
  assert.strictEqual(children(sources).length, 64);
  assert.strictEqual(sources.children[0].contents.value, 'CAM1');
  assert.strictEqual(sources.children[63].contents.value, 'BLACK');
  assert.strictEqual(targets.children[0].contents.value, 'PGM');
  const locks = byId(card, 'locks');
  assert.strictEqual(children(locks).length, 64);
  const salvos = byId(card, 'salvos');
  assert.strictEqual(children(salvos).length, 250);
  // every level's route as the card answers it
  const level1 = router.children[1];
  assert.deepStrictEqual(sourcesOf(level1, 3), [(await zelnor.interrogate(4)) - 1]);
  step('expanded');

  // A connect becomes a take: the card's update on 2500, the new source here.
  let req = await client.matrixConnect(level1, 0, [4]);
  await Promise.race([req.response, timeout(5000, 'connect answer')]);
  await zelnor.waitFor('.UV001,005');
  await until(() => sourcesOf(level1, 0)[0] === 4, 2000, 'connect seen');
  step('connected');

  // A take made on 2500 reaches the consumer within a second.
  const before = Date.now();
  zelnor.send('.SV002,007');
  await until(() => sourcesOf(level1, 1)[0] === 6, 1000, 'take on 2500 seen');
  process.stdout.write(`take seen ${Date.now() - before} ms\n`);
  step('take-seen');

  // A locked destination: answered locked, nothing reaches the card.
  zelnor.send('.BL003');
  await until(() => locks.children[2].contents.value === true, 3000, 'lock seen');
  req = await client.matrixConnect(level1, 2, [9]);
  const answer = await Promise.race([req.response, timeout(5000, 'locked answer')]);
  const conn = answer.contents.connections[2];
  assert.strictEqual(conn.disposition, 'LOCKED');
  assert.deepStrictEqual(conn.sources, [(await zelnor.interrogate(3)) - 1]);
  await new Promise((r) => setTimeout(r, 300));
  assert.ok(!zelnor.lines.some((l) => l.startsWith('.UV003,')), 'no take reached the card');
  zelnor.send('.BU003');
  await until(() => locks.children[2].contents.value === false, 3000, 'unlock seen');
  step('locked');

  // A rename through the labels: the card answers the new name.
  req = await client.setValue(sources.children[4], 'NEWS 5');
  const renamed = await Promise.race([req.response, timeout(5000, 'rename answer')]);
  assert.strictEqual(renamed.contents.value, 'NEWS 5');
  zelnor.send('.RS005');
  await zelnor.waitFor('.RAS005,NEWS 5');
  // and a lock written as a parameter
  req = await client.setValue(locks.children[7], true);
  await Promise.race([req.response, timeout(5000, 'lock answer')]);
  zelnor.send('.BI008');
  await zelnor.waitFor('.BA008,255');
  req = await client.setValue(locks.children[7], false);
  await Promise.race([req.response, timeout(5000, 'unlock answer')]);
  step('renamed');

  // Salvos: 1 holds crosspoints, 200 is empty.
  req = await client.invoke(salvos.children[1]);
  let result = await Promise.race([req.response, timeout(5000, 'salvo 1')]);
  assert.strictEqual(result.success, true);
  assert.strictEqual(result.result[0].value, true);
  await until(() => zelnor.lines.some((l) => l.startsWith('.U') && l.endsWith('002,002')), 5000, "the salvo's update");
  req = await client.invoke(salvos.children[200]);
  result = await Promise.race([req.response, timeout(5000, 'salvo 200')]);
  assert.strictEqual(result.result[0].value, false);
  step('salvos');

  if (process.argv[2] === 'restart') {
    // The whole table afresh: this consumer keeps only the connections of
    // the latest message of a matrix, and updates carry one.
    for (const m of matrices) await Promise.race([(await client.getDirectory(m)).response, timeout(5000, 'matrix')]);
    const tableBefore = table(card);
    zelnor.close();
    step('restart-card');
    await goAhead();
    await until(() => reachable.contents.value === false, 10000, 'unreachable');
    step('unreachable-shown');
    await goAhead();
    await until(() => reachable.contents.value === true, 15000, 'reachable again');
    // Every crosspoint the card reported before is the same again (a
    // restarted card may report crosspoints it left unreported before).
    const same = () => table(card).every((v, i) => tableBefore[i] === '' || v === tableBefore[i]);
    await until(same, 5000, 'the same table').catch((e) => {
      const now = table(card);
      const diff = now.map((v, i) => (tableBefore[i] === '' || v === tableBefore[i] ? null : `level ${1 + Math.floor(i / 64)} target ${i % 64}: ${tableBefore[i]} then ${v}`));
      throw new Error(`${e.message}: ${diff.filter((d) => d).slice(0, 10).join('; ')}`);
    });
  } else {
    zelnor.close();
  }
  await client.disconnect();
  process.stdout.write('PASSED\n');
  process.exit(0);
}

main().catch((e) => {
  process.stdout.write(`FAILED ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
