// Start-up wiring, the toast and the mascot's vlip, the document's rules, and a large list.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { activated, emit, launch, location, openGate, openPage, readPageFile, shown, snapshot, text } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const NOW = Date.UTC(2025, 4, 1, 12, 0, 0);
const vlips = (page) => page.evaluate(() => window.__fake.vlips);
// Animation events arrive with the next frames; give them a few.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
// A jump that must start: its animationstart comes once the compositor has started it, which on a
// loaded machine can take more than a couple of frames. Wait for it, then a few frames more, so
// that a jump too many would show in the count too.
const vlipsAfterStart = async (page, n) => {
  await page.waitForFunction((want) => window.__fake.vlips >= want, n);
  await frames(page);
  return vlips(page);
};

describe('start-up', () => {
  test('waits for the shell objects, subscribes, then renders GetState', async () => {
    const page = await openPage(browser, { state: snapshot({ homeIp: '192.0.2.44' }), gated: true });
    assert.deepEqual(await page.evaluate(() => window.__fake.calls.length), 0);
    await openGate(page);
    await page.waitForFunction(() => document.getElementById('stat-ip').textContent === '192.0.2.44');
    assert.deepEqual(await page.evaluate(() => Object.keys(window.__fake.listeners)), ['state']);
    assert.deepEqual(page.errors, []);
  });

  test('a failed GetState leaves the static texts until an event comes', async () => {
    const page = await openPage(browser, { state: snapshot(), replies: { GetState: { error: 'closing' } } });
    await page.waitForFunction(() => window.__fake.calls.length === 1);
    assert.equal(await text(page, '#status-caption'), 'Not connected');
    assert.equal(await text(page, '#plate-country'), 'Choose a location');
    await emit(page, snapshot({ connection: 'up' }));
    assert.equal(await text(page, '#status-caption'), 'Connected');
    assert.deepEqual(page.errors, []);
  });

  test('the script adds no globals of its own', async () => {
    const page = await browser.newPage();
    await page.addInitScript(() => {
      Object.defineProperty(window, '__before', { value: new Set(Object.getOwnPropertyNames(window)) });
    });
    await page.goto('http://tarvik.test/index.html');
    const added = await page.evaluate(() => Object.getOwnPropertyNames(window).filter((k) => !window.__before.has(k) && k !== '__before'));
    assert.deepEqual(added, []);
  });

  test('the document keeps script and style out of the markup', () => {
    const html = readPageFile('index.html');
    assert.match(html, /<meta http-equiv="Content-Security-Policy" content="[^"]*script-src 'self'[^"]*style-src 'self'/);
    assert.doesNotMatch(html, /\sstyle=/i);
    assert.doesNotMatch(html, /\son[a-z]+=/i);
    assert.deepEqual(html.match(/<script[^>]*>/g), ['<script src="app.js">']);
    assert.doesNotMatch(html, /<style/i);
    assert.doesNotMatch(html, /@TARVIK_/);
    assert.doesNotMatch(readPageFile('app.js'), /@TARVIK_/);
  });
});

describe('toast', () => {
  test('shown once per new id, replaced by a newer one, hidden after 3200 ms', async () => {
    const page = await openPage(browser, { state: snapshot({ toast: 'Signed in', toastId: 3 }), clock: NOW });
    // The first snapshot shows a message emitted before the page subscribed.
    assert.equal(await shown(page, '#toast'), true);
    assert.equal(await text(page, '#toast'), 'Signed in');
    await page.clock.runFor(3199);
    assert.equal(await shown(page, '#toast'), true);
    await page.clock.runFor(1);
    assert.equal(await shown(page, '#toast'), false);

    await emit(page, snapshot({ toast: 'Signed in', toastId: 3 }));  // same id: nothing
    assert.equal(await shown(page, '#toast'), false);
    await emit(page, snapshot({ toast: '', toastId: 4 }));  // empty text: nothing, id not taken
    assert.equal(await shown(page, '#toast'), false);
    await emit(page, snapshot({ toast: 'Same text', toastId: 4 }));  // so id 4 still counts
    assert.equal(await text(page, '#toast'), 'Same text');

    await page.clock.runFor(3000);
    await emit(page, snapshot({ toast: 'Same text', toastId: 5 }));  // restarts the 3200 ms
    await page.clock.runFor(3000);
    assert.equal(await shown(page, '#toast'), true);
    await page.clock.runFor(200);
    assert.equal(await shown(page, '#toast'), false);
  });
});

describe('vlip', () => {
  test('plays on the first snapshot and on a new vlipId, restarts, and waits for Home', async () => {
    const page = await openPage(browser, { state: snapshot({ vlipId: 7 }) });
    assert.equal(await vlipsAfterStart(page, 1), 1);
    const box = () => page.$eval('.quib', (e) => e.classList.contains('vlip'));
    assert.equal(await box(), true);

    await emit(page, snapshot({ vlipId: 7 }));
    await frames(page);
    assert.equal(await vlips(page), 1);

    // Two requests within the jump restart it from the beginning.
    await emit(page, snapshot({ vlipId: 8 }));
    assert.equal(await vlipsAfterStart(page, 2), 2);
    await emit(page, snapshot({ vlipId: 9 }));
    assert.equal(await vlipsAfterStart(page, 3), 3);

    // Requests made elsewhere wait, and several play as one when Home shows.
    await page.click('button.tab[data-page="settings"]');
    await emit(page, snapshot({ vlipId: 10 }));
    await emit(page, snapshot({ vlipId: 11 }));
    await frames(page);
    assert.equal(await vlips(page), 3);
    await page.click('button.tab[data-page="home"]');
    assert.equal(await vlipsAfterStart(page, 4), 4);

    // Never repeats by itself: once the jump has finished, nothing starts another.
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await frames(page);
    assert.equal(await vlips(page), 4);
  });

  test('the first snapshot arriving while another page shows waits for Home', async () => {
    const page = await openPage(browser, { state: null });
    await page.click('button.tab[data-page="locations"]');
    await emit(page, snapshot({ account: activated }));
    await frames(page);
    assert.equal(await vlips(page), 0);
    await page.click('button.tab[data-page="home"]');
    assert.equal(await vlipsAfterStart(page, 1), 1);
  });
});

// How long it takes is reported, not asserted: a loaded machine decides that, not the page.
describe('size', () => {
  test('one snapshot with 300 locations renders every row', async (t) => {
    const page = await openPage(browser, { state: null });
    const servers = Array.from({ length: 300 }, (_, i) => location(`c${i}`, {
      country: ['DE', 'NL', 'US', 'SE', 'JP'][i % 5],
      country_name: `Country ${i}`,
      city: `City ${i}`,
      ping: i % 7 ? 10 + i : null,
      favorite: i % 25 === 0,
      tags: i % 3 ? null : ['p2p'],
    }));
    const snap = snapshot({ account: activated, servers, selected: 'c42', connection: 'up', sessionStart: Date.now(),
      history: Array.from({ length: 60 }, (_, i) => i % 13), devices: [{ id: 1, platform: 'linux', name: 'me', lastSeen: null, this: true }] });
    const times = await page.evaluate((s) => {
      const text = JSON.stringify(s);
      const out = [];
      for (let i = 0; i < 30; i++) {
        const t0 = performance.now();
        window.__fake.emit('state', JSON.parse(text));
        document.body.offsetHeight;  // include style and layout
        out.push(performance.now() - t0);
      }
      return out;
    }, snap);
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    const worst = times[times.length - 1];
    t.diagnostic(`render of 300 locations: median ${median.toFixed(2)} ms, worst ${worst.toFixed(2)} ms over 30 runs`);
    assert.equal(await page.$$eval('#loc-list li, #fav-list li', (l) => l.length), 300);
  });
});
