// The game inspector's page: one WebSocket to qvinspect, which relays the live link.
// Texts from the game are always set as text, never parsed as HTML.
'use strict';
const $ = (id) => document.getElementById(id);
// The token leaves the address bar; the tab keeps it so that a reload still connects.
const token = new URLSearchParams(location.hash.slice(1)).get('t') || sessionStorage.getItem('qvinspect.t') || '';
sessionStorage.setItem('qvinspect.t', token);
history.replaceState(null, '', location.pathname);
let ws = null, nextId = 1, control = false;
const waiting = new Map();      // id -> what the reply is for
const path = [];                // skater positions [x, z]
const frameHist = [];           // [t, ms] of the whole frame
const modHist = new Map();      // mod id -> [[t, ms], ...]
const logLines = [];            // {level, mod, text}
const modsSeen = new Set();
let lastInfo = null, skaterNow = null, mapBox = null;
const level = { state: '-', name: '', zone: '' };  // from the level events and info

// The level's name and zone when the game names them, else its state.
function showLevel() {
  text($('st-level'), level.name || level.state);
  text($('st-zone'), level.zone || '-');
}

function text(el, s) { el.textContent = s; }
function showReply(what, msg) { text($('reply'), what + ': ' + JSON.stringify(msg)); }

function send(req, what) {
  if (!ws || ws.readyState !== 1) return;
  req.id = nextId++;
  waiting.set(req.id, what || req.op);
  ws.send(JSON.stringify(req));
}

function connect() {
  ws = new WebSocket('ws://' + location.host + '/ws');
  ws.binaryType = 'blob';
  ws.onopen = () => ws.send(JSON.stringify({ token }));
  ws.onclose = () => { text($('st-link'), 'inspector closed'); $('st-link').className = 'down'; };
  ws.onmessage = (e) => {
    if (typeof e.data !== 'string') { showShot(e.data); return; }
    let m;
    try { m = JSON.parse(e.data); } catch (err) { return; }
    if (m.ev) onEvent(m); else onReply(m);
  };
}

function onReply(m) {
  const what = waiting.get(m.id);
  waiting.delete(m.id);
  if (what === 'shot') { if (!m.ok) showReply('screenshot', m); return; }
  if (what) showReply(what, m);
}

function onEvent(m) {
  switch (m.ev) {
    case 'game': {
      const up = m.connected;
      text($('st-link'), up ? 'game connected' : 'waiting for the game');
      $('st-link').className = up ? '' : 'down';
      if (m.level) onEvent(m.level);
      break;
    }
    case 'control':
      control = m.control;
      text($('st-control'), control ? 'in control' : 'watching (another page controls the game)');
      $('st-control').className = control ? 'on' : '';
      break;
    case 'info': onInfo(m); break;
    case 'mods': onMods(m.mods || []); break;
    case 'skater': onSkater(m); break;
    case 'log': addLog(m); break;
    case 'level':
      level.state = m.state === 'ready' ? 'ready' : 'loading';
      level.name = m.level || '';
      level.zone = m.zone || '';
      showLevel();
      break;
    case 'reload':
      addLog({ level: 2, mod: '', msg: 'reload ' + (m.what || '') + (m.zone ? ' ' + m.zone : '') + ' in ' + m.ms_total + ' ms' + (m.ok === false ? ' (failed)' : '') });
      break;
    case 'mod':
      addLog({ level: 3, mod: m.mod, msg: 'event ' + m.name + ' ' + JSON.stringify(m.data) });
      break;
  }
}

function onInfo(m) {
  const t = performance.now() / 1000;
  if (lastInfo && m.frame > lastInfo.frame && t > lastInfo.t) {
    const fps = (m.frame - lastInfo.frame) / (t - lastInfo.t);
    text($('st-fps'), fps.toFixed(1));
    frameHist.push([t, 1000 / fps]);
  } else if (lastInfo && m.frame === lastInfo.frame) {
    text($('st-fps'), '0');
  }
  lastInfo = { frame: m.frame, t };
  text($('st-frame'), String(m.frame));
  text($('st-paused'), m.paused ? 'paused' : 'running');
  if (m.skater && level.state === '-') level.state = 'ready';
  level.name = m.level || '';
  level.zone = m.zone || '';
  showLevel();
  text($('st-skater'), m.skater ? (m.freecam ? 'in a level (free camera)' : 'in a level') : 'none');
  if (m.skater_pos) text($('st-pos'), m.skater_pos.map((v) => v.toFixed(2)).join(', '));
  trim(frameHist, t);
  plot($('plot-frame'), frameHist, t, '#8cf');
}

function trim(hist, t) { while (hist.length && hist[0][0] < t - 60) hist.shift(); }

function onMods(mods) {
  const t = performance.now() / 1000;
  const body = $('mods').tBodies[0];
  body.replaceChildren();
  for (const md of mods) {
    const tr = document.createElement('tr');
    tr.dataset.mod = md.id;
    const cells = [md.id, md.state, md.frame_ms.toFixed(3), md.frame_max_ms.toFixed(3), String(md.mem_kb), String(md.qb_calls), String(md.errors)];
    cells.forEach((c, i) => {
      const td = document.createElement('td');
      text(td, c);
      if (i === 1) td.className = 'state state-' + md.state.replace(' ', '-');
      tr.appendChild(td);
    });
    const td = document.createElement('td');
    const b = document.createElement('button');
    text(b, 'reload');
    b.className = 'reload-mod';
    b.onclick = () => send({ op: 'script.reload', mod: md.id }, 'reload ' + md.id);
    td.appendChild(b);
    tr.appendChild(td);
    body.appendChild(tr);
    if (!modHist.has(md.id)) modHist.set(md.id, []);
    const h = modHist.get(md.id);
    h.push([t, md.frame_ms]);
    trim(h, t);
    plotMod(md.id, h, t);
    noteMod(md.id);
  }
}

function plotMod(id, h, t) {
  let c = document.querySelector('canvas[data-mod="' + CSS.escape(id) + '"]');
  if (!c) {
    const box = document.createElement('div');
    box.className = 'modplot';
    const label = document.createElement('div');
    text(label, id);
    c = document.createElement('canvas');
    c.width = 180; c.height = 50;
    c.dataset.mod = id;
    box.append(label, c);
    $('mod-plots').appendChild(box);
  }
  plot(c, h, t, '#fc6');
}

// A line over the last 60 s; the top of the scale is the largest value shown.
function plot(c, hist, t, colour) {
  const g = c.getContext('2d');
  g.clearRect(0, 0, c.width, c.height);
  const top = Math.max(0.001, ...hist.map((p) => p[1]));
  g.fillStyle = '#667';
  g.fillText(top.toFixed(3), 2, 10);
  g.strokeStyle = colour;
  g.beginPath();
  hist.forEach(([ts, v], i) => {
    const x = (1 - (t - ts) / 60) * c.width, y = c.height - (v / top) * (c.height - 12);
    if (i) g.lineTo(x, y); else g.moveTo(x, y);
  });
  g.stroke();
}

// ---- map ----
function onSkater(m) {
  skaterNow = m.pos;
  const last = path[path.length - 1];
  if (!last || last[0] !== m.pos[0] || last[1] !== m.pos[2]) path.push([m.pos[0], m.pos[2]]);
  if (path.length > 3000) path.shift();
  drawMap();
}

function drawMap() {
  const c = $('map'), g = c.getContext('2d');
  let x0 = -10, x1 = 10, z0 = -10, z1 = 10;
  for (const [x, z] of path) { x0 = Math.min(x0, x); x1 = Math.max(x1, x); z0 = Math.min(z0, z); z1 = Math.max(z1, z); }
  const span = Math.max(x1 - x0, z1 - z0) * 1.2, cx = (x0 + x1) / 2, cz = (z0 + z1) / 2;
  mapBox = { cx, cz, span };
  const px = (x) => ((x - cx) / span + 0.5) * c.width, pz = (z) => ((z - cz) / span + 0.5) * c.height;
  g.clearRect(0, 0, c.width, c.height);
  g.strokeStyle = '#2a2d35';
  g.strokeRect(px(0) - 0.5, 0, 1, c.height);
  g.strokeRect(0, pz(0) - 0.5, c.width, 1);
  g.strokeStyle = '#8cf';
  g.beginPath();
  path.forEach(([x, z], i) => (i ? g.lineTo(px(x), pz(z)) : g.moveTo(px(x), pz(z))));
  g.stroke();
  if (skaterNow) { g.fillStyle = '#fc6'; g.beginPath(); g.arc(px(skaterNow[0]), pz(skaterNow[2]), 4, 0, 7); g.fill(); }
}

function mapClick(e) {
  if (!mapBox) drawMap();
  const c = $('map'), r = c.getBoundingClientRect();
  const x = ((e.clientX - r.left) / r.width - 0.5) * mapBox.span + mapBox.cx;
  const z = ((e.clientY - r.top) / r.height - 0.5) * mapBox.span + mapBox.cz;
  const y = skaterNow ? skaterNow[1] : 0;
  send({ op: 'skater.set', pos: [x, y, z] }, 'teleport');
}

// ---- screenshot ----
let shotUrl = null;
function showShot(blob) {
  if (shotUrl) URL.revokeObjectURL(shotUrl);
  shotUrl = URL.createObjectURL(blob);
  $('shot').src = shotUrl;
}
function askShot() { if (!document.hidden) send({ op: 'screenshot' }, 'shot'); }

// ---- log ----
function noteMod(id) {
  if (!id || modsSeen.has(id)) return;
  modsSeen.add(id);
  const o = document.createElement('option');
  o.value = id;
  text(o, id);
  $('log-mod').appendChild(o);
}

function logShown(l) {
  const lv = Number($('log-level').value), mod = $('log-mod').value, q = $('log-search').value.toLowerCase();
  return l.level <= lv && (!mod || l.mod === mod) && (!q || l.text.toLowerCase().includes(q));
}

function logRow(l) {
  const d = document.createElement('div');
  d.className = 'lv' + l.level;
  text(d, l.text);
  return d;
}

function addLog(m) {
  const where = m.file ? ' ' + m.file + ':' + m.line : '';
  const l = { level: m.level, mod: m.mod || '', text: '[' + (m.mod || 'kit') + where + '] ' + m.msg };
  logLines.push(l);
  noteMod(l.mod);
  const box = $('log');
  if (logLines.length > 5000) { logLines.shift(); if (box.firstChild) box.firstChild.remove(); }
  if (logShown(l)) {
    const end = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    box.appendChild(logRow(l));
    if (end) box.scrollTop = box.scrollHeight;
  }
}

function refilter() {
  $('log').replaceChildren(...logLines.filter(logShown).map(logRow));
}

function parseJson(s, fallback) {
  if (!s.trim()) return fallback;
  try { return JSON.parse(s); } catch (e) { return undefined; }
}

window.addEventListener('DOMContentLoaded', () => {
  $('pause').onclick = () => send({ op: 'game.pause' });
  $('resume').onclick = () => send({ op: 'game.resume' });
  $('freecam-on').onclick = () => send({ op: 'cam.free', on: true });
  $('freecam-off').onclick = () => send({ op: 'cam.free', on: false });
  for (const b of document.querySelectorAll('[data-reload]'))
    b.onclick = () => send({ op: 'reload', what: b.dataset.reload }, 'reload ' + b.dataset.reload);
  $('qb-run').onclick = () => {
    const params = parseJson($('qb-params').value, {});
    if (params === undefined) { text($('reply'), 'params: not JSON'); return; }
    send({ op: 'qb.run', script: $('qb-script').value, params });
  };
  $('call-run').onclick = () => {
    const args = parseJson($('call-args').value, []);
    if (args === undefined) { text($('reply'), 'args: not JSON'); return; }
    send({ op: 'mod.call', mod: $('call-mod').value, fn: $('call-fn').value, args });
  };
  $('map').onclick = mapClick;
  $('shot-now').onclick = askShot;
  for (const id of ['log-level', 'log-mod']) $(id).onchange = refilter;
  $('log-search').oninput = refilter;
  setInterval(askShot, 1000);
  drawMap();
  connect();
});
