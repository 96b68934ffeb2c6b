// The embedded pages in Debian's Chromium against the real serve-ui and the
// real Service on a temporary data directory. States the Service cannot reach
// yet (a signed-in account, tunnel stages) come through serve-ui's test hooks,
// which lay fields over the Service's own Views.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const host = process.env.QORV_SERVE_UI;
const shots = path.join(process.env.QORV_BUILD_DIR || path.join(__dirname, '..', '..', 'build'), 'page-screenshots');

let server, browser, baseUrl, dataDir, userDir;

function startServer() {
  return new Promise((resolve, reject) => {
    server = spawn(host, [dataDir, '--port', '0', '--test-hooks'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('serve-ui printed no address in 10 s')), 10000);
    server.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^(http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]+)$/m);
      if (m) { clearTimeout(timer); resolve({ base: m[1], token: m[2] }); }
    });
    server.on('exit', (code) => reject(new Error('serve-ui exited with ' + code)));
  });
}

let token;
async function hook(kind, body) {
  const res = await fetch(baseUrl + '/api/test/' + kind, {
    method: 'POST', headers: { 'X-Qorv-Token': token, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.strictEqual(res.status, 200, 'test hook ' + kind);
}

const SUBS = [{ id: 's1', planName: 'Year', daysLeft: 200, usedBytes: 0, trafficLimitBytes: 0, deviceCount: 1, deviceLimit: 5, grantedVia: 'purchase' }];
const LOCS = [
  { id: 'auto', name: 'Auto', supported: true, latencyMs: 0 },
  { id: 'de', name: 'Germany', code: 'DE', supported: true, latencyMs: 48 },
  { id: 'nl', name: 'Netherlands', code: 'nl', supported: true, latencyMs: -1 },
  { id: 'us', name: 'United States', code: 'US', supported: true, latencyMs: 0 },
  { id: 'xx', name: 'Testland', flag: '🏳', supported: false, latencyMs: 0 },
];
// Consent asked and every hint story seen, so no dialog covers the screens.
const TOPICS = ['auto', 'routes', 'reliability', 'protection', 'tray'];
const signedIn = (extra) => Object.assign({ signedIn: true, email: 'user@example.com', subscriptions: SUBS, subscriptionId: 's1', locations: LOCS, locationId: 'de',
  diagnosticsAsked: true, onboardingSeen: TOPICS }, extra);

async function openPage(width, height) {
  const context = await browser.newContext({ viewport: { width, height }, reducedMotion: 'reduce' });
  const page = await context.newPage();
  const calls = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/call')) calls.push(JSON.parse(r.postData())); });
  const problems = watchProblems(page);
  await page.goto(baseUrl + '/#token=' + token);
  return { page, calls, context, problems };
}

// Console errors, uncaught exceptions, failed requests and error answers of
// the page's own origin: a page that shows them is broken for its user.
function watchProblems(page) {
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('pageerror', (e) => problems.push('exception: ' + e.message));
  page.on('requestfailed', (r) => { if (!r.url().endsWith('/api/events')) problems.push('failed: ' + r.url() + ' ' + (r.failure() || {}).errorText); });
  page.on('response', (r) => { if (r.status() >= 400) problems.push('status ' + r.status() + ': ' + r.url()); });
  return problems;
}

before(async () => {
  if (!host) throw new Error('QORV_SERVE_UI is not set');
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qorv-pages-'));
  userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qorv-chromium-'));
  fs.mkdirSync(shots, { recursive: true });
  const started = await startServer();
  baseUrl = started.base;
  token = started.token;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    // Playwright gives every launch a fresh profile folder of its own.
    timeout: 30000,
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGTERM');
  for (const d of [dataDir, userDir]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

test('the page renders the first View and then the home screen of a signed-in View', async () => {
  await hook('overlay', {});
  const { page, context } = await openPage(420, 760);
  // A fresh data directory: nobody signed in, Russian by default.
  await page.waitForSelector('.welcome');
  assert.strictEqual(await page.evaluate(() => document.documentElement.lang), 'ru');
  await hook('overlay', signedIn({ tunnel: { status: 'disconnected' } }));
  await page.waitForSelector('.status[data-status="disconnected"]');
  assert.strictEqual(await page.textContent('.status-title'), 'Не подключено');
  assert.strictEqual(await page.textContent('.server-name'), 'Germany');
  assert.match(await page.textContent('.server-hint'), /^DE · 48 мс$/);
  assert.strictEqual(await page.locator('.tabbar .tab').count(), 4);
  await page.screenshot({ path: path.join(shots, 'home-phone.png') });
  await context.close();
});

test('a pushed View with a lower revision is ignored, an equal one replaces', async () => {
  await hook('overlay', signedIn({ tunnel: { status: 'connected', since: new Date().toISOString(), rxBytes: 1536, txBytes: 10240, rxRate: 2048, txRate: 0 } }));
  const { page, context } = await openPage(420, 760);
  await page.waitForSelector('.status[data-status="connected"]');
  const shown = await page.evaluate(() => App.state.revision);
  await hook('push', Object.assign(signedIn({ tunnel: { status: 'error', error: 'core_stopped' } }), { revision: shown - 1 }));
  await hook('push', Object.assign(signedIn({ tunnel: { status: 'connected', since: new Date().toISOString() } }), { revision: shown, marker: 1 }));
  await page.waitForFunction(() => App.state.marker === 1, null, { timeout: 5000 });
  assert.strictEqual(await page.getAttribute('.status', 'data-status'), 'connected');
  await context.close();
});

test('every tunnel status and stage shows its title and detail', async () => {
  const { page, context } = await openPage(420, 760);
  await page.waitForSelector('#app [data-part]');
  await page.evaluate(() => App.call('setLanguage', { language: 'en' }));
  const now = Date.now();
  const cases = [
    { tunnel: { status: 'disconnected' }, title: 'Not connected', detail: 'Press the button to connect' },
    { tunnel: { status: 'connecting', stage: 'prepare', progress: { auto: false, stages: [{ stage: 'prepare', at: now }] } }, title: 'Connecting…', detail: 'Getting the settings', bar: true },
    { tunnel: { status: 'connecting', stage: 'start', progress: { auto: false, stages: [{ stage: 'prepare', at: now - 3000 }, { stage: 'start', at: now - 2000 }] } }, title: 'Connecting…', detail: 'Starting the tunnel', bar: true },
    { tunnel: { status: 'connecting', stage: 'race', progress: { auto: true, stages: [{ stage: 'prepare', at: now - 5000 }, { stage: 'race', at: now - 4000 }], candidates: [{ id: 'a', name: 'A', code: 'de', check: 'testing' }, { id: 'b', name: 'B', code: 'nl', check: 'testing' }, { id: 'c', name: 'C', code: 'us', check: 'waiting' }] } }, title: 'Connecting…', detail: 'Comparing 3 servers', bar: true, candidates: 3 },
    { tunnel: { status: 'connecting', stage: 'raceSlow', progress: { auto: true, stages: [{ stage: 'prepare', at: now - 9000 }, { stage: 'race', at: now - 8000 }, { stage: 'raceSlow', at: now - 3000 }] } }, title: 'Connecting…', detail: 'Servers are slow to answer, waiting a bit longer', bar: true },
    { tunnel: { status: 'connecting', stage: 'next', progress: { auto: true, stages: [{ stage: 'prepare', at: now - 9000 }, { stage: 'race', at: now - 8000 }, { stage: 'next', at: now - 3000 }] } }, title: 'Connecting…', detail: 'Trying the next server', bar: true },
    { tunnel: { status: 'connecting', stage: 'verify', progress: { auto: true, stages: [{ stage: 'prepare', at: now - 9000 }, { stage: 'race', at: now - 8000 }, { stage: 'start', at: now - 5000 }, { stage: 'verify', at: now - 3000 }], candidates: [{ id: 'a', name: 'A', code: 'de', check: 'passed' }], verifyingId: 'a' } }, title: 'Connecting…', detail: 'Checking the connection', bar: true, candidates: 1 },
    { tunnel: { status: 'connecting', stage: 'reconnecting', error: 'core_stopped' }, title: 'Reconnecting…', detail: 'The VPN connection dropped. Connect again.' },
    { tunnel: { status: 'connecting', stage: 'waitingNetwork' }, title: 'Waiting for the network…', detail: '' },
    { tunnel: { status: 'connected', since: new Date(now - 3723000).toISOString(), rxBytes: 1536, txBytes: 10240 }, title: 'Connected', detail: /^01:02:0\d$/ },
    { tunnel: { status: 'disconnecting' }, title: 'Disconnecting…', detail: '' },
    { tunnel: { status: 'error', error: 'node_unreachable' }, title: 'Couldn’t connect', detail: 'The node isn’t responding. Pick another location or Auto.', action: 'Try again' },
    { tunnel: { status: 'error', error: 'subscription_expired' }, title: 'Couldn’t connect', detail: 'Subscription ended. Renew it to continue.', action: 'Renew' },
    { tunnel: { status: 'error', error: 'no_such_code' }, title: 'Couldn’t connect', detail: 'Couldn’t complete that. Try again.', action: 'Try again' },
  ];
  for (const c of cases) {
    await hook('overlay', signedIn({ language: 'en', tunnel: c.tunnel }));
    const name = c.tunnel.status + '/' + (c.tunnel.stage || c.tunnel.error || '');
    await page.waitForFunction((t) => {
      const el = document.querySelector('.status');
      return el && el.getAttribute('data-status') === t.status && (el.getAttribute('data-stage') || '') === (t.stage || '');
    }, c.tunnel, { timeout: 5000 });
    assert.strictEqual(await page.textContent('.status-title'), c.title, name);
    const detail = (await page.textContent('.status-detail')).trim();
    if (c.detail instanceof RegExp) assert.match(detail, c.detail, name); else assert.strictEqual(detail, c.detail, name);
    assert.strictEqual(await page.locator('.progress').count(), c.bar ? 1 : 0, name + ' bar');
    assert.strictEqual(await page.locator('.cand').count(), c.candidates || 0, name + ' candidates');
    if (c.action) assert.strictEqual(await page.textContent('.status .link'), c.action, name);
  }
  // Connected: traffic in the locale's units, the power button lit.
  await hook('overlay', signedIn({ language: 'en', tunnel: { status: 'connected', since: new Date().toISOString(), rxBytes: 1536, txBytes: 10240, rxRate: 2048 } }));
  await page.waitForSelector('.power.lit');
  assert.deepStrictEqual(await page.locator('.traffic-value').allTextContents(), ['1.5 KB', '10 KB']);
  assert.strictEqual(await page.getAttribute('.traffic-side >> nth=0', 'title'), '2 KB/s');
  await page.screenshot({ path: path.join(shots, 'home-connected-phone.png') });
  await context.close();
});

test('language, theme, AMOLED and accent', async () => {
  await hook('overlay', signedIn({ tunnel: { status: 'disconnected' } }));
  const { page, calls, context } = await openPage(1000, 700);
  await page.waitForSelector('[data-layout="console"] .dock .power');
  await page.evaluate(() => App.call('setLanguage', { language: 'ru' }));
  await page.click('.tab[data-value="more"]');
  await page.click('.row[data-value="settings"]');
  // The real setLanguage: the Service stores it and the page follows its View.
  await page.selectOption('#language', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  assert.strictEqual(await page.textContent('.tab[data-value="more"] span:last-child'), 'More');
  assert.strictEqual(await page.textContent('.dock .status-title'), 'Not connected');

  // Views carrying each appearance drive the root attributes and colours.
  const root = () => page.evaluate(() => ({
    theme: document.documentElement.dataset.theme, amoled: document.documentElement.dataset.amoled,
    accent: document.documentElement.style.getPropertyValue('--accent'), strong: document.documentElement.style.getPropertyValue('--accent-strong'),
    bg: getComputedStyle(document.body).backgroundColor,
  }));
  const table = [
    { view: { theme: 'dark', amoled: false, accent: '#bfa0f6' }, want: { theme: 'dark', amoled: '0', accent: '#bfa0f6', strong: '#7b52f7', bg: 'rgb(12, 13, 16)' } },
    { view: { theme: 'dark', amoled: true, accent: '#a0f6d8' }, want: { theme: 'dark', amoled: '1', accent: '#a0f6d8', strong: '#3d5d52', bg: 'rgb(0, 0, 0)' } },
    { view: { theme: 'light', amoled: true, accent: '#a0f6d8' }, want: { theme: 'light', amoled: '1', accent: '#03755b', strong: '#012c23', bg: 'rgb(246, 245, 249)' }, swatch: '#03755b' },
    { view: { theme: 'dark', amoled: false, accent: '#123456' }, want: { theme: 'dark', amoled: '0', accent: '#bfa0f6', strong: '#7b52f7', bg: 'rgb(12, 13, 16)' } },
  ];
  for (const row of table) {
    await hook('overlay', signedIn(Object.assign({ language: 'en', tunnel: { status: 'disconnected' } }, row.view)));
    await page.waitForFunction((w) => document.documentElement.dataset.theme === w.theme && document.documentElement.dataset.amoled === w.amoled &&
      document.documentElement.style.getPropertyValue('--accent') === w.accent, row.want, { timeout: 5000 });
    assert.deepStrictEqual(await root(), row.want, JSON.stringify(row.view));
    // The chosen swatch shows the colour the theme applies.
    if (row.swatch) assert.strictEqual(await page.evaluate(() => document.querySelector('.accent.on').style.getPropertyValue('--swatch')), row.swatch);
    if (row.view.theme === 'light' && row.view.amoled) await page.screenshot({ path: path.join(shots, 'more-light-console.png') });
  }

  // The controls send the Service's commands, and the Views it answers with
  // carry the new appearance back to the page.
  await hook('overlay', signedIn({ language: 'en', tunnel: { status: 'disconnected' } }));
  await page.waitForSelector('.seg[data-value="light"]');
  const sent = calls.length;
  // AMOLED is a variant of the dark theme: its switch is off limits in light.
  await page.click('.toggle[data-action="amoled-pick"]');
  await page.waitForFunction(() => document.documentElement.dataset.amoled === '1', null, { timeout: 5000 });
  await page.click('.seg[data-value="light"]');
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light', null, { timeout: 5000 });
  assert.ok(await page.isDisabled('.toggle[data-action="amoled-pick"]'));
  await page.click('.accent[data-value="#f6a0d8"]');
  await page.waitForSelector('.accent.on[data-value="#f6a0d8"]', { timeout: 5000 });
  assert.deepStrictEqual(calls.slice(sent).map((c) => [c.method, c.payload]), [
    ['setAmoled', { enabled: true }], ['setTheme', { theme: 'light' }], ['setAccent', { accent: '#f6a0d8' }]]);
  const stored = await page.evaluate(() => App.call('state', null));
  assert.deepStrictEqual([stored.theme, stored.amoled, stored.accent], ['light', true, '#f6a0d8']);
  await context.close();
});

test('the locations screen lists, searches, sorts and selects', async () => {
  await hook('overlay', signedIn({ language: 'en', theme: 'dark', amoled: false, accent: '#bfa0f6', tunnel: { status: 'disconnected' } }));
  const { page, calls, context } = await openPage(420, 760);
  await page.waitForSelector('.power');
  await page.click('.tab[data-value="locations"]');
  await page.waitForSelector('.tiles');
  const names = () => page.locator('.tile-name').allTextContents();
  assert.deepStrictEqual(await names(), ['Auto', 'Germany', 'Netherlands', 'United States', 'Testland']);
  assert.strictEqual(await page.textContent('.count'), '4 locations');
  assert.strictEqual(await page.locator('.tile[data-value="de"] .tile-check').count(), 1);
  assert.strictEqual(await page.textContent('.tile[data-value="nl"] .ping'), 'no reply');
  assert.ok(await page.isDisabled('.tile[data-value="xx"]'));
  assert.strictEqual(await page.getAttribute('.tile[data-value="de"] img.flag', 'src'), 'flags/de.webp');
  await page.screenshot({ path: path.join(shots, 'locations-phone.png') });

  await page.click('.chip[data-value="ping"]');
  assert.deepStrictEqual(await names(), ['Auto', 'Germany', 'United States', 'Netherlands', 'Testland']);
  await page.click('.chip[data-action="loc-search"]');
  await page.fill('#loc-query', 'us');
  assert.deepStrictEqual(await names(), ['United States']);
  await page.fill('#loc-query', 'ETH');
  assert.deepStrictEqual(await names(), ['Netherlands']);
  await page.fill('#loc-query', 'e');
  // Still sorted by latency: measured, unmeasured, failed, unsupported.
  assert.deepStrictEqual(await names(), ['Germany', 'United States', 'Netherlands', 'Testland']);
  await page.click('.chip[data-action="loc-search"]');

  const before = calls.length;
  await page.click('.tile[data-value="us"]');
  await page.waitForFunction(() => true);
  await page.waitForTimeout(300);
  assert.deepStrictEqual(calls.slice(before).map((c) => [c.method, c.payload]), [['selectLocation', { id: 'us' }]]);
  // The Service knows no such location (these tiles came from the test's
  // View), so its answer is "no_location", shown with the catalogue's text.
  const answered = await page.evaluate(() => App.call('selectLocation', { id: 'us' }).then(() => 'view', (e) => e.code));
  assert.strictEqual(answered, 'no_location');
  await page.waitForFunction(() => document.querySelector('.toast') && document.querySelector('.toast').textContent === 'This location can’t be selected', null, { timeout: 5000 });

  // The wide layout: the dock keeps the controls, the panel lists locations.
  await page.setViewportSize({ width: 1000, height: 700 });
  await page.waitForSelector('[data-layout="console"] .panel .tiles');
  assert.strictEqual(await page.locator('.dock .power').count(), 1);
  assert.strictEqual(await page.locator('.panel .tab').count(), 3);
  await page.screenshot({ path: path.join(shots, 'locations-console.png') });
  await context.close();
});

// ---- every screen ----

const LANGS = ['ru', 'en', 'uk', 'be', 'kk', 'uz', 'ky', 'tg', 'tk', 'az', 'hy', 'ka', 'ro', 'zh'];
const RICH = () => signedIn({
  email: 'user@example.com', version: '1.4.2', links: { support: 'https://t.me/qorv_support', privacy: 'https://qorv.example/privacy', email: 'help@qorv.example', download: 'https://qorv.example/download' },
  subscriptions: [
    { id: 's1', planName: 'Year', expiresAt: '2027-06-01T00:00:00Z', daysLeft: 167, usedBytes: 6 * 2 ** 30, trafficLimitBytes: 50 * 2 ** 30, deviceCount: 2, deviceLimit: 5, grantedVia: 'purchase',
      renewal: { enabled: true, reversible: false, source: 'wallet', amount_minor: 199000, currency: 'RUB', next_charge_at: '2027-06-01T00:00:00Z', balance_minor: 50000, shortfall_minor: 149000 } },
    { id: 's2', planName: 'Trial', daysLeft: 0, usedBytes: 1024, trafficLimitBytes: 0, deviceCount: 1, deviceLimit: 1, grantedVia: 'trial' },
  ],
  connection: { serviceRules: true, domains: ['example.com'], profile: 'server_rules', dnsMode: 'custom', customDns: '1.1.1.1', fragment: true, fragmentLength: 100, fragmentInterval: 10, noise: false,
    splitEnabled: true, splitMode: 'exclude', splitApps: ['chrome.exe', 'C:\\Tools\\old.exe'], autoConnect: true, connectAtLogon: false, killSwitch: true, dnsProtection: true, restore: true,
    geoData: { installed: true, bytes: 5 * 2 ** 20, updatedAt: '2026-12-01T10:00:00Z', running: false, progress: 0 }, pending: true },
  logLevel: 'info', logRetentionDays: 3, notifications: true, diagnostics: false,
  speed: { running: false, done: true, mbps: 87.4, pingMs: 41, location: 'Germany' },
  update: { kind: 'optional', version: '1.5.0' },
  tunnel: { status: 'connected', since: new Date().toISOString(), rxBytes: 10 * 2 ** 20, txBytes: 2 ** 20, locationName: 'Germany' },
});

// Opens one screen the way a user gets there (a tab, or a page pushed on a tab).
async function show(page, name) {
  await page.evaluate((n) => {
    const tabs = ['home', 'locations', 'account', 'more'];
    if (tabs.includes(n)) App.setTab(n); else { App.setTab('more'); App.go(n, n === 'order' ? { index: 0 } : {}); }
  }, name);
  await page.waitForSelector('[data-screen="' + (name === 'home' && (await page.evaluate(() => App.isWide())) ? 'locations' : name) + '"]');
}

// Text that is a catalogue key rather than a text, and elements whose text
// does not fit.
async function layoutProblems(page) {
  await page.evaluate(() => document.fonts.ready);
  return page.evaluate(() => {
    const out = [];
    const families = Object.keys(window.QORV_I18N.en).filter((k) => k !== 'languageName').join('|');
    const raw = new RegExp('\\b(' + families + ')\\.[A-Za-z]+');
    const text = document.getElementById('app').innerText;
    const m = text.match(raw);
    if (m) out.push('raw key: ' + m[0]);
    if (document.documentElement.scrollWidth > window.innerWidth + 1) out.push('page wider than the window: ' + document.documentElement.scrollWidth);
    for (const el of document.querySelectorAll('#app button, #app .row-title, #app h1, #app h2, #app .status-title, #app .banner-text')) {
      const cs = getComputedStyle(el);
      if (cs.textOverflow === 'ellipsis' || el.offsetParent === null) continue;
      if (el.scrollWidth > el.clientWidth + 2) out.push('clipped: ' + document.querySelector('.screen').getAttribute('data-screen') + ' ' + el.className + ' "' + el.textContent.trim().slice(0, 40) + '"');
    }
    return out;
  });
}

const SCREENS = ['home', 'locations', 'account', 'more', 'orders', 'devices', 'link', 'tv', 'plans', 'settings', 'connection', 'geodata', 'routing', 'split', 'dns', 'advanced', 'logs', 'speed'];

test('every screen renders without a console error, a failed request, a raw key or clipped text, in both layouts', async () => {
  for (const [w, h, layout] of [[420, 760, 'phone'], [1280, 800, 'console']]) {
    await hook('overlay', {});
    const { page, context, problems } = await openPage(w, h);
    await page.waitForSelector('.welcome');
    for (const lang of ['en', 'ru']) {
      await hook('overlay', { language: lang, links: RICH().links });
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      assert.deepStrictEqual(await layoutProblems(page), [], 'welcome ' + lang);
      if (lang === 'en') await page.screenshot({ path: path.join(shots, 'welcome-' + layout + '.png') });
      await page.click('[data-action="go"][data-value="signin"]');
      for (const step of ['email', 'password', 'code']) {
        await page.evaluate((s) => { App.ui.login.step = s; App.ui.login.email = 'ann@example.com'; App.ui.login.resendAt = Date.now() + 42000; App.render(); }, step);
        await page.waitForSelector('form.signin[data-step="' + step + '"]');
        assert.deepStrictEqual(await layoutProblems(page), [], 'signin ' + step + ' ' + lang);
        if (lang === 'en') await page.screenshot({ path: path.join(shots, 'signin-' + step + '-' + layout + '.png') });
      }
      await hook('overlay', { language: lang, telegramPending: true });
      await page.waitForSelector('form.signin[data-step="telegram"]');
      if (lang === 'en') await page.screenshot({ path: path.join(shots, 'signin-telegram-' + layout + '.png') });
      await page.evaluate(() => { App.ui.login.step = 'email'; App.ui.stack = []; App.render(); });
    }
    for (const lang of ['en', 'ru']) {
      await hook('overlay', Object.assign(RICH(), { language: lang }));
      await page.waitForFunction((l) => App.state.signedIn && document.documentElement.lang === l, lang);
      for (const name of SCREENS) {
        await show(page, name);
        // Pages that load something: wait until it is shown or refused.
        await page.waitForFunction(() => !document.querySelector('#app .loading') || document.querySelector('[data-screen="split"]'), null, { timeout: 10000 });
        if (name === 'split') {
          // This machine's programs plus one whose name and folder have nothing
          // to break at, as a program deep in a build tree has.
          await page.waitForFunction(() => App.ui.split && App.ui.split.processes !== null, null, { timeout: 10000 });
          await page.evaluate(() => {
            const long = 'qorv_' + 'very_long_program_name_'.repeat(4) + 'host';
            App.ui.split.processes = App.ui.split.processes.concat([{ name: long, path: '/srv/' + 'deep_build_folder/'.repeat(6) + long, system: false }]);
            App.render();
          });
        }
        assert.deepStrictEqual(await layoutProblems(page), [], name + ' ' + lang + ' ' + layout);
        if (lang === 'en') await page.screenshot({ path: path.join(shots, name + '-' + layout + '.png'), fullPage: true });
      }
    }
    assert.deepStrictEqual(problems, [], layout);
    await context.close();
  }
});

test('every catalogue has each plural form its language needs, and every screen in every language shows no raw key', async () => {
  // The window's default size.
  const { page, context, problems } = await openPage(1180, 760);
  await page.waitForSelector('#app [data-part]');
  const forms = await page.evaluate((langs) => {
    const LOCALE = { ru: 'ru-RU', en: 'en-US', uk: 'uk-UA', be: 'be-BY', kk: 'kk-KZ', uz: 'uz-Latn-UZ', ky: 'ky-KG', tg: 'tg-TJ', tk: 'tk-TM', az: 'az-Latn-AZ', hy: 'hy-AM', ka: 'ka-GE', ro: 'ro-RO', zh: 'zh-CN' };
    const out = [];
    for (const l of langs) {
      const cat = window.QORV_I18N[l];
      if (!cat) { out.push(l + ': no catalogue'); continue; }
      const rules = new Intl.PluralRules(LOCALE[l]);
      const plurals = Object.entries(cat.plural).map(([k, v]) => ['plural.' + k, v]).concat([['locations.count', cat.locations.count], ['home.caption.compare', cat.home.caption.compare]]);
      for (const [key, f] of plurals) {
        for (const n of [0, 1, 2, 3, 4, 5, 11, 12, 21, 22, 25, 101, 111]) {
          const c = rules.select(n);
          if (typeof f[c] !== 'string') out.push(l + ' ' + key + ' lacks ' + c);
        }
      }
    }
    return [...new Set(out)];
  }, LANGS);
  assert.deepStrictEqual(forms, []);
  for (const lang of LANGS) {
    await hook('overlay', Object.assign(RICH(), { language: lang }));
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    for (const name of SCREENS) {
      await show(page, name);
      await page.waitForFunction(() => !document.querySelector('#app .loading') || document.querySelector('[data-screen="split"]'), null, { timeout: 10000 });
      assert.deepStrictEqual(await layoutProblems(page), [], name + ' ' + lang);
      if (name === 'account' || name === 'connection') await page.screenshot({ path: path.join(shots, name + '-' + lang + '.png') });
    }
  }
  assert.deepStrictEqual(problems, []);
  await context.close();
});

test('the home screen: banners in view, paused, connecting apart from connected, candidate states in words', async () => {
  const { page, context } = await openPage(420, 760);
  const inView = (sel) => page.evaluate((s) => { const r = document.querySelector(s).getBoundingClientRect(); return r.top >= 0 && r.bottom <= window.innerHeight; }, sel);
  await hook('overlay', signedIn({ language: 'en', firewall: 'block', loadError: 'no_network', tunnel: { status: 'disconnected' } }));
  await page.waitForSelector('.banner.danger');
  assert.ok(await inView('.banner.danger'), 'blocked banner in view');
  assert.ok(await inView('.banner.warn'), 'load error in view');
  await page.screenshot({ path: path.join(shots, 'home-blocked-phone.png') });

  const until = new Date(Date.now() + 15 * 60000);
  await hook('overlay', signedIn({ language: 'en', tunnel: { status: 'disconnected', pausedUntil: until.toISOString() } }));
  await page.waitForSelector('.status[data-paused="1"]');
  assert.match(await page.textContent('.status-title'), /^Paused until /);
  assert.notStrictEqual(await page.textContent('.status-detail'), 'Press the button to connect');
  assert.strictEqual(await page.locator('.status [data-action="cancel-pause"]').count(), 1);

  const look = () => page.evaluate(() => { const b = getComputedStyle(document.querySelector('.power')); return [b.backgroundColor, b.borderStyle, b.boxShadow !== 'none']; });
  const now = Date.now();
  await hook('overlay', signedIn({ language: 'en', tunnel: { status: 'connecting', stage: 'race', progress: { auto: true, stages: [{ stage: 'prepare', at: now - 3000 }, { stage: 'race', at: now - 2000 }],
    candidates: [{ id: 'a', name: 'A', code: 'de', check: 'failed', at: now - 1000 }, { id: 'b', name: 'B', code: 'nl', check: 'testing' }] } } }));
  await page.waitForSelector('.power.connecting');
  const connecting = await look();
  assert.deepStrictEqual(await page.locator('.cand .cand-state').allTextContents(), ['no answer', 'testing']);
  await page.screenshot({ path: path.join(shots, 'home-connecting-phone.png') });
  await hook('overlay', signedIn({ language: 'en', tunnel: { status: 'connected', since: new Date().toISOString() } }));
  await page.waitForSelector('.power.lit');
  const connected = await look();
  assert.notStrictEqual(connected[0], connecting[0], 'fill');
  assert.deepStrictEqual([connecting[1], connecting[2], connected[1], connected[2]], ['dashed', false, 'solid', true]);
  await context.close();
});

test('text keeps 4.5:1 and controls 3:1 against what they sit on, in both themes', async () => {
  const { page, context } = await openPage(420, 760);
  for (const theme of ['dark', 'light']) {
    await hook('overlay', Object.assign(RICH(), { language: 'en', theme, tunnel: { status: 'disconnected' }, firewall: '' }));
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    const failures = [];
    for (const name of ['home', 'more', 'settings', 'account']) {
      await show(page, name);
      failures.push(...await page.evaluate(() => {
        const parse = (c) => {
          let m = c.match(/rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?/);
          if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
          m = c.match(/color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)(?: \/ ([\d.]+))?/);
          if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : +m[4]];
          return [0, 0, 0, 0];
        };
        const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }).reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);
        const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
        const under = (el) => {
          let layers = [];
          for (let e = el; e; e = e.parentElement) {
            const c = parse(getComputedStyle(e).backgroundColor);
            if (c[3] > 0) { layers.push(c); if (c[3] >= 1) break; }
          }
          if (!layers.length || layers[layers.length - 1][3] < 1) layers.push(parse(getComputedStyle(document.body).backgroundColor));
          let base = layers.pop();
          while (layers.length) { const top = layers.pop(); base = base.map((v, i) => (i < 3 ? top[i] * top[3] + v * (1 - top[3]) : 1)); }
          return base;
        };
        const out = [];
        const texts = '.version, .hint, .power-label, .row-hint, .status-detail, .tab, .footnote, .row-title, .traffic-label, .dev-note, .link, .btn.primary';
        for (const el of document.querySelectorAll(texts)) {
          if (el.offsetParent === null || el.disabled || !el.textContent.trim()) continue;
          const r = ratio(parse(getComputedStyle(el).color), under(el));
          if (r < 4.5) out.push(el.className + ' text ' + r.toFixed(2));
        }
        for (const el of document.querySelectorAll('.power:not(:disabled)')) {
          const r = ratio(parse(getComputedStyle(el).color), under(el));
          if (r < 3) out.push('power glyph ' + r.toFixed(2));
        }
        for (const el of document.querySelectorAll('.switch:not(.on)')) {
          const r = ratio(parse(getComputedStyle(el).backgroundColor), under(el.parentElement));
          if (r < 3) out.push('switch track ' + r.toFixed(2));
        }
        for (const el of document.querySelectorAll('.field')) {
          const r = ratio(parse(getComputedStyle(el).borderTopColor), under(el.parentElement));
          if (r < 3) out.push('field border ' + r.toFixed(2));
        }
        return out.map((f) => document.querySelector('.screen').getAttribute('data-screen') + ': ' + f);
      }));
    }
    assert.deepStrictEqual([...new Set(failures)], [], theme);
  }
  await context.close();
});

test('the page\'s token is never sent to another port of this machine', async () => {
  const http = require('node:http');
  const seen = [];
  const other = http.createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    res.writeHead(200, { 'Content-Type': 'text/html', 'Access-Control-Allow-Origin': '*' });
    res.end('<!doctype html><title>other</title><img src="/pixel.png">');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  const otherBase = 'http://127.0.0.1:' + other.address().port;
  try {
    await hook('overlay', signedIn({ tunnel: { status: 'disconnected' } }));
    const { page, context } = await openPage(420, 760);
    await page.waitForSelector('.power');
    // The token left the address bar at once and lives in this tab only.
    assert.strictEqual(await page.evaluate(() => location.hash), '');
    assert.strictEqual(await page.evaluate(() => sessionStorage.getItem('qorv-token')), token);
    // A request from the page (its policy refuses other origins outright),
    // a navigation and a sub-resource of the other port.
    const fetched = await page.evaluate((u) => fetch(u + '/from-page', { credentials: 'include' }).then(() => 'sent', () => 'refused'), otherBase);
    assert.strictEqual(fetched, 'refused');
    await page.goto(otherBase + '/navigated');
    await page.waitForLoadState('load');
    await page.goto(baseUrl + '/');
    await page.waitForSelector('.power');
    assert.ok(seen.some((r) => r.url === '/navigated') && seen.some((r) => r.url === '/pixel.png'), 'the other server saw the requests: ' + JSON.stringify(seen.map((r) => r.url)));
    for (const r of seen) assert.ok(!JSON.stringify(r).includes(token), 'token sent to another port: ' + JSON.stringify(r));
    // The page still works after coming back: the tab's storage kept it.
    const v = await page.evaluate(() => App.call('state'));
    assert.strictEqual(v.signedIn, true);
    await context.close();
  } finally {
    other.close();
  }
});

test('form rules: what enables a submit, how a plan\'s period reads, how a typed program is named', async () => {
  await hook('overlay', { language: 'en' });
  const { page, calls, context } = await openPage(420, 760);
  await page.waitForSelector('.welcome');
  await page.click('[data-action="go"][data-value="signin"]');
  await page.evaluate(() => { App.ui.login.step = 'code'; App.ui.login.email = 'a@b.c'; App.render(); });
  const submit = page.locator('form.signin button.primary');
  for (const [typed, enabled] of [['1 2 3 4 5', false], ['12345', false], ['123-456', true], ['123456789', true]]) {
    await page.fill('#login-code', typed);
    assert.strictEqual(!(await submit.isDisabled()), enabled, typed);
  }
  const periods = await page.evaluate(() => [{ duration_days: 90 }, { duration_days: 365 }, { duration_days: 45 }, { duration_minutes: 43200 }, { duration_days: 30 }, { duration_days: 60 }].map((p) => App.planPeriod(p)));
  assert.deepStrictEqual(periods, ['3 months', '1 year', '45 days', '1 month', '1 month', '2 months']);

  await hook('overlay', signedIn({ language: 'en', connection: { splitEnabled: false, splitMode: 'only', splitApps: [] } }));
  await page.waitForSelector('.power');
  await page.evaluate(() => { App.setTab('more'); App.go('split'); });
  await page.waitForSelector('#split-manual');
  const before = calls.length;
  for (const typed of ['browser', '"Tool.EXE"', 'C:\\Tools\\app', 'BROWSER.exe']) {
    await page.fill('#split-manual', typed);
    await page.click('[data-screen="split"] form button');
  }
  const sent = calls.slice(before).filter((c) => c.method === 'setSplit').map((c) => c.payload.apps);
  assert.deepStrictEqual(sent[sent.length - 1], ['browser.exe', 'Tool.EXE', 'C:\\Tools\\app']);
  await context.close();
});
