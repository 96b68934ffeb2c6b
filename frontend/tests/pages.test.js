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
      const m = out.match(/^(http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]+)$/m);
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
const signedIn = (extra) => Object.assign({ signedIn: true, email: 'user@example.com', subscriptions: SUBS, subscriptionId: 's1', locations: LOCS, locationId: 'de' }, extra);

async function openPage(width, height) {
  const context = await browser.newContext({ viewport: { width, height }, reducedMotion: 'reduce' });
  const page = await context.newPage();
  const calls = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/call')) calls.push(JSON.parse(r.postData())); });
  await page.goto(baseUrl + '/?token=' + token);
  return { page, calls, context };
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
    { view: { theme: 'light', amoled: true, accent: '#a0f6d8' }, want: { theme: 'light', amoled: '1', accent: '#03755b', strong: '#012c23', bg: 'rgb(246, 245, 249)' } },
    { view: { theme: 'dark', amoled: false, accent: '#123456' }, want: { theme: 'dark', amoled: '0', accent: '#bfa0f6', strong: '#7b52f7', bg: 'rgb(12, 13, 16)' } },
  ];
  for (const row of table) {
    await hook('overlay', signedIn(Object.assign({ language: 'en', tunnel: { status: 'disconnected' } }, row.view)));
    await page.waitForFunction((w) => document.documentElement.dataset.theme === w.theme && document.documentElement.dataset.amoled === w.amoled &&
      document.documentElement.style.getPropertyValue('--accent') === w.accent, row.want, { timeout: 5000 });
    assert.deepStrictEqual(await root(), row.want, JSON.stringify(row.view));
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
