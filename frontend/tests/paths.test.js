// A user's paths through the real pages, the real serve-ui and the real
// Service, with the service double (tools/service_double) as the account
// service on loopback: signing in by code and by password, every section,
// buying with an order followed to paid, a guest order, signing out.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const host = process.env.QORV_SERVE_UI;
const source = process.env.QORV_SOURCE_DIR || path.join(__dirname, '..', '..');
const shots = path.join(process.env.QORV_BUILD_DIR || path.join(__dirname, '..', '..', 'build'), 'page-screenshots');

let double, ready, server, browser, baseUrl, token, work;

function waitFor(check, what, limitMs) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      const v = check();
      if (v) return resolve(v);
      if (Date.now() - started > limitMs) return reject(new Error(what + ' did not happen in ' + limitMs + ' ms'));
      setTimeout(tick, 50);
    };
    tick();
  });
}

// The double's test control (its own CA, its control token).
function control(method, p, body) {
  return new Promise((resolve, reject) => {
    const headers = { 'X-Test-Control': ready.control_token };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const req = https.request({ host: '127.0.0.1', port: ready.port, path: '/__test/' + p, method, ca: fs.readFileSync(ready.ca_file), headers }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(body)) : reject(new Error(p + ': ' + res.statusCode + ' ' + body))));
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error('control timed out')));
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

before(async () => {
  if (!host) throw new Error('QORV_SERVE_UI is not set');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qorv-paths-'));
  fs.mkdirSync(shots, { recursive: true });
  const dd = path.join(work, 'double');
  fs.mkdirSync(dd);
  double = spawn('python3', [path.join(source, 'tools', 'service_double', 'service_double.py'), '--dir', dd, '--account', 'ann@example.com:secret-pw',
    '--order-pay-delay', '1', '--node', 'id=nl-1,name=Amsterdam,code=NL,protocol=socks,host=127.0.0.1,port=1080'], { stdio: ['ignore', 'ignore', 'inherit'] });
  ready = await waitFor(() => { try { return JSON.parse(fs.readFileSync(path.join(dd, 'ready.json'), 'utf8')); } catch (_) { return null; } }, 'the double\'s ready.json', 15000);
  const data = path.join(work, 'data');
  fs.mkdirSync(data);
  server = spawn(host, [data, '--api-base', 'https://127.0.0.1:' + ready.port + '/v1/mobile/', '--api-direct', 'https://127.0.0.2:' + ready.direct_port + '/v1/mobile/',
    '--ca-file', ready.ca_file, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  server.stdout.on('data', (d) => { out += d; });
  const m = await waitFor(() => out.match(/^(http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]+)$/m), 'serve-ui\'s address', 10000);
  baseUrl = m[1]; token = m[2];
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'], timeout: 30000 });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGTERM');
  if (double) double.kill('SIGKILL');
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function openPage(width, height) {
  const context = await browser.newContext({ viewport: { width, height }, reducedMotion: 'reduce' });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('pageerror', (e) => problems.push('exception: ' + e.message));
  page.on('requestfailed', (r) => { if (!r.url().endsWith('/api/events')) problems.push('failed: ' + r.url()); });
  page.on('response', (r) => { if (r.status() >= 400) problems.push('status ' + r.status() + ': ' + r.url()); });
  await page.goto(baseUrl + '/#token=' + token);
  await page.waitForSelector('#app [data-part]');
  return { page, context, problems };
}
const shot = (page, name) => page.screenshot({ path: path.join(shots, 'path-' + name + '.png') });
const text = (page, sel) => page.locator(sel).first().innerText();

async function signOut(page) {
  await page.click('.tab[data-value="more"]');
  await page.click('.row[data-action="logout"]');
  await page.click('[data-action="modal-ok"]');
  await page.waitForSelector('.welcome');
}

test('a new user signs in by code and goes through every section, buys a plan and follows the order to paid', async () => {
  const { page, context, problems } = await openPage(420, 760);
  await page.waitForSelector('.welcome');
  await page.selectOption('#language', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  await page.click('[data-action="go"][data-value="signin"]');
  const getCode = page.locator('form.signin button.primary');
  assert.ok(await getCode.isDisabled(), 'no address yet');
  await page.fill('#login-email', 'ann@example.com');
  await getCode.click();
  await page.waitForSelector('form.signin[data-step="code"]');
  assert.strictEqual(await text(page, 'form.signin p'), 'We sent a code to ann@example.com');
  assert.match(await text(page, '.resend'), /^Send again in \d+ s$/);
  await shot(page, 'code');
  // A wrong code: the service's refusal in the user's language, nothing lost.
  await page.fill('#login-code', '000000');
  await page.click('form.signin button.primary');
  await page.waitForSelector('.form-error');
  assert.strictEqual(await text(page, '.form-error'), 'The code didn’t work. Check it or request a new one.');
  const mail = await control('GET', 'mail?email=ann%40example.com');
  await page.fill('#login-code', mail.code);
  await page.click('form.signin button.primary');
  // Signed in: the consent question comes first, then the home screen.
  await page.waitForSelector('.dialog.consent');
  await shot(page, 'consent');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.status[data-status="disconnected"]');
  await shot(page, 'home');

  await page.click('.tab[data-value="locations"]');
  await page.waitForSelector('[data-screen="locations"] .tile');
  if (await page.locator('.dialog.story').count()) await page.click('.dialog.story [data-action="modal-cancel"]');

  // Connection settings and each of their pages.
  await page.click('.tab[data-value="more"]');
  await page.click('.row[data-value="connection"]');
  await page.waitForSelector('[data-screen="connection"]');
  if (await page.locator('.dialog.story').count()) await page.click('.dialog.story [data-action="modal-cancel"]');
  await shot(page, 'connection');
  for (const sub of ['geodata', 'routing', 'split', 'dns', 'advanced']) {
    await page.click('.row[data-value="' + sub + '"]');
    await page.waitForSelector('[data-screen="' + sub + '"]');
    if (sub === 'advanced') {
      // The page's own checks, in the user's language, before anything is sent.
      if (!(await page.locator('#adv-length').count())) await page.click('[data-action="adv-fragment"]');
      await page.fill('#adv-length', '1.5');
      await page.click('[data-screen="advanced"] form button.primary');
      assert.strictEqual(await text(page, '.form-error'), 'Enter a whole number from 1 to 1500');
      await page.fill('#adv-length', '100');
      await page.fill('#adv-interval', '5000');
      await page.click('[data-screen="advanced"] form button.primary');
      assert.strictEqual(await text(page, '.form-error'), 'Enter a whole number from 0 to 1000');
    }
    if (sub === 'split') {
      await page.waitForFunction(() => !document.querySelector('[data-screen="split"] .loading'));
      // Turning splitting on with nothing chosen only explains why.
      if (!(await page.locator('[data-action="split-enable"][aria-checked="true"]').count())) {
        await page.click('[data-action="split-enable"]');
        assert.strictEqual(await text(page, '[role="status"]'), 'Choose at least one application first.');
      }
    }
    if (sub === 'routing') {
      await page.fill('#routing-text', 'example.com, bad domain');
      await page.click('[data-screen="routing"] form button.primary');
      await page.waitForSelector('.form-error, .saved');
    }
    await shot(page, sub);
    await page.click('.topbar [data-action="back"]');
    await page.waitForSelector('[data-screen="connection"]');
  }
  await page.click('.tab[data-value="more"]');
  await page.click('.row[data-value="logs"]');
  await page.waitForSelector('[data-screen="logs"] .list-head');
  await shot(page, 'logs');
  await page.click('.tab[data-value="more"]');
  await page.click('.row[data-value="speed"]');
  await page.waitForSelector('[data-screen="speed"]');
  assert.ok(await page.isDisabled('[data-action="speed-toggle"]'), 'no test without a tunnel');
  assert.strictEqual(await text(page, '[data-screen="speed"] .banner-text'), 'Connect the VPN to measure its speed.');

  // The account, its devices, and buying.
  await page.click('.tab[data-value="account"]');
  await page.waitForSelector('[data-screen="account"] .profile');
  assert.strictEqual(await text(page, '.profile .row-title'), 'ann@example.com');
  await page.waitForSelector('.membership');
  await shot(page, 'account');
  await page.click('.row[data-value="devices"]');
  await page.waitForSelector('[data-screen="devices"] .row.static');
  assert.match(await text(page, '[data-screen="devices"] .row.static .row-hint'), /^This device/);
  await shot(page, 'devices');
  await page.click('.topbar [data-action="back"]');
  await page.click('.row[data-value="orders"]');
  await page.waitForSelector('[data-screen="orders"] .card');
  await page.click('.topbar [data-action="back"]');
  await page.click('[data-screen="account"] .btn.primary[data-value="plans"]');
  await page.waitForSelector('.plan');
  assert.deepStrictEqual(await page.locator('.plan .hint').allInnerTexts(), ['1 month · 5 devices', '1 year · 5 devices', '0 days · 1 device']);
  await page.click('.plan[data-value="plan-month"]');
  await page.waitForSelector('.tile[data-action="method"]');
  const pay = page.locator('[data-screen="plans"] form button.primary');
  assert.ok(await pay.isDisabled(), 'no method chosen yet');
  await page.click('.tile[data-value="card"]');
  assert.match(await pay.innerText(), /^Pay (RUB|₽)\s?299/);
  await shot(page, 'plans');
  await pay.click();
  // Back home, where the order banner follows the payment to its end.
  await page.waitForSelector('[data-screen="home"] .banner');
  await page.waitForFunction(() => /Your subscription is ready/.test(document.querySelector('[data-screen="home"]').innerText), null, { timeout: 30000 });
  await shot(page, 'order-paid');
  await page.click('.tab[data-value="account"]');
  await page.click('.row[data-value="orders"]');
  await page.waitForSelector('[data-screen="orders"] .row');
  assert.ok((await page.locator('[data-screen="orders"] .pill.paid').count()) >= 1);
  await page.click('[data-screen="orders"] .row');
  await page.waitForSelector('[data-screen="order"] .fields');
  await shot(page, 'order');

  await signOut(page);
  assert.deepStrictEqual(problems, []);
  await context.close();
});

test('signing in with a password, and a guest who buys before having an account', async () => {
  const { page, context, problems } = await openPage(1280, 800);
  // Each test starts signed out, whatever the one before left.
  await page.evaluate(() => App.state && App.state.signedIn && App.call('logout'));
  await page.waitForSelector('.welcome');
  await page.click('[data-action="go"][data-value="signin"]');
  await page.click('[data-action="login-step"][data-value="password"]');
  await page.fill('#login-email', 'ann@example.com');
  await page.fill('#login-password', 'wrong');
  await page.click('form.signin button.primary');
  await page.waitForSelector('.form-error');
  assert.strictEqual(await text(page, '.form-error'), await page.evaluate(() => App.errorText('invalid_credentials')));
  await page.fill('#login-password', 'secret-pw');
  await page.click('form.signin button.primary');
  await page.waitForSelector('[data-layout="console"] .dock .power');
  await signOut(page);

  // The guest: plans from the welcome screen, an e-mail instead of an account.
  await page.click('[data-action="guest-buy"]');
  await page.waitForSelector('.plan');
  await page.click('.plan[data-value="plan-year"]');
  await page.waitForSelector('.tile[data-action="method"]');
  await page.click('.tile[data-value="sbp"]');
  const pay = page.locator('[data-screen="plans"] form button.primary');
  assert.ok(await pay.isDisabled(), 'a guest needs an address');
  await page.fill('#plans-email', 'guest@example.com');
  assert.ok(!(await pay.isDisabled()));
  await shot(page, 'guest-plans');
  await pay.click();
  await page.waitForSelector('.welcome .banner');
  await page.waitForFunction(() => /guest@example\.com/.test(document.querySelector('.welcome .banner').innerText), null, { timeout: 30000 });
  await shot(page, 'guest-order-paid');
  // Its sign-in link opens the sign-in page with the address filled in.
  await page.click('.welcome .banner [data-action="guest-signin"]');
  await page.waitForSelector('form.signin');
  assert.strictEqual(await page.inputValue('#login-email'), 'guest@example.com');
  assert.deepStrictEqual(problems, []);
  await context.close();
});

test('a Telegram user signs in through the bot, links an e-mail address, approves a TV and asks to delete the account', async () => {
  const { page, context, problems } = await openPage(420, 760);
  await page.evaluate(() => App.state && App.state.signedIn && App.call('logout'));
  await page.waitForSelector('.welcome');
  await page.selectOption('#language', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  await page.click('[data-action="go"][data-value="signin"]');
  await page.click('[data-action="telegram-start"]');
  // The program opened the bot's address and polls; the user confirms in
  // Telegram, which the double's control stands in for.
  await page.waitForSelector('form.signin .spinner');
  assert.strictEqual(await text(page, 'form.signin .loading'), 'Waiting for Telegram…');
  assert.strictEqual(await text(page, '[data-action="telegram-reopen"]'), 'Open Telegram again');
  await shot(page, 'telegram-waiting');
  const tx = (await control('GET', 'oidc')).pending.slice(-1)[0];
  assert.ok(tx, 'the program started a sign-in at the service');
  const name = 'tg' + Date.now().toString(36);
  await control('POST', 'oidc/approve', { transaction_id: tx, telegram: name, subscription: true });
  await page.waitForSelector('.dialog.consent, .status[data-status]', { timeout: 20000 });
  if (await page.locator('.dialog.consent').count()) await page.keyboard.press('Escape');
  await page.waitForSelector('.status[data-status="disconnected"]');

  // A Telegram-only account: the account page says so and offers the e-mail link.
  await page.click('.tab[data-value="account"]');
  await page.waitForSelector('[data-screen="account"] .profile');
  assert.strictEqual(await text(page, '.profile .row-title'), '@' + name);
  await page.click('.row[data-value="link"]');
  await page.waitForSelector('[data-screen="link"] #link-email');
  const send = page.locator('[data-screen="link"] form button.primary');
  await page.fill('#link-email', 'no-at-sign');
  assert.ok(await send.isDisabled(), 'not an address yet');
  await page.fill('#link-email', 'tg-user@example.com');
  await send.click();
  await page.waitForSelector('[data-screen="link"] .card.empty h3');
  assert.match(await text(page, '[data-screen="link"] .card.empty p'), /tg-user@example\.com/);
  await shot(page, 'link-sent');
  assert.strictEqual((await control('GET', 'account?telegram=' + name)).link_requested, 'tg-user@example.com');
  await page.click('[data-screen="link"] .card.empty [data-action="back"]');

  // A TV shows a code; the user types it with its hyphen and approves it.
  const tv = await control('POST', 'tv', { device_model: 'Living-room TV' });
  await page.click('.row[data-value="tv"]');
  await page.waitForSelector('#tv-code');
  const next = page.locator('[data-screen="tv"] form button.primary');
  await page.fill('#tv-code', tv.user_code.slice(0, 7));
  assert.ok(await next.isDisabled(), 'seven characters are not a code');
  await page.fill('#tv-code', tv.user_code.slice(0, 4) + '-' + tv.user_code.slice(4));
  await next.click();
  await page.waitForSelector('[data-screen="tv"] .lead');
  assert.match(await text(page, '[data-screen="tv"] .lead'), /Living-room TV/);
  await shot(page, 'tv-confirm');
  await page.click('[data-action="tv-approve"]');
  await page.waitForSelector('[data-screen="tv"] .card.empty h3');
  await shot(page, 'tv-approved');
  const pairing = (await control('GET', 'tv')).pairings.find((p) => p.user_code === tv.user_code);
  assert.ok(pairing && pairing.approved && pairing.approved.subscription_id, 'the service has the approval with a subscription');
  await page.click('[data-screen="tv"] .card.empty [data-action="back"]');

  // Deleting the account: a warning first, then the service's receipt.
  await page.click('.tab[data-value="more"]');
  await page.click('.row[data-action="delete-account"]');
  await page.waitForSelector('.dialog');
  await shot(page, 'delete-confirm');
  await page.click('[data-action="modal-ok"]');
  await page.waitForFunction(() => /within a few days/.test((document.querySelector('.dialog') || {}).innerText || ''));
  await shot(page, 'delete-received');
  assert.strictEqual((await control('GET', 'account?telegram=' + name)).deletion_requested, true);
  // The request signs this device out: the receipt stays over the welcome screen.
  assert.ok(await page.locator('.welcome').count(), 'signed out after the request');
  await page.click('.dialog [data-action="modal-ok"]');
  await page.waitForFunction(() => !document.querySelector('.dialog') && document.querySelector('.welcome'));
  assert.deepStrictEqual(problems, []);
  await context.close();
});
