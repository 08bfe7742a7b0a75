// Loads the built page into headless Chromium with a fake controller standing in for the shell's
// objects. Every request is answered from the page folder; nothing leaves the machine.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');

export const ORIGIN = 'http://tarvik.test';
export const SITE_BASE = 'https://www.tarvik.example/';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.ttf': 'font/ttf',
};
const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; " +
  "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

// The page folder: the build's, or one laid out now from the sources.
let dist = process.env.TARVIK_DIST;
let ownDist = null;
function pageDir() {
  if (dist) return dist;
  ownDist = mkdtempSync(join(tmpdir(), 'tarvik-dist-'));
  execFileSync('python3', [join(repo, 'frontend', 'assemble.py'), '--src', join(repo, 'frontend'),
    '--modules', join(repo, 'frontend', 'node_modules'), '--out', join(ownDist, 'dist'),
    '--manifest', join(ownDist, 'page.gresource.xml'), '--site-base-url', SITE_BASE,
    '--core-name', 'tarvik-core'], { stdio: 'ignore' });
  dist = join(ownDist, 'dist');
  return dist;
}

export function readPageFile(name) {
  return readFileSync(join(pageDir(), name), 'utf8');
}

// The fake controller: records calls, answers from a table the test fills, and delivers events
// the way the shell does (the JSON text parsed once, each listener called with the value).
function installFake(gated) {
  const METHODS = ['Activate', 'CheckForUpdates', 'Connect', 'CopyText', 'DeleteAccount', 'Disconnect',
    'GetState', 'OpenAccountPage', 'OpenSite', 'OpenSupport', 'OpenURL', 'Reconnect', 'RefreshAll', 'RefreshPings',
    'Select', 'SetAlwaysRequire', 'SetSettings', 'Toggle', 'ToggleFavorite', 'ListApplications',
    'SetSplitWhileBlocked', 'SplitAdd', 'SplitRemove'];
  const fake = {
    calls: [],
    replies: {},  // method -> { value } | { error } | { pending: true }
    listeners: {},
    confirms: [],
    confirmAnswer: true,
    vlips: 0,
    emit(name, value) {
      const text = JSON.stringify(value);
      for (const fn of fake.listeners[name] || []) fn(JSON.parse(text));
    },
    named(method) {
      return fake.calls.filter((c) => c.method === method).map((c) => c.args);
    },
  };
  Object.defineProperty(window, '__fake', { value: fake });
  window.confirm = (text) => {
    fake.confirms.push(text);
    return fake.confirmAnswer;
  };
  document.addEventListener('animationstart', (e) => {
    if (e.animationName === 'vlip') fake.vlips++;
  }, true);
  const app = {};
  for (const m of METHODS) {
    app[m] = (...args) => {
      fake.calls.push({ method: m, args: JSON.parse(JSON.stringify(args)) });
      const r = fake.replies[m] || { value: null };
      if (r.pending) return new Promise(() => {});
      if ('error' in r) return Promise.reject(new Error(r.error));
      return Promise.resolve(JSON.parse(JSON.stringify(r.value === undefined ? null : r.value)));
    };
  }
  const runtime = {
    on(name, fn) {
      (fake.listeners[name] = fake.listeners[name] || []).push(fn);
      return () => {};
    },
  };
  const expose = () => {
    window.TarvikApp = Object.freeze(app);
    window.TarvikRuntime = Object.freeze(runtime);
  };
  // Gated: the objects arrive only when the test opens the gate, never on a timer it could race.
  if (gated) Object.defineProperty(window, '__openGate', { value: expose });
  else expose();
}

// Playwright gives the browser a fresh profile (--user-data-dir in a new temporary folder).
export async function launch() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-dev-shm-usage'],
  });
  const root = pageDir();
  const serve = (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort('blockedbyclient');
    let path = decodeURIComponent(url.pathname);
    if (path === '/') path = '/index.html';
    const file = normalize(join(root, path));
    if (!file.startsWith(root) || !existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
    return route.fulfill({
      status: 200,
      headers: { 'content-type': TYPES[extname(file)] || 'application/octet-stream', 'content-security-policy': CSP },
      body: readFileSync(file),
    });
  };
  return {
    // One context per page: the fake clock belongs to a context.
    async newPage() {
      const context = await browser.newContext({ viewport: { width: 420, height: 660 } });
      await context.route('**/*', serve);
      return context.newPage();
    },
    async close() {
      await browser.close();
      if (ownDist) rmSync(ownDist, { recursive: true, force: true });
    },
  };
}

// A fresh page with the fake installed. `state` answers GetState (null: GetState never settles);
// `clock` fixes the page's clock (ms since the epoch); `gated` holds the shell's objects back until
// the test calls openGate(page).
export async function openPage(browser, { state = null, replies = {}, clock = null, gated = false } = {}) {
  const page = await browser.newPage();
  // Generous: a loaded machine may take seconds for what usually takes milliseconds.
  page.setDefaultTimeout(30000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  if (clock !== null) {
    // Paused: time moves only when the test runs the clock.
    await page.clock.install({ time: clock - 1000 });
    await page.clock.pauseAt(clock);
  }
  await page.addInitScript(installFake, gated);
  const all = { GetState: state === null ? { pending: true } : { value: state }, ...replies };
  await page.addInitScript((r) => Object.assign(window.__fake.replies, r), all);
  await page.goto(ORIGIN + '/index.html');
  page.errors = errors;
  return page;
}

export const openGate = (page) => page.evaluate(() => window.__openGate());
export const emit = (page, snapshot) => page.evaluate((s) => window.__fake.emit('state', s), snapshot);
export const calls = (page, method) => page.evaluate((m) => window.__fake.named(m), method);
export const allCalls = (page) => page.evaluate(() => window.__fake.calls.map((c) => c.method));
export const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
// The element's own hidden flag (the page it sits on may be hidden).
export const shown = (page, sel) => page.$eval(sel, (e) => !e.hidden);
// What the user sees: laid out, inside the page that shows.
export const visible = (page, sel) => page.$eval(sel, (e) => e.getClientRects().length > 0);
export const classes = (page, sel) => page.$eval(sel, (e) => Array.from(e.classList));

// The initial snapshot of a fresh program, with changes on top.
export function snapshot(over = {}) {
  return {
    version: '0.4.3',
    xrayVersion: '1.8.24',
    account: { activated: false, deviceToken: '', accountNumber: '' },
    settings: { autoConnect: false, launchAtLogin: false, notifications: true, keepInTray: true },
    servers: [],
    selected: '',
    favorites: null,
    recent: null,
    devices: null,
    connection: 'down',
    stage: '',
    reason: '',
    attempt: 0,
    exitIp: '',
    homeIp: '',
    sessionStart: 0,
    sessionDown: 0,
    sessionUp: 0,
    downMbps: 0,
    upMbps: 0,
    history: new Array(60).fill(0),
    vlipId: 0,
    toast: '',
    toastId: 0,
    refreshingPings: false,
    helperOk: true,
    helperError: '',
    updateVersion: '',
    updateUrl: '',
    isAppImage: false,
    ...over,
  };
}

export function location(code, over = {}) {
  return {
    code,
    country: code.slice(0, 2).toUpperCase(),
    country_name: 'Country ' + code,
    city: 'City ' + code,
    ip: '198.18.0.1',
    port: 443,
    tags: null,
    ping: null,
    favorite: false,
    ...over,
  };
}

export const activated = { activated: true, deviceToken: 't', accountNumber: '1234 5678 9012 3456' };
