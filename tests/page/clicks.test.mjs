// Clicks that must not be lost or doubled: a snapshot between press and release, slow calls,
// switches against stale snapshots, the blocked machine and the way to an account.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { activated, calls, classes, emit, launch, location, openPage, shown, snapshot, text } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const servers = (ping) => [
  location('de-fra', { country: 'DE', country_name: 'Germany', city: 'Frankfurt', ping: 20, favorite: true }),
  location('nl-ams', { country: 'NL', country_name: 'Netherlands', city: 'Amsterdam', ping }),
];
const settle = (page) => page.evaluate(() => Promise.resolve());

// Press on the element, let a snapshot arrive, release: what a once-a-second render does to a click.
async function straddle(page, selector, between) {
  await page.locator(selector).scrollIntoViewIfNeeded();
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await between();
  await page.mouse.up();
}

describe('a snapshot between press and release', () => {
  test('a row, a star and the update link each still give their call', async () => {
    const connected = (n) => snapshot({
      account: activated, servers: servers(30 + n), connection: 'up', sessionStart: 1, downMbps: n,
      history: new Array(60).fill(n), updateVersion: '0.5.0', updateUrl: 'https://www.tarvik.example/get',
    });
    const page = await openPage(browser, { state: connected(0) });
    await page.click('button.tab[data-page="locations"]');
    // The row's latency changes under the pointer, as it does after a latency pass.
    await straddle(page, '#loc-list li[data-code="nl-ams"] strong', () => emit(page, connected(1)));
    assert.deepEqual(await calls(page, 'Connect'), [['nl-ams']]);

    await page.click('button.tab[data-page="locations"]');
    await straddle(page, '#fav-list li[data-code="de-fra"] .star', () => emit(page, connected(2)));
    assert.deepEqual(await calls(page, 'ToggleFavorite'), [['de-fra']]);

    await page.click('button.tab[data-page="settings"]');
    await straddle(page, '#update-link', () => emit(page, connected(3)));
    assert.deepEqual(await calls(page, 'OpenURL'), [['https://www.tarvik.example/get']]);
    assert.deepEqual(page.errors, []);
  });

  test('rows follow a new order and new favourites without losing their nodes', async () => {
    const page = await openPage(browser, { state: snapshot({ account: activated, servers: servers(30) }) });
    await page.evaluate(() => { window.__row = document.querySelector('#loc-list li[data-code="nl-ams"]'); });
    const order = [
      location('nl-ams', { ping: 5 }), location('aa-1', { ping: 9 }), location('de-fra', { ping: 20 }),
    ];
    await emit(page, snapshot({ account: activated, servers: order }));
    const codes = (sel) => page.$$eval(sel + ' li', (lis) => lis.map((li) => li.dataset.code));
    assert.deepEqual(await codes('#loc-list'), ['nl-ams', 'aa-1', 'de-fra']);
    assert.deepEqual(await codes('#fav-list'), []);
    assert.equal(await page.evaluate(() => window.__row === document.querySelector('#loc-list li[data-code="nl-ams"]')), true);
    assert.equal(await text(page, '#loc-list li[data-code="nl-ams"] .ping'), '5 ms');

    await emit(page, snapshot({ account: activated, servers: [location('nl-ams', { favorite: true })] }));
    assert.deepEqual(await codes('#fav-list'), ['nl-ams']);
    assert.equal(await text(page, '#loc-list'), 'Nothing found');
    assert.equal(await text(page, '#fav-list .star'), '★');
  });
});

describe('slow and repeated actions', () => {
  test('slow controls show that they work and take one press at a time', async () => {
    const pending = { pending: true };
    const page = await openPage(browser, {
      state: snapshot({ account: activated }),
      replies: { OpenAccountPage: pending, CheckForUpdates: pending, RefreshPings: pending },
    });
    for (const [tab, id, method] of [['account', '#open-account', 'OpenAccountPage'],
      ['settings', '#check-updates', 'CheckForUpdates'], ['locations', '#refresh-pings', 'RefreshPings']]) {
      await page.click(`button.tab[data-page="${tab}"]`);
      await page.click(id);
      await page.click(id);
      assert.deepEqual(await calls(page, method), [[]], method);
      assert.equal((await classes(page, id)).includes('working'), true, method);
    }
  });

  test('a switch keeps its new value over a snapshot taken before the change', async () => {
    const page = await openPage(browser, { state: snapshot(), replies: { SetSettings: { pending: true } } });
    await page.click('button.tab[data-page="settings"]');
    await page.click('label.switch-row:has(#set-login)');
    await emit(page, snapshot());  // stale: still off
    assert.equal(await page.isChecked('#set-login'), true);
    await emit(page, snapshot({ settings: { autoConnect: false, launchAtLogin: true } }));
    // Caught up: from here the snapshots rule again.
    await emit(page, snapshot());
    assert.equal(await page.isChecked('#set-login'), false);
  });
});

describe('the connection', () => {
  test('a blocked machine says so and offers both ways out', async () => {
    const page = await openPage(browser, { state: snapshot({ account: activated }) });
    await emit(page, snapshot({ account: activated, connection: 'blocked', reason: 'Traffic is stopped: the helper went away' }));
    assert.equal(await shown(page, '#blocked-note'), true);
    assert.match(await text(page, '#blocked-text'), /^Traffic is stopped: the helper went away\. Nothing leaves/);
    await page.click('#blocked-reconnect');
    await page.click('#blocked-disconnect');
    assert.deepEqual(await calls(page, 'Reconnect'), [[]]);
    assert.deepEqual(await calls(page, 'Disconnect'), [[]]);
    await emit(page, snapshot({ account: activated }));
    assert.equal(await shown(page, '#blocked-note'), false);
  });

  test('the power button without an account leads to Start free', async () => {
    const page = await openPage(browser, { state: snapshot() });
    await page.click('#toggle');
    assert.deepEqual(await calls(page, 'Toggle'), []);
    assert.equal(await shown(page, '#page-account'), true);
    assert.equal(await shown(page, '#onb-hint'), true);
    await page.click('#start-free');
    await settle(page);
    assert.equal(await shown(page, '#onb-hint'), false);
  });
});
