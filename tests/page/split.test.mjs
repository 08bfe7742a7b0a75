// The Split tunnelling page: the installed applications with a switch each, programs added by
// path, the while-blocked switch, a machine that cannot split, and Home's line.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { activated, calls, classes, emit, launch, openPage, shown, snapshot, text, visible } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const NOW = Date.UTC(2025, 4, 1, 12, 0, 0);
const settle = (page) => page.evaluate(() => Promise.resolve());
// A 1x1 PNG, as the controller sends icons.
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const APPS = [
  { id: 'org.example.Browser.desktop', name: 'Browser', path: '/usr/lib/browser/browser', icon: PNG },
  { id: 'mail.desktop', name: 'Mail', path: '/usr/bin/mail-client', icon: '' },
  { id: 'kde-terminal.desktop', name: 'Terminal', path: '/usr/bin/terminal', icon: PNG },
];
const rowNames = (page) => page.$$eval('#split-apps li[data-app]', (ls) => ls.map((l) => l.querySelector('strong').textContent));
const switchOf = (id) => `#split-apps li[data-app="${id}"] input`;
const rowOf = (id) => `#split-apps li[data-app="${id}"] label`;

async function openSplit(over = {}, replies = {}) {
  const page = await openPage(browser, {
    state: snapshot({ account: activated, ...over }),
    clock: NOW,
    replies: { ListApplications: { value: APPS }, ...replies },
  });
  await page.click('button.tab[data-page="settings"]');
  await page.click('#open-split');
  await page.waitForSelector('#split-apps li[data-app]');
  return page;
}

describe('split tunnelling', () => {
  test('reached from Settings: the applications render with icons, the listed ones switched on, search filters', async () => {
    const page = await openSplit({ splitApps: [{ path: '/usr/bin/terminal', desktop: 'kde-terminal.desktop' }] });
    assert.equal(await visible(page, '#page-split'), true);
    assert.deepEqual(await page.$$eval('button.tab.active', (bs) => bs.map((b) => b.dataset.page)), ['settings']);
    assert.equal((await calls(page, 'ListApplications')).length, 1);
    assert.deepEqual(await rowNames(page), ['Browser', 'Mail', 'Terminal']);
    assert.equal(await page.isChecked(switchOf('kde-terminal.desktop')), true);
    assert.equal(await page.isChecked(switchOf('mail.desktop')), false);
    // An icon where there is one, the name's letter where there is none.
    assert.equal(await page.$eval('li[data-app="org.example.Browser.desktop"] img.app-icon', (i) => i.complete && i.naturalWidth), 1);
    assert.equal(await text(page, 'li[data-app="mail.desktop"] .app-icon.none'), 'M');
    assert.equal(await text(page, '#split-summary'), '1 app bypasses the tunnel');

    await page.fill('#split-search', 'term');
    assert.deepEqual(await rowNames(page), ['Terminal']);
    await page.fill('#split-search', '/usr/lib');
    assert.deepEqual(await rowNames(page), ['Browser']);
    await page.fill('#split-search', 'nothing like it');
    assert.equal(await text(page, '#split-apps'), 'Nothing found');
    await page.fill('#split-search', '');
    assert.deepEqual(await rowNames(page), ['Browser', 'Mail', 'Terminal']);

    await page.click('#split-back');
    assert.equal(await visible(page, '#page-settings'), true);
    assert.deepEqual(page.errors, []);
  });

  test('a switch asks tarvikd and waits for its word; a refusal puts it back with a toast', async () => {
    const page = await openSplit({}, { SplitAdd: { pending: true } });
    await page.click(rowOf('org.example.Browser.desktop'));
    assert.deepEqual(await calls(page, 'SplitAdd'), [['/usr/lib/browser/browser', 'org.example.Browser.desktop']]);
    // Waiting: shown as moved, not movable again, and a snapshot from before does not undo it.
    await emit(page, snapshot({ account: activated }));
    await settle(page);
    assert.equal(await page.isChecked(switchOf('org.example.Browser.desktop')), true);
    assert.equal(await page.isDisabled(switchOf('org.example.Browser.desktop')), true);
    assert.ok((await classes(page, rowOf('org.example.Browser.desktop'))).includes('waiting'));
    await page.click(rowOf('org.example.Browser.desktop'), { force: true });
    assert.equal(await page.isChecked(switchOf('org.example.Browser.desktop')), true);
    assert.equal((await calls(page, 'SplitAdd')).length, 1);

    // tarvikd refuses the next one: the switch goes back and the toast says why.
    await page.evaluate(() => { window.__fake.replies.SplitAdd = { error: 'split tunnelling: not authorized' }; });
    await page.click(rowOf('mail.desktop'));
    await settle(page);
    assert.equal(await page.isChecked(switchOf('mail.desktop')), false);
    assert.equal(await page.isDisabled(switchOf('mail.desktop')), false);
    assert.equal(await text(page, '#toast'), 'Could not change split tunnelling: not authorized');

    // Accepted: tarvikd's list shows it, and switching it off removes it by its path.
    await page.evaluate(() => { window.__fake.replies.SplitAdd = { value: null }; });
    await page.click(rowOf('kde-terminal.desktop'));
    await emit(page, snapshot({ account: activated, splitApps: [{ path: '/usr/bin/terminal', desktop: 'kde-terminal.desktop' }] }));
    await settle(page);
    assert.equal(await page.isChecked(switchOf('kde-terminal.desktop')), true);
    await page.click(rowOf('kde-terminal.desktop'));
    assert.deepEqual(await calls(page, 'SplitRemove'), [['/usr/bin/terminal']]);
  });

  test('programs added by path, listed though not installed, and removed again', async () => {
    const listed = [{ path: '/opt/tools/sync-agent', desktop: '' }];
    const page = await openSplit({ splitApps: listed }, { SplitAdd: { error: 'split tunnelling: no program at /nope' } });
    assert.equal(await shown(page, '#split-other-label'), true);
    assert.equal(await text(page, '#split-other li strong'), 'sync-agent');
    assert.equal(await text(page, '#split-other li .text span'), '/opt/tools/sync-agent');

    await page.fill('#split-path', '/nope');
    await page.press('#split-path', 'Enter');
    await settle(page);
    assert.deepEqual(await calls(page, 'SplitAdd'), [['/nope', '']]);
    assert.equal(await text(page, '#split-add-error'), 'no program at /nope');
    assert.equal(await page.inputValue('#split-path'), '/nope');
    await page.evaluate(() => { window.__fake.replies.SplitAdd = { value: null }; });
    await page.fill('#split-path', 'curl');
    await page.click('#split-add');
    await settle(page);
    assert.deepEqual((await calls(page, 'SplitAdd')).at(-1), ['curl', '']);
    assert.equal(await page.inputValue('#split-path'), '');

    await page.click('#split-other [data-remove="/opt/tools/sync-agent"]');
    assert.deepEqual(await calls(page, 'SplitRemove'), [['/opt/tools/sync-agent']]);
    await emit(page, snapshot({ account: activated, splitApps: [] }));
    await settle(page);
    assert.equal(await shown(page, '#split-other-label'), false);
  });

  test('the while-blocked switch is off by default, waits for tarvikd, and a refusal puts it back', async () => {
    const page = await openSplit();
    assert.equal(await page.isChecked('#split-blocked'), false);
    await page.click('label.switch-row:has(#split-blocked)');
    assert.deepEqual(await calls(page, 'SetSplitWhileBlocked'), [[true]]);
    await emit(page, snapshot({ account: activated }));
    await settle(page);
    assert.equal(await page.isChecked('#split-blocked'), true);
    await emit(page, snapshot({ account: activated, splitWhileBlocked: true }));
    await page.evaluate(() => { window.__fake.replies.SetSplitWhileBlocked = { error: 'split tunnelling: disk full' }; });
    await page.click('label.switch-row:has(#split-blocked)');
    await settle(page);
    assert.equal(await page.isChecked('#split-blocked'), true);
    assert.equal(await text(page, '#toast'), 'Could not change split tunnelling: disk full');
  });

  test('greyed out with the reason when this computer cannot split', async () => {
    const page = await openSplit({ splitUnavailable: 'the kernel has no cgroup v2', splitApps: [{ path: '/usr/bin/terminal', desktop: '' }] });
    assert.equal(await text(page, '#split-unavailable'), 'Split tunnelling is not available: the kernel has no cgroup v2');
    assert.ok((await classes(page, '#split-body')).includes('unavailable'));
    for (const sel of ['#split-blocked', '#split-search', '#split-path', '#split-add', switchOf('mail.desktop')]) {
      assert.equal(await page.isDisabled(sel), true, sel);
    }
    assert.equal(await text(page, '#split-summary'), 'Not available on this computer');
    // Nothing bypasses the tunnel on such a machine, whatever is listed.
    await page.click('button.tab[data-page="home"]');
    assert.equal(await shown(page, '#split-home'), false);
    // Available again: usable at once.
    await emit(page, snapshot({ account: activated, splitApps: [{ path: '/usr/bin/terminal', desktop: '' }] }));
    await page.click('#split-home');
    assert.equal(await shown(page, '#split-unavailable'), false);
    assert.equal(await page.isDisabled(switchOf('mail.desktop')), false);
  });

  test('Home says how many apps bypass the tunnel, and nothing when none do', async () => {
    const page = await openPage(browser, { state: snapshot({ account: activated }), clock: NOW });
    assert.equal(await shown(page, '#split-home'), false);
    const cases = [
      [[{ path: '/a', desktop: '' }], '1 app bypasses the tunnel'],
      [[{ path: '/a', desktop: '' }, { path: '/b', desktop: 'b.desktop' }, { path: '/c', desktop: '' }], '3 apps bypass the tunnel'],
    ];
    for (const [splitApps, line] of cases) {
      await emit(page, snapshot({ account: activated, splitApps }));
      assert.equal(await visible(page, '#split-home'), true);
      assert.equal(await text(page, '#split-home-text'), line);
    }
    await emit(page, snapshot({ account: activated, splitApps: [] }));
    assert.equal(await shown(page, '#split-home'), false);
  });

  // Pictures to look at: kept in TARVIK_SCREENSHOTS when it is set, otherwise made and removed.
  test('screenshots of the page and of Home', async () => {
    const keep = process.env.TARVIK_SCREENSHOTS;
    const dir = keep || mkdtempSync(join(tmpdir(), 'tarvik-split-shots-'));
    mkdirSync(dir, { recursive: true });
    const page = await openSplit({ splitApps: [{ path: '/usr/bin/terminal', desktop: 'kde-terminal.desktop' }, { path: '/opt/tools/sync-agent', desktop: '' }] });
    await page.setViewportSize({ width: 420, height: 1100 });
    await page.screenshot({ path: join(dir, 'split.png'), fullPage: true });
    await page.click('button.tab[data-page="settings"]');
    await page.evaluate(() => { document.getElementById('pages').scrollTop = 10000; });
    await page.screenshot({ path: join(dir, 'settings.png'), fullPage: true });
    await page.setViewportSize({ width: 420, height: 660 });
    await page.click('button.tab[data-page="home"]');
    await page.screenshot({ path: join(dir, 'home.png') });
    await emit(page, snapshot({ account: activated, splitUnavailable: 'the kernel has no cgroup v2' }));
    await page.click('#open-split').catch(() => {});
    await page.click('button.tab[data-page="settings"]');
    await page.click('#open-split');
    await page.screenshot({ path: join(dir, 'split-unavailable.png'), fullPage: true });
    for (const name of ['split.png', 'settings.png', 'home.png', 'split-unavailable.png']) {
      const png = readFileSync(join(dir, name));
      assert.equal(png.subarray(1, 4).toString(), 'PNG', name);
    }
    if (!keep) rmSync(dir, { recursive: true, force: true });
  });
});
