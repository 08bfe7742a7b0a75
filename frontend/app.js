// The page: renders every State snapshot and turns clicks into controller calls. Nodes under
// the pointer are kept across renders unless what they show changed, so that no click is lost
// between its press and its release.
// The shell injects TarvikApp (the controller's methods, each returning a promise) and
// TarvikRuntime (on(name, fn) for events) before this script runs, or shortly after.
(() => {
  'use strict';

  // Settings of the build, filled in when the page is assembled.
  const SITE_BASE = '@TARVIK_SITE_BASE_URL@';

  const TOAST_MS = 3200;
  const BOOT_RETRY_MS = 50;
  const PLATFORMS = {
    android: 'Android',
    ios: 'iPhone or iPad',
    macos: 'Mac',
    windows: 'Windows',
    linux: 'Linux',
  };
  const CAPTIONS = { account: 'Connecting…', helper: 'Getting the key…', exit: 'Checking the exit…' };
  // How long a settings switch keeps the user's value over snapshots that still show the old one.
  const SETTINGS_HOLD_MS = 2000;
  const PAGES = ['home', 'locations', 'account', 'settings', 'split'];
  // Pages reached from a tab's page, shown with that tab lit.
  const PARENT = { split: 'settings' };

  let App = null;
  let state = null;
  let page = 'home';
  let lastToast = 0;
  let vlipPending = true;
  let toastTimer = null;
  let activating = false;
  let wantedSettings = null;  // { values, until } while the controller catches up
  let wantedRequire = null;  // the Always require VPN switch as moved, until tarvikd says so
  // Split tunnelling: the installed applications (null until listed), their rows by id, and the
  // switches moved that wait for tarvikd's word: path -> { on, until }.
  let installed = null;
  let listing = false;
  let appRows = new Map();
  const wantedSplit = new Map();
  let wantedSplitBlocked = null;

  const $ = (id) => document.getElementById(id);
  const el = {};
  for (const id of ['pages', 'status-card', 'status-caption', 'plate', 'plate-flag', 'plate-country',
    'plate-city', 'toggle', 'stat-ip', 'stat-ip-sub', 'stat-session', 'stat-session-sub', 'stat-speed',
    'spark-line', 'helper-note', 'refresh-pings', 'search', 'auto', 'auto-sub', 'fav-label', 'fav-list',
    'loc-list', 'onboarding', 'start-free', 'have-number', 'number-form', 'number-input', 'onb-error',
    'account-view', 'acc-number', 'copy-number', 'open-account', 'devices-label', 'devices',
    'delete-account', 'set-login', 'set-auto', 'set-notify', 'set-tray', 'set-lan', 'set-dns', 'dns-form', 'dns-error', 'set-require', 'require-appimage', 'open-support', 'open-site', 'about-version', 'about-xray',
    'check-updates', 'update-note', 'toast', 'blocked-note', 'blocked-text', 'blocked-reconnect',
    'blocked-disconnect', 'onb-hint', 'split-home', 'split-home-text', 'open-split', 'split-summary',
    'split-back', 'split-unavailable', 'split-body', 'split-blocked', 'split-search', 'split-other-label',
    'split-other', 'split-apps', 'split-add-form', 'split-path', 'split-add', 'split-add-error']) {
    el[id] = $(id);
  }
  const quibBox = document.querySelector('.quib');
  const tabs = Array.from(document.querySelectorAll('button.tab'));

  // ---- helpers ----

  function esc(s) {
    if (s === null || s === undefined) return '';
    return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  function pad(n) {
    return n < 10 ? '0' + n : String(n);
  }

  function hms(ms) {
    const s = Math.max(0, Math.floor(ms / 1000));
    return pad(Math.floor(s / 3600)) + ':' + pad(Math.floor((s % 3600) / 60)) + ':' + pad(s % 60);
  }

  function ago(iso) {
    if (!iso) return 'never';
    const sec = Math.round((Date.now() - new Date(iso).getTime()) / 1000);
    if (!(sec >= 90)) return 'just now';  // also the future, and times that do not parse
    if (sec < 5400) return Math.round(sec / 60) + ' min ago';
    if (sec < 172800) return Math.round(sec / 3600) + ' h ago';
    return Math.round(sec / 86400) + ' d ago';
  }

  function flag(code) {
    return 'flags/' + (code ? String(code).toLowerCase() : '') + '.svg';
  }

  function server(code) {
    if (!state || !state.servers) return null;
    return state.servers.find((l) => l.code === code) || null;
  }

  function bars(ping) {
    let n = 0;
    if (ping !== null && ping !== undefined) n = ping < 60 ? 3 : ping < 150 ? 2 : 1;
    return '<span class="bars b' + n + '"><i></i><i></i><i></i></span>';
  }

  function show(node, on) {
    node.hidden = !on;
  }

  // Before the shell's objects are found an action reaches nothing: the promise never settles.
  function call(method, ...args) {
    if (!App) return new Promise(() => {});
    return App[method](...args);
  }

  // Calls whose failures the controller reports itself, through the next snapshot.
  function fire(method, ...args) {
    call(method, ...args).catch(() => {});
  }

  // Marks a control as working until its call settles; a press meanwhile does nothing.
  function working(button, method, ...args) {
    if (button.classList.contains('working')) return new Promise(() => {});
    button.classList.add('working');
    button.setAttribute('aria-busy', 'true');
    const done = () => {
      button.classList.remove('working');
      button.removeAttribute('aria-busy');
    };
    const p = call(method, ...args);
    p.then(done, done);
    return p;
  }

  // Replaces a node's markup only when it differs, so that unchanged nodes survive a render.
  function setHTML(node, html) {
    if (node.__html === html) return;
    node.__html = html;
    node.innerHTML = html;
  }

  // ---- feedback ----

  function toast(text) {
    el.toast.textContent = text;
    show(el.toast, true);
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      toastTimer = null;
      show(el.toast, false);
    }, TOAST_MS);
  }

  function requestVlip() {
    vlipPending = true;
    renderVlip();
  }

  function renderVlip() {
    if (!vlipPending || page !== 'home') return;
    vlipPending = false;
    quibBox.classList.remove('vlip');
    void quibBox.offsetWidth;  // a layout between removal and addition restarts the animation
    quibBox.classList.add('vlip');
  }

  // ---- rendering ----

  function render(s) {
    const prev = state;
    state = s;
    if (!prev) renderVlip();
    else if (s.vlipId !== prev.vlipId) requestVlip();
    if (s.toastId !== lastToast && s.toast) {
      lastToast = s.toastId;
      toast(s.toast);
    }
    renderHome(s);
    renderLocations(s);
    renderAccount(s);
    renderSettings(s);
    renderSplit(s);
  }

  function live(s) {
    return s.connection === 'up' || s.connection === 'reconnecting';
  }

  function sessionText(s) {
    return live(s) && s.sessionStart ? hms(Date.now() - s.sessionStart) : '00:00:00';
  }

  function caption(s) {
    switch (s.connection) {
      case 'up': return 'Connected';
      case 'connecting': return CAPTIONS[s.stage] || 'Connecting…';
      case 'reconnecting': return 'Reconnecting…';
      case 'disconnecting': return 'Disconnecting…';
      case 'blocked': return 'Traffic stopped';
      case 'error': return 'Connection failed';
      default: return s.alwaysRequireVpn ? 'Blocked · Always require VPN' : 'Not connected';
    }
  }

  function sessionSub(s) {
    switch (s.connection) {
      case 'up': return 'Stable';
      case 'reconnecting': return 'No traffic · repairing';
      case 'blocked': return 'Traffic stopped';
      default: return 'Not connected';
    }
  }

  function sparkPoints(h) {
    const n = h.length;
    let max = 0.1;
    for (const v of h) if (v > max) max = v;
    const pts = new Array(n);
    for (let k = 0; k < n; k++) {
      const x = (k / Math.max(1, n - 1)) * 300;
      const y = 30 - (h[k] / max) * 28;
      pts[k] = x.toFixed(1) + ',' + y.toFixed(1);
    }
    return pts.join(' ');
  }

  function renderHome(s) {
    const up = s.connection === 'up';
    const busy = s.connection === 'connecting' || s.connection === 'disconnecting' || s.connection === 'reconnecting';
    const blocked = s.connection === 'blocked';
    for (const node of [el['status-card'], el.toggle]) {
      node.classList.toggle('up', up);
      node.classList.toggle('busy', busy);
      node.classList.toggle('blocked', blocked);
    }
    el['status-caption'].textContent = caption(s);
    show(el['blocked-note'], blocked);
    if (blocked) {
      el['blocked-text'].textContent = (s.reason || 'Traffic is stopped') +
        '. Nothing leaves this computer until you reconnect or disconnect.';
    }

    const servers = s.servers || [];
    const loc = server(s.selected);
    if (loc) {
      el['plate-flag'].src = flag(loc.country);
      show(el['plate-flag'], true);
      el['plate-country'].textContent = loc.country_name || loc.country;
      el['plate-city'].textContent = (loc.city || '') + (loc.ping !== null && loc.ping !== undefined ? ' · ' + loc.ping + ' ms' : '');
    } else {
      show(el['plate-flag'], false);
      const activated = !!(s.account && s.account.activated);
      el['plate-country'].textContent = servers.length ? 'Automatic' : activated ? 'Loading locations…' : 'Choose a location';
      el['plate-city'].textContent = servers.length ? 'Lowest latency' : '';
    }

    el['stat-ip'].textContent = (live(s) ? s.exitIp : s.homeIp) || '…';
    el['stat-ip-sub'].textContent = live(s) ? 'Replaced' : 'Your real address';
    el['stat-ip-sub'].classList.toggle('on', live(s));

    el['stat-session'].textContent = sessionText(s);
    el['stat-session-sub'].textContent = sessionSub(s);
    el['stat-speed'].textContent = Number(s.downMbps || 0).toFixed(1) + ' / ' + Number(s.upMbps || 0).toFixed(1);
    el['spark-line'].setAttribute('points', sparkPoints(s.history || []));

    show(el['helper-note'], !!s.helperError);
    if (s.helperError) el['helper-note'].textContent = 'Helper: ' + s.helperError;
  }

  // One location row: built once per code, then only the parts that changed are written.
  function rowNode(l) {
    const li = document.createElement('li');
    li.dataset.code = l.code;
    li.innerHTML = '<img class="flag" src="" alt=""><span class="text"><strong></strong><span></span></span>' +
      '<button class="star" type="button" aria-label="Favorite"></button><span class="ping"></span>';
    li.querySelector('.star').dataset.fav = l.code;
    return li;
  }

  function patchRow(li, l, selected) {
    const known = l.ping !== null && l.ping !== undefined;
    const p2p = Array.isArray(l.tags) && l.tags.includes('p2p');
    li.classList.toggle('selected', l.code === selected);
    const img = li.querySelector('img.flag');
    if (img.getAttribute('src') !== flag(l.country)) img.setAttribute('src', flag(l.country));
    const name = li.querySelector('.text > strong');
    if (name.textContent !== (l.country_name || l.country || '')) name.textContent = l.country_name || l.country || '';
    setHTML(li.querySelector('.text > span'), esc(l.city) + (p2p ? '<em class="tag">P2P</em>' : ''));
    const star = li.querySelector('.star');
    star.classList.toggle('on', !!l.favorite);
    const mark = l.favorite ? '★' : '☆';
    if (star.textContent !== mark) star.textContent = mark;
    setHTML(li.querySelector('.ping'), bars(l.ping) + '<span>' + (known ? esc(l.ping) + ' ms' : '—') + '</span>');
  }

  // Keyed: rows keep their nodes across renders and only move when the order changes.
  function renderRows(list, items, selected, emptyText) {
    if (!items.length && emptyText !== null) {
      const only = list.firstElementChild;
      if (list.children.length !== 1 || only.dataset.code !== undefined || only.textContent !== emptyText) {
        const li = document.createElement('li');
        li.className = 'muted';
        li.textContent = emptyText;
        list.replaceChildren(li);
      }
      return;
    }
    const old = new Map();
    for (const child of Array.from(list.children)) {
      if (child.dataset.code !== undefined) old.set(child.dataset.code, child);
      else child.remove();
    }
    let at = list.firstElementChild;
    for (const l of items) {
      const li = old.get(l.code) || rowNode(l);
      old.delete(l.code);
      patchRow(li, l, selected);
      if (li !== at) list.insertBefore(li, at);
      else at = at.nextElementSibling;
    }
    for (const node of old.values()) node.remove();
  }

  function renderLocations(s) {
    const q = el.search.value.trim().toLowerCase();
    const servers = s.servers || [];

    let best = null;
    for (const l of servers) {
      if (l.ping !== null && l.ping !== undefined && (!best || l.ping < best.ping)) best = l;
    }
    el['auto-sub'].textContent = best ? 'Lowest latency now: ' + (best.city || '') + ', ' + best.ping + ' ms'
      : s.refreshingPings ? 'Measuring latency…' : 'No latency data yet';

    const favs = [];
    const rest = [];
    for (const l of servers) {
      if (q && !((l.country_name || '') + ' ' + (l.city || '') + ' ' + (l.country || '')).toLowerCase().includes(q)) continue;
      (l.favorite ? favs : rest).push(l);
    }
    show(el['fav-label'], favs.length > 0);
    renderRows(el['fav-list'], favs, s.selected, null);
    const activated = !!(s.account && s.account.activated);
    const text = !activated ? 'Create an account first' : servers.length ? 'Nothing found' : 'Loading locations…';
    renderRows(el['loc-list'], rest, s.selected, text);
    el['refresh-pings'].classList.toggle('working', !!s.refreshingPings);
  }

  function renderAccount(s) {
    const activated = !!(s.account && s.account.activated);
    show(el.onboarding, !activated);
    show(el['account-view'], activated);
    if (!activated) return;

    el['acc-number'].textContent = s.account.accountNumber;
    const devices = s.devices || [];
    el['devices-label'].textContent = 'Devices · ' + devices.length;
    if (!devices.length) {
      setHTML(el.devices, '<li class="muted">No devices yet</li>');
      return;
    }
    setHTML(el.devices, devices.map((d) => {
      const platform = PLATFORMS[d.platform] || d.platform;
      return '<li><span class="text"><strong>' + esc(d.name || platform) + '</strong><span>' + esc(platform) +
        (d.this ? '' : ' · ' + esc(ago(d.lastSeen))) + '</span></span>' +
        (d.this ? '<span class="this">This device</span>' : '') + '</li>';
    }).join(''));
  }

  function renderSettings(s) {
    let settings = s.settings || {};
    if (wantedSettings) {
      const w = wantedSettings.values;
      const caughtUp = !!settings.launchAtLogin === w.launchAtLogin && !!settings.autoConnect === w.autoConnect &&
        (settings.notifications !== false) === w.notifications && (settings.keepInTray !== false) === w.keepInTray &&
        (settings.shareLocalNetwork !== false) === w.shareLocalNetwork &&
        dnsText(settings.customDns) === dnsText(w.customDns);
      // A snapshot taken before the change reached the controller must not flip a switch back.
      if (caughtUp || Date.now() > wantedSettings.until) wantedSettings = null;
      else settings = w;
    }
    el['set-login'].checked = !!settings.launchAtLogin;
    el['set-auto'].checked = !!settings.autoConnect;
    // Both on unless switched off.
    el['set-notify'].checked = settings.notifications !== false;
    el['set-tray'].checked = settings.keepInTray !== false;
    el['set-lan'].checked = settings.shareLocalNetwork !== false;
    show(el['require-appimage'], !!s.isAppImage);
    // tarvikd's word, not a setting of this program: a switch the user just moved waits for it.
    if (wantedRequire === null || wantedRequire === !!s.alwaysRequireVpn) {
      wantedRequire = null;
      el['set-require'].checked = !!s.alwaysRequireVpn;
    }
    // What the user is typing stays until they are done with it.
    if (document.activeElement !== el['set-dns'] && el['dns-error'].hidden) el['set-dns'].value = dnsText(settings.customDns);
    el['about-version'].textContent = s.version;
    el['about-xray'].textContent = s.xrayVersion;
    if (s.updateVersion) {
      setHTML(el['update-note'], 'Version ' + esc(s.updateVersion) +
        ' is available. <a id="update-link" href="#">Open the download page</a>.');
      show(el['update-note'], true);
    }
  }

  // ---- split tunnelling ----

  function bypassText(n) {
    return n === 1 ? '1 app bypasses the tunnel' : n + ' apps bypass the tunnel';
  }

  function splitPaths(s) {
    return new Set((s.splitApps || []).map((a) => a.path));
  }

  // A moved switch shows its new place until tarvikd's list agrees, or a little after the call
  // succeeded; a refusal drops it at once.
  function settleSplit(s) {
    const paths = splitPaths(s);
    for (const [path, w] of wantedSplit) {
      if (w.until !== Infinity && (paths.has(path) === w.on || Date.now() > w.until)) wantedSplit.delete(path);
    }
    return paths;
  }

  function iconNode(a) {
    if (a.icon) {
      const img = document.createElement('img');
      img.className = 'app-icon';
      img.alt = '';
      img.src = a.icon;
      return img;
    }
    const none = document.createElement('span');
    none.className = 'app-icon none';
    none.textContent = (a.name || '?').trim().charAt(0).toUpperCase();
    return none;
  }

  function appRow(a) {
    const li = document.createElement('li');
    li.dataset.app = a.id;
    li.innerHTML = '<label class="switch-row"><span class="text"><strong></strong><span></span></span>' +
      '<input type="checkbox"><span class="switch"></span></label>';
    const label = li.firstElementChild;
    label.prepend(iconNode(a));
    label.querySelector('strong').textContent = a.name;
    label.querySelector('.text > span').textContent = a.path;
    const input = label.querySelector('input');
    input.dataset.path = a.path;
    input.dataset.desktop = a.id;
    return li;
  }

  function matches(q, ...parts) {
    return !q || parts.join(' ').toLowerCase().includes(q);
  }

  function renderSplitApps(s, paths, off) {
    const list = el['split-apps'];
    const q = el['split-search'].value.trim().toLowerCase();
    if (installed === null) {
      setHTML(list, '<li class="muted">Looking for applications…</li>');
      return;
    }
    const rows = installed.filter((a) => matches(q, a.name, a.path)).map((a) => appRows.get(a.id));
    if (!rows.length) {
      setHTML(list, '<li class="muted">' + (installed.length ? 'Nothing found' : 'No applications found') + '</li>');
      return;
    }
    const same = list.children.length === rows.length && rows.every((r, i) => list.children[i] === r);
    if (!same) {
      list.__html = null;
      list.replaceChildren(...rows);
    }
    for (const li of rows) {
      const input = li.querySelector('input');
      const w = wantedSplit.get(input.dataset.path);
      input.checked = w ? w.on : paths.has(input.dataset.path);
      input.disabled = off || (!!w && w.until === Infinity);
      li.firstElementChild.classList.toggle('waiting', !!w && w.until === Infinity);
    }
  }

  // Listed programs that are not among the installed applications, each with a way out.
  function renderSplitOther(s, off) {
    const known = new Set((installed || []).map((a) => a.path));
    const q = el['split-search'].value.trim().toLowerCase();
    const others = installed === null ? [] : (s.splitApps || []).filter((a) => {
      const w = wantedSplit.get(a.path);
      return !known.has(a.path) && !(w && !w.on && w.until !== Infinity) && matches(q, a.path);
    });
    show(el['split-other-label'], others.length > 0);
    setHTML(el['split-other'], others.map((a) => {
      const name = a.path.slice(a.path.lastIndexOf('/') + 1) || a.path;
      const w = wantedSplit.get(a.path);
      const waiting = !!w && w.until === Infinity;
      return '<li data-path="' + esc(a.path) + '"><div class="split-other-row">' +
        '<span class="app-icon none">' + esc(name.charAt(0).toUpperCase()) + '</span>' +
        '<span class="text"><strong>' + esc(name) + '</strong><span>' + esc(a.path) + '</span></span>' +
        '<button class="linkbtn' + (waiting ? ' working' : '') + '" type="button" data-remove="' + esc(a.path) + '"' +
        (off || waiting ? ' disabled' : '') + '>Remove</button></div></li>';
    }).join(''));
  }

  function renderSplit(s) {
    const paths = settleSplit(s);
    const off = !!s.splitUnavailable;
    const n = (s.splitApps || []).length;
    show(el['split-home'], n > 0 && !off);
    el['split-home-text'].textContent = bypassText(n);
    el['split-summary'].textContent = off ? 'Not available on this computer' : n ? bypassText(n) : 'Choose apps that bypass the tunnel';
    show(el['split-unavailable'], off);
    if (off) el['split-unavailable'].textContent = 'Split tunnelling is not available: ' + s.splitUnavailable;
    el['split-body'].classList.toggle('unavailable', off);
    el['split-body'].setAttribute('aria-disabled', off ? 'true' : 'false');
    for (const node of [el['split-blocked'], el['split-search'], el['split-path'], el['split-add']]) node.disabled = off;
    if (wantedSplitBlocked === null || wantedSplitBlocked === !!s.splitWhileBlocked) {
      wantedSplitBlocked = null;
      el['split-blocked'].checked = !!s.splitWhileBlocked;
    }
    renderSplitApps(s, paths, off);
    renderSplitOther(s, off);
  }

  function splitMessage(err) {
    const text = String(err && err.message !== undefined ? err.message : err);
    return text.replace(/^split tunnelling: /, '');
  }

  // Asked each time the page opens: applications come and go. The old list shows meanwhile.
  function listApplications() {
    if (listing) return;
    listing = true;
    call('ListApplications').then((list) => {
      listing = false;
      installed = (Array.isArray(list) ? list : []).filter((a) => a && typeof a.id === 'string' && typeof a.path === 'string');
      appRows = new Map(installed.map((a) => [a.id, appRow(a)]));
      if (state) renderSplit(state);
    }, () => {
      listing = false;
      if (installed === null) installed = [];
      if (state) renderSplit(state);
    });
  }

  function setSplit(path, desktop, on) {
    const busy = wantedSplit.get(path);
    if (busy && busy.until === Infinity) return;
    const w = { on, until: Infinity };
    wantedSplit.set(path, w);
    if (state) renderSplit(state);
    const p = on ? call('SplitAdd', path, desktop || '') : call('SplitRemove', path);
    p.then(() => {
      if (wantedSplit.get(path) === w) w.until = Date.now() + SETTINGS_HOLD_MS;
      if (state) renderSplit(state);
    }, (err) => {
      if (wantedSplit.get(path) === w) wantedSplit.delete(path);
      if (state) renderSplit(state);
      toast('Could not change split tunnelling: ' + splitMessage(err));
    });
  }

  function setSplitBlocked() {
    const on = el['split-blocked'].checked;
    wantedSplitBlocked = on;
    call('SetSplitWhileBlocked', on).catch((err) => {
      wantedSplitBlocked = null;
      el['split-blocked'].checked = !on;
      toast('Could not change split tunnelling: ' + splitMessage(err));
    });
  }

  function addByPath(e) {
    e.preventDefault();
    const text = el['split-path'].value.trim();
    if (!text) return;
    show(el['split-add-error'], false);
    working(el['split-add'], 'SplitAdd', text, '').then(() => {
      el['split-path'].value = '';
    }, (err) => {
      el['split-add-error'].textContent = splitMessage(err);
      show(el['split-add-error'], true);
    });
  }

  // ---- actions ----

  function showPage(p) {
    page = p;
    for (const name of PAGES) show($('page-' + name), name === p);
    for (const t of tabs) t.classList.toggle('active', t.dataset.page === (PARENT[p] || p));
    el.pages.scrollTop = 0;
    if (p === 'home') requestVlip();
    if (p === 'split') listApplications();
  }

  function listClick(e) {
    const star = e.target.closest('[data-fav]');
    if (star) {
      e.stopPropagation();
      fire('ToggleFavorite', star.getAttribute('data-fav'));
      return;
    }
    const li = e.target.closest('li[data-code]');
    if (!li) return;
    fire('Connect', li.getAttribute('data-code'));
    showPage('home');
  }

  function signInError(err) {
    el['onb-error'].textContent = String(err && err.message !== undefined ? err.message : err);
    show(el['onb-error'], true);
  }

  // Digits only, at most 16, a blank after each full group of four that has a digit after it.
  function maskNumber(text) {
    const digits = text.replace(/[^0-9]/g, '').slice(0, 16);
    return digits.replace(/(\d{4})(?=\d)/g, '$1 ');
  }

  // Always require VPN lives with tarvikd; the call answers once it holds (or refuses).
  function setAlwaysRequire() {
    const on = el['set-require'].checked;
    wantedRequire = on;
    call('SetAlwaysRequire', on).catch((err) => {
      wantedRequire = null;
      el['set-require'].checked = !on;
      toast('Could not change Always require VPN: ' + String(err && err.message !== undefined ? err.message : err));
    });
  }

  function dnsText(list) {
    return Array.isArray(list) ? list.join(', ') : '';
  }

  function dnsList(text) {
    return text.split(',').map((a) => a.trim()).filter((a) => a !== '');
  }

  // The controller checks the DNS servers (and tarvikd again): a refusal shows under the field,
  // and nothing of the change is kept.
  function saveSettings() {
    const values = {
      launchAtLogin: el['set-login'].checked, autoConnect: el['set-auto'].checked,
      notifications: el['set-notify'].checked, keepInTray: el['set-tray'].checked,
      shareLocalNetwork: el['set-lan'].checked, customDns: dnsList(el['set-dns'].value),
    };
    wantedSettings = { values, until: Infinity };
    const settled = () => {
      if (wantedSettings && wantedSettings.values === values) wantedSettings.until = Date.now() + SETTINGS_HOLD_MS;
    };
    call('SetSettings', values).then(() => {
      show(el['dns-error'], false);
      settled();
    }, (err) => {
      if (wantedSettings && wantedSettings.values === values) wantedSettings = null;
      el['dns-error'].textContent = String(err && err.message !== undefined ? err.message : err);
      show(el['dns-error'], true);
    });
  }

  // One sign-in at a time: a second press would make a second account.
  function activate(number) {
    if (activating) return;
    activating = true;
    show(el['onb-error'], false);
    el['start-free'].classList.add('working');
    const done = () => {
      activating = false;
      el['start-free'].classList.remove('working');
    };
    call('Activate', number).then((r) => {
      done();
      show(el['onb-hint'], false);
      if (number === '') fire('RefreshAll');
      return r;
    }, (err) => {
      done();
      signInError(err);
    });
  }

  function deleteAccount() {
    const number = state && state.account ? state.account.accountNumber : '';
    if (!confirm('Delete the account and all data? Every device signed in with ' + number + ' loses access at once.')) return;
    call('DeleteAccount').catch((err) => toast('Could not delete the account: ' + (err && err.message !== undefined ? err.message : err)));
  }

  for (const t of tabs) t.addEventListener('click', () => showPage(t.dataset.page));
  el.toggle.addEventListener('click', () => {
    // Nothing to connect with yet: the way there is the Account page.
    if (state && !(state.account && state.account.activated)) {
      showPage('account');
      show(el['onb-hint'], true);
      return;
    }
    fire('Toggle');
  });
  el['blocked-reconnect'].addEventListener('click', () => fire('Reconnect'));
  el['blocked-disconnect'].addEventListener('click', () => fire('Disconnect'));
  el.plate.addEventListener('click', () => showPage('locations'));
  el['refresh-pings'].addEventListener('click', () => working(el['refresh-pings'], 'RefreshPings').catch(() => {}));
  el.search.addEventListener('input', () => { if (state) renderLocations(state); });
  el.auto.addEventListener('click', () => { fire('Connect', 'auto'); showPage('home'); });
  el['loc-list'].addEventListener('click', listClick);
  el['fav-list'].addEventListener('click', listClick);
  el['start-free'].addEventListener('click', () => activate(''));
  el['have-number'].addEventListener('click', () => {
    show(el['number-form'], true);
    el['number-input'].focus();
  });
  el['number-input'].addEventListener('input', () => {
    el['number-input'].value = maskNumber(el['number-input'].value);
  });
  el['number-form'].addEventListener('submit', (e) => {
    e.preventDefault();
    activate(el['number-input'].value);
  });
  el['copy-number'].addEventListener('click', () => {
    fire('CopyText', state && state.account ? state.account.accountNumber : '');
    toast('Account number copied');
  });
  el['open-account'].addEventListener('click', () => working(el['open-account'], 'OpenAccountPage').catch(() => {}));
  el['delete-account'].addEventListener('click', deleteAccount);
  el['set-login'].addEventListener('change', saveSettings);
  el['set-auto'].addEventListener('change', saveSettings);
  el['set-notify'].addEventListener('change', saveSettings);
  el['set-tray'].addEventListener('change', saveSettings);
  el['set-lan'].addEventListener('change', saveSettings);
  el['set-require'].addEventListener('change', setAlwaysRequire);
  el['set-dns'].addEventListener('change', saveSettings);
  el['dns-form'].addEventListener('submit', (e) => {
    e.preventDefault();
    el['set-dns'].blur();
  });
  el['open-split'].addEventListener('click', () => showPage('split'));
  el['split-home'].addEventListener('click', () => showPage('split'));
  el['split-back'].addEventListener('click', () => showPage('settings'));
  el['split-blocked'].addEventListener('change', setSplitBlocked);
  el['split-search'].addEventListener('input', () => { if (state) renderSplit(state); });
  el['split-apps'].addEventListener('change', (e) => {
    const input = e.target.closest('input[type=checkbox]');
    if (input) setSplit(input.dataset.path, input.dataset.desktop, input.checked);
  });
  el['split-other'].addEventListener('click', (e) => {
    const button = e.target.closest('[data-remove]');
    if (button && !button.disabled) setSplit(button.getAttribute('data-remove'), '', false);
  });
  el['split-add-form'].addEventListener('submit', addByPath);
  el['open-support'].addEventListener('click', () => fire('OpenSupport'));
  el['open-site'].addEventListener('click', () => fire('OpenSite', ''));
  el['check-updates'].addEventListener('click', () => {
    working(el['check-updates'], 'CheckForUpdates').then((v) => { if (!v) toast('You have the latest version'); }, () => {});
  });
  // One listener for the link, whichever render wrote it.
  el['update-note'].addEventListener('click', (e) => {
    if (!e.target.closest('#update-link')) return;
    e.preventDefault();
    fire('OpenURL', (state && state.updateUrl) || SITE_BASE + 'download/linux/');
  });

  // ---- start-up ----

  function boot() {
    const bound = window.TarvikApp;
    const runtime = window.TarvikRuntime;
    if (!bound || !runtime) {
      setTimeout(boot, BOOT_RETRY_MS);
      return;
    }
    App = bound;
    runtime.on('state', render);
    call('GetState').then(render, () => {});
    setInterval(() => {
      if (state && live(state)) el['stat-session'].textContent = sessionText(state);
    }, 1000);
  }

  boot();
})();
