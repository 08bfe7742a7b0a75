// How a snapshot becomes the view: every page is rebuilt from the snapshot alone.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { activated, classes, emit, launch, location, openPage, shown, snapshot, text, visible } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const NOW = Date.UTC(2025, 4, 1, 12, 0, 0);

describe('home', () => {
  test('caption and classes follow the connection and its stage', async () => {
    const page = await openPage(browser, { state: snapshot() });
    const cases = [
      ['down', '', 'Not connected', 'Not connected', []],
      ['connecting', 'account', 'Connecting…', 'Not connected', ['busy']],
      ['connecting', 'helper', 'Getting the key…', 'Not connected', ['busy']],
      ['connecting', 'exit', 'Checking the exit…', 'Not connected', ['busy']],
      ['connecting', 'later', 'Connecting…', 'Not connected', ['busy']],
      ['up', '', 'Connected', 'Stable', ['up']],
      ['reconnecting', 'exit', 'Reconnecting…', 'No traffic · repairing', ['busy']],
      ['disconnecting', '', 'Disconnecting…', 'Not connected', ['busy']],
      ['blocked', '', 'Traffic stopped', 'Traffic stopped', ['blocked']],
      ['error', '', 'Connection failed', 'Not connected', []],
      ['weird', '', 'Not connected', 'Not connected', []],
    ];
    for (const [connection, stage, caption, sub, marks] of cases) {
      await emit(page, snapshot({ connection, stage }));
      const label = `${connection}/${stage}`;
      assert.equal(await text(page, '#status-caption'), caption, label);
      assert.equal(await text(page, '#stat-session-sub'), sub, label);
      assert.equal(await shown(page, '#blocked-note'), connection === 'blocked', label);
      for (const id of ['#status-card', '#toggle']) {
        const got = (await classes(page, id)).filter((c) => ['up', 'busy', 'blocked'].includes(c));
        assert.deepEqual(got, marks, `${label} ${id}`);
      }
    }
    assert.deepEqual(page.errors, []);
  });

  test('the plate shows the selected location, or what stands in for it', async () => {
    const page = await openPage(browser, { state: snapshot() });
    const de = location('de-fra', { country: 'DE', country_name: 'Germany', city: 'Frankfurt', ping: 42 });
    const bare = location('zz-1', { country: 'ZZ', country_name: '', city: 'Somewhere', ping: null });
    const cases = [
      [{ servers: [de], selected: 'de-fra' }, 'Germany', 'Frankfurt · 42 ms', 'flags/de.svg'],
      [{ servers: [bare], selected: 'zz-1' }, 'ZZ', 'Somewhere', 'flags/zz.svg'],
      [{ servers: [de], selected: 'auto' }, 'Automatic', 'Lowest latency', null],
      [{ servers: [de], selected: 'gone' }, 'Automatic', 'Lowest latency', null],
      [{ servers: [], account: activated }, 'Loading locations…', '', null],
      [{ servers: [] }, 'Choose a location', '', null],
    ];
    for (const [over, country, city, flagSrc] of cases) {
      await emit(page, snapshot(over));
      const label = JSON.stringify(over.selected ?? over.servers.length);
      assert.equal(await text(page, '#plate-country'), country, label);
      assert.equal(await text(page, '#plate-city'), city, label);
      const flag = await page.$eval('#plate-flag', (e) => (e.hidden ? null : e.getAttribute('src')));
      assert.equal(flag, flagSrc, label);
    }
  });

  test('visible IP, session and speed figures', async () => {
    const page = await openPage(browser, { state: snapshot(), clock: NOW });
    await emit(page, snapshot({ homeIp: '192.0.2.10', exitIp: '203.0.113.9' }));
    assert.equal(await text(page, '#stat-ip'), '192.0.2.10');
    assert.equal(await text(page, '#stat-ip-sub'), 'Your real address');
    assert.ok(!(await classes(page, '#stat-ip-sub')).includes('on'));
    assert.equal(await text(page, '#stat-session'), '00:00:00');
    assert.equal(await text(page, '#stat-session-sub'), 'Not connected');

    await emit(page, snapshot({ connection: 'up', homeIp: '192.0.2.10', exitIp: '', sessionStart: NOW - 3723000,
      downMbps: 12.345, upMbps: 0.06 }));
    assert.equal(await text(page, '#stat-ip'), '…');
    assert.equal(await text(page, '#stat-ip-sub'), 'Replaced');
    assert.ok((await classes(page, '#stat-ip-sub')).includes('on'));
    assert.equal(await text(page, '#stat-session'), '01:02:03');
    assert.equal(await text(page, '#stat-session-sub'), 'Stable');
    assert.equal(await text(page, '#stat-speed'), '12.3 / 0.1');

    // The one-second timer keeps the session running between snapshots.
    await page.clock.runFor(2000);
    assert.equal(await text(page, '#stat-session'), '01:02:05');

    await emit(page, snapshot({ connection: 'up', sessionStart: 0, homeIp: '192.0.2.10' }));
    assert.equal(await text(page, '#stat-ip'), '…');
    assert.equal(await text(page, '#stat-session'), '00:00:00');
  });

  test('hms does not wrap hours and never goes negative', async () => {
    const page = await openPage(browser, { state: snapshot(), clock: NOW });
    const cases = [
      [100 * 3600 * 1000, '100:00:00'],
      [59 * 1000 + 999, '00:00:59'],
      [3600 * 1000 - 1, '00:59:59'],
      [-5000, '00:00:00'],  // a start in the future
    ];
    for (const [elapsed, want] of cases) {
      await emit(page, snapshot({ connection: 'up', sessionStart: NOW - elapsed }));
      assert.equal(await text(page, '#stat-session'), want, String(elapsed));
    }
  });

  test('sparkline points', async () => {
    const page = await openPage(browser, { state: snapshot() });
    const points = () => page.$eval('#spark-line', (e) => e.getAttribute('points'));
    const zeros = new Array(60).fill(0);
    await emit(page, snapshot({ history: zeros }));
    const flat = (await points()).split(' ');
    assert.equal(flat.length, 60);
    assert.equal(flat[0], '0.0,30.0');
    assert.equal(flat[59], '300.0,30.0');
    assert.ok(flat.every((p) => p.endsWith(',30.0')));

    const cases = [
      [[5], '0.0,2.0'],
      [[0, 10, 5], '0.0,30.0 150.0,2.0 300.0,16.0'],
      [[0.05, 0], '0.0,16.0 300.0,30.0'],  // below the 0.1 floor of the scale
      [[], ''],
      [null, ''],
    ];
    for (const [history, want] of cases) {
      await emit(page, snapshot({ history }));
      assert.equal(await points(), want, JSON.stringify(history));
    }
  });

  test('helper note shows only with an error', async () => {
    const page = await openPage(browser, { state: snapshot() });
    assert.equal(await shown(page, '#helper-note'), false);
    await emit(page, snapshot({ helperError: 'authorisation was refused' }));
    assert.equal(await shown(page, '#helper-note'), true);
    assert.equal(await text(page, '#helper-note'), 'Helper: authorisation was refused');
    await emit(page, snapshot());
    assert.equal(await shown(page, '#helper-note'), false);
  });
});

describe('locations', () => {
  const rows = (page, list) => page.$$eval(`#${list} li`, (lis) => lis.map((li) => ({
    code: li.getAttribute('data-code'),
    cls: li.className,
    name: li.querySelector('strong')?.textContent ?? null,
    city: li.querySelector('.text > span')?.textContent ?? null,
    bars: li.querySelector('.bars')?.className ?? null,
    ping: li.querySelector('.ping > span:last-child')?.textContent ?? null,
    star: li.querySelector('.star')?.textContent ?? null,
    starOn: li.querySelector('.star')?.classList.contains('on') ?? null,
    fav: li.querySelector('.star')?.getAttribute('data-fav') ?? null,
    text: li.textContent,
  })));

  test('latency bars and figures at the boundaries', async () => {
    const page = await openPage(browser, { state: snapshot() });
    const cases = [[1, 'b3', '1 ms'], [59, 'b3', '59 ms'], [60, 'b2', '60 ms'], [149, 'b2', '149 ms'],
      [150, 'b1', '150 ms'], [900, 'b1', '900 ms'], [null, 'b0', '—']];
    const servers = cases.map(([ping], i) => location(`l${i}`, { ping }));
    await emit(page, snapshot({ account: activated, servers }));
    const got = await rows(page, 'loc-list');
    assert.deepEqual(got.map((r) => [r.bars, r.ping]), cases.map(([, b, p]) => [`bars ${b}`, p]));
    // Lit bars are orange, unlit ones dim: the style sheet counts them from the first.
    const colours = await page.$$eval('#loc-list li:nth-child(3) .bars i', (is) => is.map((i) => getComputedStyle(i).backgroundColor));
    assert.deepEqual(colours, ['rgb(255, 117, 71)', 'rgb(255, 117, 71)', 'rgb(110, 99, 128)']);
  });

  test('rows: selection, favourites never repeated, tags, fallbacks', async () => {
    const page = await openPage(browser, { state: snapshot() });
    const servers = [
      location('de-fra', { country: 'DE', country_name: 'Germany', city: 'Frankfurt', ping: 20, favorite: true }),
      location('nl-ams', { country: 'NL', country_name: 'Netherlands', city: 'Amsterdam', ping: 30, tags: ['p2p', 'x'] }),
      location('zz-1', { country: 'ZZ', country_name: '', city: 'Nowhere', tags: ['P2P'] }),
    ];
    await emit(page, snapshot({ account: activated, servers, selected: 'nl-ams' }));
    const favs = await rows(page, 'fav-list');
    const all = await rows(page, 'loc-list');
    assert.equal(await shown(page, '#fav-label'), true);
    assert.deepEqual(favs.map((r) => [r.code, r.star, r.starOn, r.fav]), [['de-fra', '★', true, 'de-fra']]);
    assert.deepEqual(all.map((r) => [r.code, r.cls, r.name, r.city, r.star, r.starOn]), [
      ['nl-ams', 'selected', 'Netherlands', 'AmsterdamP2P', '☆', false],
      ['zz-1', '', 'ZZ', 'Nowhere', '☆', false],
    ]);
    const flags = await page.$$eval('#loc-list img.flag', (is) => is.map((i) => i.getAttribute('src')));
    assert.deepEqual(flags, ['flags/nl.svg', 'flags/zz.svg']);
    assert.equal(await page.$eval('#fav-list .star', (b) => b.getAttribute('aria-label')), 'Favorite');

    // Every location a favourite: the all list falls back to its placeholder.
    await emit(page, snapshot({ account: activated, servers: servers.map((l) => ({ ...l, favorite: true })) }));
    assert.deepEqual((await rows(page, 'loc-list')).map((r) => [r.code, r.cls, r.text]), [[null, 'muted', 'Nothing found']]);
    assert.equal((await rows(page, 'fav-list')).length, 3);
  });

  test('placeholder of an empty list and the Automatic line', async () => {
    const page = await openPage(browser, { state: snapshot() });
    const servers = [location('a', { city: 'Slow', ping: 80 }), location('b', { city: 'Fast', ping: 12 }),
      location('c', { city: 'Tie', ping: 12 })];
    const cases = [
      [{}, 'Create an account first', 'No latency data yet'],
      [{ account: activated, refreshingPings: true }, 'Loading locations…', 'Measuring latency…'],
      [{ account: activated, servers }, null, 'Lowest latency now: Fast, 12 ms'],
    ];
    for (const [over, placeholder, auto] of cases) {
      await emit(page, snapshot(over));
      const all = await rows(page, 'loc-list');
      if (placeholder) assert.deepEqual(all.map((r) => r.text), [placeholder]);
      assert.equal(await text(page, '#auto-sub'), auto);
      assert.equal(await shown(page, '#fav-label'), false);
    }
  });

  test('search narrows both lists at once, the Automatic line keeps the whole list', async () => {
    const page = await openPage(browser, { state: snapshot() });
    const servers = [
      location('de-1', { country: 'DE', country_name: 'Germany', city: 'Berlin', ping: 50, favorite: true }),
      location('ad-1', { country: 'AD', country_name: 'Andorra', city: 'Andorra la Vella', ping: 90 }),
      location('no-1', { country: 'NO', country_name: 'Norway', city: 'Oslo', ping: 9 }),
      location('us-1', { country: 'US', country_name: 'United States', city: 'Denver', ping: 120 }),
    ];
    await emit(page, snapshot({ account: activated, servers }));
    await page.click('button.tab[data-page="locations"]');
    // "de" is Germany's code and inside "Denver"; Andorra and Norway have no "de" anywhere.
    const cases = [
      ['de', ['de-1'], ['us-1']],
      ['  OSLO ', [], ['no-1']],
      ['la ', [], ['ad-1']],
      ['zzz', [], []],
      ['', ['de-1'], ['ad-1', 'no-1', 'us-1']],
    ];
    for (const [q, favWant, allWant] of cases) {
      await page.fill('#search', q);
      const favs = (await rows(page, 'fav-list')).map((r) => r.code);
      const all = (await rows(page, 'loc-list')).map((r) => r.code).filter(Boolean);
      assert.deepEqual([favs, all], [favWant, allWant], JSON.stringify(q));
      assert.equal(await text(page, '#auto-sub'), 'Lowest latency now: Oslo, 9 ms');
    }
    await page.fill('#search', 'zzz');
    assert.equal(await text(page, '#loc-list'), 'Nothing found');
    assert.deepEqual((await page.evaluate(() => window.__fake.calls.map((c) => c.method))), ['GetState']);
  });

  test('markup characters in snapshot values show as text', async () => {
    const page = await openPage(browser, { state: snapshot() });
    const nasty = location('x"><img src=x onerror=alert(1)>', {
      country: 'DE', country_name: 'A & B <i>', city: '"Quoted" <city>', ping: 5, tags: ['p2p'],
    });
    await emit(page, snapshot({ account: activated, servers: [nasty], selected: nasty.code,
      devices: [{ id: 1, platform: '<b>os</b>', name: 'Me & "you"', lastSeen: null, this: true }] }));
    const [row] = await rows(page, 'loc-list');
    assert.equal(row.code, nasty.code);
    assert.equal(row.fav, nasty.code);
    assert.equal(row.cls, 'selected');
    assert.equal(row.name, 'A & B <i>');
    assert.equal(row.city, '"Quoted" <city>P2P');
    assert.equal(await page.$$eval('#loc-list img', (is) => is.length), 1);
    assert.equal(await page.$$eval('#loc-list i:not(.bars i)', (is) => is.length), 0);
    assert.equal(await text(page, '#devices strong'), 'Me & "you"');
    assert.equal(await text(page, '#devices .text span'), '<b>os</b>');
    assert.deepEqual(page.errors, []);
  });
});

describe('account', () => {
  test('onboarding until activated, then the number and devices', async () => {
    const page = await openPage(browser, { state: snapshot(), clock: NOW });
    assert.equal(await visible(page, '#onboarding'), false);  // Account is not the page shown
    await page.click('button.tab[data-page="account"]');
    assert.equal(await visible(page, '#onboarding'), true);
    assert.equal(await shown(page, '#account-view'), false);

    const ago = (sec) => new Date(NOW - sec * 1000).toISOString();
    const devices = [
      { id: 1, platform: 'linux', name: 'laptop', lastSeen: ago(10), this: true },
      { id: 2, platform: 'ios', name: null, lastSeen: ago(89), this: false },
      { id: 3, platform: 'android', name: 'phone', lastSeen: ago(90), this: false },
      { id: 4, platform: 'macos', name: null, lastSeen: ago(5399), this: false },
      { id: 5, platform: 'windows', name: null, lastSeen: ago(5400), this: false },
      { id: 6, platform: 'beos', name: null, lastSeen: ago(172799), this: false },
      { id: 7, platform: 'linux', name: null, lastSeen: ago(172800), this: false },
      { id: 8, platform: 'linux', name: null, lastSeen: null, this: false },
      { id: 9, platform: 'linux', name: null, lastSeen: ago(-3600), this: false },
    ];
    await emit(page, snapshot({ account: activated, devices }));
    assert.equal(await shown(page, '#onboarding'), false);
    assert.equal(await shown(page, '#account-view'), true);
    assert.equal(await text(page, '#acc-number'), '1234 5678 9012 3456');
    assert.equal(await text(page, '#devices-label'), 'Devices · 9');
    const got = await page.$$eval('#devices li', (lis) => lis.map((li) => [
      li.querySelector('strong').textContent, li.querySelector('.text > span').textContent,
      li.querySelector('.this')?.textContent ?? null]));
    assert.deepEqual(got, [
      ['laptop', 'Linux', 'This device'],
      ['iPhone or iPad', 'iPhone or iPad · just now', null],
      ['phone', 'Android · 2 min ago', null],
      ['Mac', 'Mac · 90 min ago', null],
      ['Windows', 'Windows · 2 h ago', null],
      ['beos', 'beos · 48 h ago', null],
      ['Linux', 'Linux · 2 d ago', null],
      ['Linux', 'Linux · never', null],
      ['Linux', 'Linux · just now', null],
    ]);

    await emit(page, snapshot({ account: activated, devices: null }));
    assert.equal(await text(page, '#devices-label'), 'Devices · 0');
    assert.equal(await text(page, '#devices'), 'No devices yet');
    assert.equal(await text(page, '#about-version'), '0.4.3');  // the rest still renders
  });
});

describe('settings', () => {
  test('switches, About line and the update note', async () => {
    const page = await openPage(browser, { state: snapshot() });
    await emit(page, snapshot({ settings: { launchAtLogin: true, autoConnect: false }, version: '0.4.3', xrayVersion: '25.1.30' }));
    assert.equal(await page.isChecked('#set-login'), true);
    assert.equal(await page.isChecked('#set-auto'), false);
    // Both new switches are on unless the controller says off.
    assert.equal(await page.isChecked('#set-notify'), true);
    assert.equal(await page.isChecked('#set-tray'), true);
    await emit(page, snapshot({
      settings: { launchAtLogin: true, autoConnect: false, notifications: false, keepInTray: false },
      version: '0.4.3', xrayVersion: '25.1.30',
    }));
    assert.equal(await page.isChecked('#set-notify'), false);
    assert.equal(await page.isChecked('#set-tray'), false);
    const about = await page.$eval('#about-version', (e) => e.parentElement.textContent.replace(/\s+/g, ' ').trim());
    assert.equal(about, 'Tarvik VPN 0.4.3 for Linux · tarvik-core 25.1.30');
    assert.equal(await text(page, '#open-site span'), 'tarvik.example');
    assert.equal(await shown(page, '#update-note'), false);

    await emit(page, snapshot({ updateVersion: '0.5.0 <beta>', updateUrl: 'https://www.tarvik.example/x' }));
    assert.equal(await text(page, '#update-note'), 'Version 0.5.0 <beta> is available. Open the download page.');
    assert.equal(await page.$eval('#update-link', (a) => a.getAttribute('href')), '#');
    // An empty version later leaves the note as it was.
    await emit(page, snapshot());
    assert.equal(await shown(page, '#update-note'), true);
    assert.equal(await text(page, '#update-note'), 'Version 0.5.0 <beta> is available. Open the download page.');
  });
});
