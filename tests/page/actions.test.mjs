// What each control sends to the controller, and the feedback the page gives by itself.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { activated, allCalls, calls, classes, emit, launch, location, openGate, openPage, shown, snapshot, text, visible } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const NOW = Date.UTC(2025, 4, 1, 12, 0, 0);
const servers = [
  location('de-fra', { country: 'DE', country_name: 'Germany', city: 'Frankfurt', ping: 20, favorite: true }),
  location('nl-ams', { country: 'NL', country_name: 'Netherlands', city: 'Amsterdam', ping: 30 }),
];
const shownPage = (page) => page.$$eval('section.page', (ss) => ss.filter((s) => !s.hidden).map((s) => s.id));
const activeTab = (page) => page.$$eval('button.tab.active', (bs) => bs.map((b) => b.dataset.page));
// Replies of the fake settle in microtasks, which have run by the time a round trip returns.
const settle = (page) => page.evaluate(() => Promise.resolve());

describe('navigation', () => {
  test('tabs show one page and mark one tab; the plate opens Locations', async () => {
    const page = await openPage(browser, { state: snapshot() });
    assert.deepEqual(await shownPage(page), ['page-home']);
    assert.deepEqual(await activeTab(page), ['home']);
    for (const p of ['locations', 'account', 'settings', 'home']) {
      await page.evaluate(() => { document.getElementById('pages').scrollTop = 50; });
      await page.click(`button.tab[data-page="${p}"]`);
      assert.deepEqual(await shownPage(page), [`page-${p}`]);
      assert.deepEqual(await activeTab(page), [p]);
      assert.equal(await page.$eval('#pages', (e) => e.scrollTop), 0);
    }
    await page.click('#plate');
    assert.deepEqual(await shownPage(page), ['page-locations']);
    assert.deepEqual(await allCalls(page), ['GetState']);
  });
});

describe('connection and locations', () => {
  test('toggle, refresh, Automatic, a row and a star', async () => {
    const page = await openPage(browser, { state: snapshot({ account: activated, servers }) });
    await page.click('#toggle');
    assert.deepEqual(await calls(page, 'Toggle'), [[]]);

    await page.click('button.tab[data-page="locations"]');
    await page.click('#refresh-pings');
    assert.deepEqual(await calls(page, 'RefreshPings'), [[]]);

    // The star toggles the favourite and stays on Locations.
    await page.click('#loc-list li[data-code="nl-ams"] .star');
    await page.click('#fav-list li[data-code="de-fra"] .star');
    assert.deepEqual(await calls(page, 'ToggleFavorite'), [['nl-ams'], ['de-fra']]);
    assert.deepEqual(await calls(page, 'Connect'), []);
    assert.deepEqual(await shownPage(page), ['page-locations']);

    // A row connects to its code and goes home.
    await page.click('#loc-list li[data-code="nl-ams"] strong');
    assert.deepEqual(await calls(page, 'Connect'), [['nl-ams']]);
    assert.deepEqual(await shownPage(page), ['page-home']);

    await page.click('button.tab[data-page="locations"]');
    await page.click('#fav-list li[data-code="de-fra"] .ping');
    await page.click('button.tab[data-page="locations"]');
    await page.click('#auto');
    assert.deepEqual(await calls(page, 'Connect'), [['nl-ams'], ['de-fra'], ['auto']]);
    assert.deepEqual(await shownPage(page), ['page-home']);

    // The placeholder line of an empty list is not a location.
    await emit(page, snapshot());
    await page.click('button.tab[data-page="locations"]');
    await page.click('#loc-list li');
    assert.equal((await calls(page, 'Connect')).length, 3);
    assert.deepEqual(await shownPage(page), ['page-locations']);
  });
});

describe('account', () => {
  test('Start free: success refreshes, failure shows the error until the next try', async () => {
    const page = await openPage(browser, { state: snapshot(), replies: { Activate: { error: 'service: 503 busy' } } });
    await page.click('button.tab[data-page="account"]');
    await page.click('#start-free');
    await settle(page);
    assert.deepEqual(await calls(page, 'Activate'), [['']]);
    assert.deepEqual(await calls(page, 'RefreshAll'), []);
    assert.equal(await shown(page, '#onb-error'), true);
    assert.equal(await text(page, '#onb-error'), 'service: 503 busy');

    await page.evaluate(() => { window.__fake.replies.Activate = { value: '1111 2222 3333 4444' }; });
    await page.click('#start-free');
    await settle(page);
    assert.deepEqual(await calls(page, 'RefreshAll'), [[]]);
    assert.equal(await shown(page, '#onb-error'), false);

    // While one sign-in is under way the button shows it, and another press makes no second account.
    await page.evaluate(() => { window.__fake.replies.Activate = { pending: true }; });
    await page.click('#start-free');
    assert.equal(await shown(page, '#onb-error'), false);  // hidden at the click, before any reply
    await page.click('#start-free');
    assert.equal((await calls(page, 'Activate')).length, 3);
    assert.deepEqual(await classes(page, '#start-free'), ['button', 'working']);
  });

  test('the number form sends the masked text, blanks included', async () => {
    const page = await openPage(browser, { state: snapshot(), replies: { Activate: { error: 'unknown account' } } });
    await page.click('button.tab[data-page="account"]');
    assert.equal(await visible(page, '#number-form'), false);
    await page.click('#have-number');
    assert.equal(await visible(page, '#number-form'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'number-input');

    const cases = [
      ['1234', '1234'],
      ['12345', '1234 5'],
      ['1234-5678 abcd9012 3456--78x9', '1234 5678 9012 3456'],
      ['  12 34 56 78 90 12 34 56 78 90', '1234 5678 9012 3456'],
      ['abc', ''],
      ['12345678', '1234 5678'],
    ];
    for (const [typed, want] of cases) {
      await page.fill('#number-input', '');
      await page.type('#number-input', typed);
      assert.equal(await page.inputValue('#number-input'), want, typed);
    }
    // Pasting goes through the same mask.
    await page.fill('#number-input', '9999x8888y7777z6666q55');
    assert.equal(await page.inputValue('#number-input'), '9999 8888 7777 6666');

    await page.click('#number-form button[type="submit"]');
    await settle(page);
    assert.deepEqual(await calls(page, 'Activate'), [['9999 8888 7777 6666']]);
    assert.equal(await text(page, '#onb-error'), 'unknown account');
    assert.equal(await shown(page, '#onb-error'), true);
    assert.equal(page.url().endsWith('/index.html'), true);  // the browser's own submit never ran

    await page.evaluate(() => { window.__fake.replies.Activate = { value: '9999 8888 7777 6666' }; });
    await page.press('#number-input', 'Enter');
    await settle(page);
    assert.equal(await shown(page, '#onb-error'), false);
    assert.deepEqual(await calls(page, 'RefreshAll'), []);  // only Start free refreshes
  });

  test('copy, account page, and the delete confirmation', async () => {
    const page = await openPage(browser, { state: snapshot({ account: activated }), clock: NOW });
    await page.click('button.tab[data-page="account"]');
    await page.evaluate(() => { window.__fake.replies.CopyText = { pending: true }; });
    await page.click('#copy-number');
    assert.deepEqual(await calls(page, 'CopyText'), [['1234 5678 9012 3456']]);
    assert.equal(await shown(page, '#toast'), true);  // without waiting for the call
    assert.equal(await text(page, '#toast'), 'Account number copied');

    await page.clock.runFor(3200);  // the toast would cover the buttons below
    assert.equal(await shown(page, '#toast'), false);
    await page.click('#open-account');
    assert.deepEqual(await calls(page, 'OpenAccountPage'), [[]]);

    const question = 'Delete the account and all data? Every device signed in with 1234 5678 9012 3456 loses access at once.';
    await page.evaluate(() => { window.__fake.confirmAnswer = false; });
    await page.click('#delete-account');
    assert.deepEqual(await page.evaluate(() => window.__fake.confirms), [question]);
    assert.deepEqual(await calls(page, 'DeleteAccount'), []);

    await page.evaluate(() => {
      window.__fake.confirmAnswer = true;
      window.__fake.replies.DeleteAccount = { error: 'service: 401 unauthorised' };
    });
    await page.click('#delete-account');
    await settle(page);
    assert.deepEqual(await calls(page, 'DeleteAccount'), [[]]);
    assert.equal(await text(page, '#toast'), 'Could not delete the account: service: 401 unauthorised');

    await page.evaluate(() => { window.__fake.replies.DeleteAccount = { value: null }; });
    await page.clock.runFor(4000);
    await page.click('#delete-account');
    await settle(page);
    assert.equal((await calls(page, 'DeleteAccount')).length, 2);
    assert.equal(await shown(page, '#toast'), false);  // a fulfilled call shows nothing itself
  });
});

describe('settings', () => {
  test('each switch sends both values', async () => {
    const page = await openPage(browser, { state: snapshot() });
    await page.click('button.tab[data-page="settings"]');
    await page.click('label.switch-row:has(#set-login)');
    await page.click('label.switch-row:has(#set-auto)');
    await page.click('label.switch-row:has(#set-login)');
    await page.click('label.switch-row:has(#set-notify)');
    await page.click('label.switch-row:has(#set-tray)');
    const net = { shareLocalNetwork: true, customDns: [] };
    const on = { notifications: true, keepInTray: true, ...net };
    assert.deepEqual(await calls(page, 'SetSettings'), [
      [{ launchAtLogin: true, autoConnect: false, ...on }],
      [{ launchAtLogin: true, autoConnect: true, ...on }],
      [{ launchAtLogin: false, autoConnect: true, ...on }],
      [{ launchAtLogin: false, autoConnect: true, notifications: false, keepInTray: true, ...net }],
      [{ launchAtLogin: false, autoConnect: true, notifications: false, keepInTray: false, ...net }],
    ]);
    // The switch is drawn by the track; the checkbox itself never shows.
    assert.equal(await visible(page, '#set-login'), false);
    await page.waitForFunction(() => getComputedStyle(document.querySelector('#set-auto + .switch')).backgroundColor === 'rgb(255, 117, 71)');
  });

  test('the network settings: local network switch, DNS servers and their refusal', async () => {
    const state = snapshot();
    state.settings = { ...state.settings, shareLocalNetwork: true, customDns: ['9.9.9.9'] };
    const page = await openPage(browser, { state });
    await page.click('button.tab[data-page="settings"]');
    assert.equal(await shown(page, '#network-card'), true);
    assert.equal(await page.inputValue('#set-dns'), '9.9.9.9');
    assert.equal(await page.isChecked('#set-lan'), true);

    await page.click('label.switch-row:has(#set-lan)');
    const base = { launchAtLogin: false, autoConnect: false, notifications: true, keepInTray: true };
    assert.deepEqual((await calls(page, 'SetSettings')).at(-1),
      [{ ...base, shareLocalNetwork: false, customDns: ['9.9.9.9'] }]);

    // Enter commits the field; blanks and empty entries are dropped.
    await page.fill('#set-dns', ' 9.9.9.9 ,, 2620:fe::fe ');
    await page.press('#set-dns', 'Enter');
    await settle(page);
    assert.deepEqual((await calls(page, 'SetSettings')).at(-1),
      [{ ...base, shareLocalNetwork: false, customDns: ['9.9.9.9', '2620:fe::fe'] }]);
    assert.equal(await shown(page, '#dns-error'), false);

    // The controller's refusal shows under the field, and what was typed stays to be mended.
    await page.evaluate(() => { window.__fake.replies.SetSettings = { error: 'dns: not allowed: 127.0.0.1 (loopback)' }; });
    await page.fill('#set-dns', '127.0.0.1');
    await page.press('#set-dns', 'Enter');
    await settle(page);
    assert.equal(await text(page, '#dns-error'), 'dns: not allowed: 127.0.0.1 (loopback)');
    await page.evaluate((s) => window.__fake.emit('state', s), state);
    await settle(page);
    assert.equal(await page.inputValue('#set-dns'), '127.0.0.1');

    await page.evaluate(() => { window.__fake.replies.SetSettings = { value: null }; });
    await page.fill('#set-dns', '');
    await page.press('#set-dns', 'Enter');
    await settle(page);
    assert.equal(await shown(page, '#dns-error'), false);
    assert.deepEqual((await calls(page, 'SetSettings')).at(-1)[0].customDns, []);
  });

  test('Always require VPN: the switch asks tarvikd, shows its word, and Home says the machine is held', async () => {
    const base = { account: activated, isAppImage: true };
    const page = await openPage(browser, { state: snapshot(base), clock: NOW });
    assert.equal(await text(page, '#status-caption'), 'Not connected');
    await page.click('button.tab[data-page="settings"]');
    assert.equal(await page.isChecked('#set-require'), false);
    assert.equal(await shown(page, '#require-appimage'), true);

    await page.click('label.switch-row:has(#set-require)');
    assert.deepEqual(await calls(page, 'SetAlwaysRequire'), [[true]]);
    // A snapshot from before tarvikd answered does not flip the switch back.
    await emit(page, snapshot(base));
    await settle(page);
    assert.equal(await page.isChecked('#set-require'), true);
    await emit(page, snapshot({ ...base, alwaysRequireVpn: true }));
    await settle(page);
    assert.equal(await page.isChecked('#set-require'), true);
    await page.click('button.tab[data-page="home"]');
    assert.equal(await text(page, '#status-caption'), 'Blocked · Always require VPN');

    // A refusal puts the switch back and says why.
    await page.evaluate(() => { window.__fake.replies.SetAlwaysRequire = { error: 'helper: not connected' }; });
    await page.click('button.tab[data-page="settings"]');
    await page.click('label.switch-row:has(#set-require)');
    await settle(page);
    assert.equal(await page.isChecked('#set-require'), true);
    assert.equal(await text(page, '#toast'), 'Could not change Always require VPN: helper: not connected');
  });

  test('support, site, update check and the update link', async () => {
    const page = await openPage(browser, { state: snapshot(), clock: NOW, replies: { CheckForUpdates: { value: '' } } });
    await page.click('button.tab[data-page="settings"]');
    await page.click('#open-support');
    await page.click('#open-site');
    assert.deepEqual(await calls(page, 'OpenSupport'), [[]]);
    assert.deepEqual(await calls(page, 'OpenSite'), [['']]);

    await page.click('#check-updates');
    await settle(page);
    assert.equal(await text(page, '#toast'), 'You have the latest version');
    await page.clock.runFor(3200);
    assert.equal(await shown(page, '#toast'), false);

    // A newer version known: no toast, the note stays as the snapshot made it.
    await emit(page, snapshot({ updateVersion: '0.5.0', updateUrl: 'https://www.tarvik.example/get/0.5.0' }));
    await page.evaluate(() => { window.__fake.replies.CheckForUpdates = { value: '0.5.0' }; });
    await page.click('#check-updates');
    await settle(page);
    assert.equal(await shown(page, '#toast'), false);
    assert.equal(await text(page, '#update-note'), 'Version 0.5.0 is available. Open the download page.');

    await page.click('#update-link');
    await emit(page, snapshot({ updateVersion: '0.5.1', updateUrl: '' }));
    await page.click('#update-link');
    assert.deepEqual(await calls(page, 'OpenURL'), [
      ['https://www.tarvik.example/get/0.5.0'],
      ['https://www.tarvik.example/download/linux/'],
    ]);
    assert.equal(page.url().endsWith('/index.html'), true);
  });
});

describe('before the shell objects arrive', () => {
  test('clicks reach nothing and nothing is queued', async () => {
    const page = await openPage(browser, { state: snapshot(), gated: true });
    await page.click('#toggle');
    await openGate(page);
    await page.waitForFunction(() => window.__fake.calls.length > 0);
    assert.deepEqual(await allCalls(page), ['GetState']);
  });
});
