// The inspector in a real browser: Debian's chromium, headless, driven by puppeteer-core,
// against qvhost running the example mods and a mod whose frame handler loops.
//   node inspect_browser_test.mjs --npm DIR --qvhost EXE --plugins DIR --qvinspect EXE --sources DIR
//        [--dir DIR] [--png FILE] [--runner wine]
// --npm: the folder holding node_modules/puppeteer-core (./kit build installs it into build/npm);
// --dir: the test's folder (default: a new one below the system's temporary folder, removed
// at the end); --png: a picture of the page with its data; --runner: the programs run through it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const arg = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) arg[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['npm', 'qvhost', 'plugins', 'qvinspect', 'sources'])
  if (!arg[k]) { console.log('missing --' + k); process.exit(2); }
const puppeteer = createRequire(path.join(path.resolve(arg.npm), 'package.json'))('puppeteer-core');
const ownDir = !arg.dir;
const dir = arg.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'qvinspect-test-'));
const { qvhost, plugins, qvinspect, sources, runner } = arg;
const pagePng = arg.png;
const mods = path.join(dir, 'mods'), config = path.join(dir, 'config');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const failures = [];
function check(ok, what) {
  console.log((ok ? 'ok   ' : 'FAIL ') + what);
  if (!ok) failures.push(what);
}
async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out: ' + what);
    await sleep(100);
  }
}

fs.cpSync(path.join(sources, 'examples/mods'), mods, { recursive: true });
fs.cpSync(path.join(sources, 'examples/config'), config, { recursive: true });
fs.mkdirSync(path.join(mods, 'spin/scripts'), { recursive: true });
fs.writeFileSync(path.join(mods, 'spin/mod.json'), '{"id":"spin","name":"Spin"}');
fs.writeFileSync(path.join(mods, 'spin/scripts/main.lua'),
  "events.on('frame', function(p) if p.frame >= 30 then while true do end end end)\n");
fs.mkdirSync(path.join(mods, 'markup/scripts'), { recursive: true });
fs.writeFileSync(path.join(mods, 'markup/mod.json'), '{"id":"markup","name":"Markup"}');
fs.writeFileSync(path.join(mods, 'markup/scripts/main.lua'),
  "events.on('frame', function(p) if p.frame % 30 == 0 then log.info('<img id=\"injected\" src=x>') end end)\n");

const kids = [];
function run(cmd, args) {
  const k = runner ? spawn(runner, [cmd, ...args], { stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  k.out = '';
  k.stdout.on('data', (d) => { k.out += d; });
  k.stderr.on('data', (d) => { k.out += d; });
  kids.push(k);
  return k;
}
let browser;
try {
  const host = run(qvhost, ['run', '--plugins', plugins, '--mods', mods, '--config', config, '--seconds', '90']);
  const sessionFile = path.join(mods, 'livelink.json');
  await until('the session file', () => fs.existsSync(sessionFile));
  const session = JSON.parse(fs.readFileSync(sessionFile, 'utf8'));
  const insp = run(qvinspect, ['--mods', mods]);
  const url = await until('the address', () => (insp.out.match(/open (http:\/\/127\.0\.0\.1:\d+\/#t=[0-9a-f]{64})/) || [])[1]);
  const port = Number(url.match(/:(\d+)\//)[1]);
  const token = url.split('#t=')[1];

  // the line protocol, as an editor sees the game
  const link = await new Promise((res) => {
    const s = net.connect(session.port, '127.0.0.1', () => res(s));
    s.buf = ''; s.replies = new Map(); s.skater = []; s.nextId = 1;
    s.on('data', (d) => {
      s.buf += d;
      let nl;
      while ((nl = s.buf.indexOf('\n')) >= 0) {
        const m = JSON.parse(s.buf.slice(0, nl));
        s.buf = s.buf.slice(nl + 1);
        if (!m.ev) s.replies.set(m.id, m);
        else if (m.ev === 'skater') s.skater.push(m.pos);
      }
    });
  });
  const ask = async (req) => {
    req.id = link.nextId++;
    link.write(JSON.stringify(req) + '\n');
    return until('reply to ' + req.op, () => link.replies.get(req.id));
  };
  await ask({ op: 'hello', token: session.token, client: 'test' });

  browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu'] });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(url);
  const frameOf = async () => Number(await page.$eval('#st-frame', (e) => e.textContent)) || 0;
  const f0 = await until('a frame number', frameOf);
  await until('the frame counter moving', async () => (await frameOf()) > f0 + 10);
  check(true, 'the frame counter moves');
  // the status line names the level and zone the line protocol reports, and the skater's place
  const status = () => page.$eval('#status', (e) => ({
    level: e.querySelector('#st-level').textContent, zone: e.querySelector('#st-zone').textContent,
    pos: e.querySelector('#st-pos').textContent }));
  const named = await until('the level in the status line', async () => {
    const st = await status();
    return st.zone !== '-' && st;
  });
  const inf = await ask({ op: 'info' });
  check(named.level === 'load_z_school' && named.zone === 'z_school' && inf.level === named.level &&
    inf.zone === named.zone, 'the status line shows the level and zone: ' + named.level + ' ' + named.zone);
  check(/^-?\d+\.\d\d, -?\d+\.\d\d, -?\d+\.\d\d$/.test(named.pos), "the status line shows the skater's position: " + named.pos);
  const logText = () => page.$eval('#log', (e) => e.textContent);
  await until('a mod log line', async () => (await logText()).includes('[trick_log scripts/main.lua:'));
  check(true, "a mod's log line appears");
  await until('the markup line', async () => (await logText()).includes('<img id="injected" src=x>'));
  check(await page.$('#injected') === null, 'a log line with markup shows as text');
  check(await page.$eval('#st-control', (e) => e.textContent) === 'in control', 'the first page controls the game');

  await page.click('#pause');
  await until('paused through the line protocol', async () => (await ask({ op: 'info' })).paused === true);
  check(true, 'paused from the page, as the line protocol says');
  await page.click('#resume');
  await until('running again', async () => (await ask({ op: 'info' })).paused === false);

  await until('the mods table', () => page.$('tr[data-mod="qb_bridge"] button'));
  await page.click('tr[data-mod="qb_bridge"] button');
  await until('the reload event', async () => (await logText()).includes('[modapi] event reloaded'));
  check((await logText()).includes('[qb_bridge] loaded:'), 'a reload from the page: the mod loads again');

  // a click on the map teleports the skater to the world point under it
  await ask({ op: 'subscribe', skater: 240 });
  const box = await (await page.$('#map')).boundingBox();
  const want = await page.evaluate(() => {
    drawMap();
    return [(0.25 - 0.5) * mapBox.span + mapBox.cx, (0.75 - 0.5) * mapBox.span + mapBox.cz, mapBox.span];
  });
  await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.75);
  const reply = await until('the teleport reply', () => page.$eval('#reply', (e) =>
    e.textContent.startsWith('teleport: ') ? JSON.parse(e.textContent.slice(10)) : null));
  // the game moves the skater on; the stream of the line protocol shows it where it was sent
  const near = (a, b, tol) => Math.abs(a - b) < tol;
  const at = (p) => near(p[0], want[0], want[2] * 0.05) && near(p[2], want[1], want[2] * 0.05);
  const pos = reply.ok && at(reply.pos) && await until('the skater there', () => link.skater.some(at), 5000).catch(() => false);
  if (!pos) console.log('teleport', JSON.stringify({ want, reply }));
  check(!!pos, 'a click on the map teleports the skater there');
  await ask({ op: 'subscribe', skater: false });

  const state = (id) => page.$eval(`tr[data-mod="${id}"] td:nth-child(2)`, (e) => e.textContent).catch(() => '');
  await until('spin switched off', async () => (await state('spin')) === 'switched off', 30000);
  check((await state('trick_log')) === 'running', 'the looping mod shows as switched off, its neighbours run');

  await until('a screenshot', () => page.$eval('#shot', (e) => e.naturalWidth > 0));
  check(true, 'the screenshot shows');

  // a second page watches: it may not drive the game
  const page2 = await browser.newPage();
  await page2.goto(url);
  await until('page 2 connected', () => page2.$eval('#st-control', (e) => e.textContent.startsWith('watching')));
  await page2.evaluate(() => send({ op: 'game.pause' }));
  await until('the refusal', () => page2.$eval('#reply', (e) => e.textContent.includes('watch_only')));
  check((await ask({ op: 'info' })).paused === false, 'a watching page cannot pause the game');
  check(errors.length === 0, 'no page errors: ' + errors.join('; '));
  if (pagePng) await page.screenshot({ path: pagePng, fullPage: true });
  // when the controlling page closes, the one left takes over
  await page.close();
  await until('page 2 in control', () => page2.$eval('#st-control', (e) => e.textContent === 'in control'));
  await page2.click('#pause');
  await until('paused by page 2', async () => (await ask({ op: 'info' })).paused === true);
  await page2.click('#resume');
  check(true, 'the page left takes control when the controlling one closes');
  await page2.reload();  // the address no longer holds the token: the tab kept it
  await until('page 2 back after a reload', () => page2.$eval('#st-control', (e) => e.textContent === 'in control'));
  check(true, 'a reloaded page connects again');
  await page2.close();

  // who may connect: raw requests get nothing from the game
  // the bytes a raw connection got until the server closed it or `ms` passed (closed: true/false)
  const raw = (head, frames = [], ms = 2500) => new Promise((res) => {
    const s = net.connect(port, '127.0.0.1', () => {
      s.write(head);
      setTimeout(() => { for (const f of frames) s.write(f); }, 100);
    });
    let got = Buffer.alloc(0);
    s.on('data', (d) => { got = Buffer.concat([got, d]); });
    let timedOut = false;
    s.on('close', () => { got.closed = !timedOut; res(got); });
    s.on('error', () => {});
    setTimeout(() => { timedOut = true; s.destroy(); }, ms);
  });
  const upgrade = (hostHdr, origin) => `GET /ws HTTP/1.1\r\nHost: ${hostHdr}\r\nOrigin: ${origin}\r\n` +
    'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
    'Sec-WebSocket-Version: 13\r\n\r\n';
  const frame = (text, opcode = 1) => {
    const p = Buffer.from(text), mask = Buffer.from([1, 2, 3, 4]);
    return Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | p.length]), mask, p.map((b, i) => b ^ mask[i % 4])]);
  };
  const own = `http://127.0.0.1:${port}`;
  const cases = [
    ['a foreign Origin', upgrade(`127.0.0.1:${port}`, 'http://evil.example'), [], /^HTTP\/1\.1 403/],
    ['a foreign Host', upgrade(`evil.example:${port}`, own), [], /^HTTP\/1\.1 403/],
    ['another port in Host', upgrade(`127.0.0.1:${port + 1}`, own), [], /^HTTP\/1\.1 403/],
    ['a wrong token', upgrade(`127.0.0.1:${port}`, own), [frame(JSON.stringify({ token: token.replace(/./, (c) => (c === 'a' ? 'b' : 'a')) }))], /^HTTP\/1\.1 101[^]*\r\n\r\n$/],
    ['a ping before the token', upgrade(`localhost:${port}`, own), [frame('x', 9), frame(JSON.stringify({ token }))], /^HTTP\/1\.1 101[^]*\r\n\r\n$/],
  ];
  // an upgrade that never sends its token, and a request head never finished, are closed
  const silent = raw(upgrade(`127.0.0.1:${port}`, own), [], 8000);
  const unfinished = raw(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`, [], 8000);
  const got = await Promise.all(cases.map(([, head, frames]) => raw(head, frames)));
  cases.forEach(([what, , , expect], i) => {
    const text = got[i].toString('latin1');
    check(got[i].closed && expect.test(text) && !text.includes('"ev"'), what + ' gets nothing: ' + JSON.stringify(text.slice(0, 40)));
  });
  const s1 = await silent, s2 = await unfinished;
  check(s1.closed && /^HTTP\/1\.1 101[^]*\r\n\r\n$/.test(s1.toString('latin1')), 'a page without its token is closed');
  check(s2.closed && s2.length === 0, 'an unfinished request is closed');
  const other = (await raw(`GET /nope HTTP/1.1\r\nHost: localhost:${port}\r\n\r\n`)).toString('latin1');
  const post = (await raw(`POST / HTTP/1.1\r\nHost: localhost:${port}\r\nContent-Length: 0\r\n\r\n`)).toString('latin1');
  check(/^HTTP\/1\.1 404/.test(other) && /^HTTP\/1\.1 405/.test(post), 'other pages and methods are refused');
  // the right token on the same path is answered (the checks above are not vacuous)
  const good = (await raw(upgrade(`localhost:${port}`, own), [frame(JSON.stringify({ token }))])).toString('latin1');
  check(good.includes('"ev":"game"'), 'the right token is answered');
  check(host.exitCode === null, 'the game kept running');
} catch (e) {
  failures.push(String(e && e.stack || e));
  console.log('FAIL ' + e);
} finally {
  if (browser) await browser.close();
  for (const k of kids) k.kill('SIGTERM');
  if (failures.length) for (const k of kids) console.log('---- output of ' + k.spawnfile + '\n' + k.out.slice(-3000));
  await Promise.all(kids.map((k) => (k.exitCode === null && k.signalCode === null ? new Promise((r) => k.on('exit', r)) : 0)));
  if (ownDir) fs.rmSync(dir, { recursive: true, force: true });
}
console.log(failures.length ? `${failures.length} failed` : 'all passed');
process.exit(failures.length ? 1 : 0);
