// The English and Russian page catalogues against what the screens need: the
// keys the screen descriptions name (listed here by hand, not read from the
// catalogues), the family sizes, the plural forms of each language, the
// placeholders, and every key the screen scripts look up literally.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const dist = path.join(__dirname, '..', 'dist');

function load(code) {
  const sandbox = { window: {} };
  vm.runInNewContext(fs.readFileSync(path.join(dist, 'i18n', code + '.js'), 'utf8'), sandbox);
  return sandbox.window.QORV_I18N[code];
}
const CATS = { en: load('en'), ru: load('ru') };

const { isPlural, leaves, placeholders } = require('./catalogue_tree');

const LEAVES = { en: leaves(CATS.en), ru: leaves(CATS.ru) };

const ERROR_CODES = ['kill_switch_failed', 'file_failed', 'not_connected', 'speed_test_failed', 'speed_test_interrupted',
  'auto_reselect', 'auto_no_supported_profiles', 'autostart_failed', 'no_network', 'server_unreachable', 'server_failure',
  'invalid_credentials', 'invalid_code', 'invalid_email', 'invalid_referral_code', 'session_expired', 'subscription_expired',
  'config_revoked', 'device_limit_reached', 'too_many_attempts', 'not_configured', 'email_taken', 'already_linked',
  'renewal_unavailable', 'subscription_not_found', 'no_subscription', 'no_location', 'incompatible_config',
  'core_start_failed', 'core_stopped', 'node_unreachable', 'telegram_link_invalid', 'telegram_flow_missing',
  'telegram_code_expired', 'tv_code_expired', 'bad_request', 'unknown'];

const each = (prefix, names) => names.map((n) => prefix + n);
// The keys the screens of the home, locations, account, plans, connection,
// support, more and stories pages name.
const NAMED = [
  'languageName',
  ...each('common.', ['ok', 'cancel', 'back', 'save', 'add', 'remove', 'close', 'retry', 'refresh', 'loading', 'copied', 'on', 'off', 'support', 'privacy', 'devMode']),
  ...each('tabs.', ['label', 'home', 'locations', 'account', 'more']),
  ...each('units.', ['bytes', 'perSecond', 'ms', 'mbps']),
  ...each('plural.', ['days', 'entries', 'minutes', 'daysLeft', 'months', 'devices', 'domains', 'apps']),
  ...each('errors.', ERROR_CODES),
  // home and locations
  ...each('home.', ['noSubscription', 'noSubscriptionHint', 'buy', 'disconnected', 'tapToConnect', 'connecting', 'disconnecting',
    'connected', 'failed', 'connect', 'disconnect', 'stage.waitingNetwork', 'stage.reconnecting', 'pauseTitle', 'pauseBody',
    'pausedUntil', 'resumeNow', 'blocked', 'unblock', 'autoHint']),
  ...each('home.caption.', ['list', 'config', 'checkOne', 'compare', 'noAnswer', 'slow', 'rejected', 'start', 'verify']),
  ...each('home.check.', ['waiting', 'testing', 'verifying', 'passed', 'failed', 'stopped']),
  ...each('disclosure.', ['title', 'body', 'system', 'logs', 'traffic', 'continue']),
  ...each('order.', ['readyGuest', 'ready', 'failed', 'waiting', 'openAgain']),
  ...each('locations.', ['auto', 'autoHint', 'noReply', 'noSubscription', 'unsupported', 'sortPing', 'sortServer', 'available',
    'count', 'measuring', 'connectedHint', 'nothingFound', 'footnote']),
  // welcome, sign-in, account, orders, devices, link, TV, plans
  ...each('welcome.', ['title', 'body', 'signIn', 'buy', 'hint']),
  ...each('signin.', ['title', 'telegramWaiting', 'telegramStep1', 'telegramStep2', 'telegramStep3', 'telegramAuto', 'telegramPaste',
    'submit', 'codeSentTo', 'code', 'resendIn', 'resend', 'otherEmail', 'email', 'password', 'withCode', 'hint', 'getCode', 'or',
    'telegram', 'withPassword', 'telegramReopen']),
  ...each('account.', ['title', 'viaTelegram', 'viaEmail', 'renew']),
  ...each('subscription.', ['active', 'endsToday', 'titleOrdinal', 'yours', 'untilShort', 'until', 'use', 'trafficTitle', 'left',
    'trafficUnlimited', 'yourDevices', 'devices', 'devicesAccount', 'renewal', 'renewalOff', 'renewalWallet', 'renewalBank',
    'renewalOn', 'shortfall', 'others', 'cancelTitle', 'cancelBody', 'cancelConfirm', 'keep']),
  ...each('orders.', ['title', 'rowHint', 'intro', 'loading', 'emptyTitle', 'emptyHint', 'paidOn', 'createdOn', 'pendingNote',
    'kind.other', 'titleWithPlan', 'copyField', 'detailsHint', 'copyAll']),
  ...each('orders.status.', ['paid', 'failed', 'pending', 'refunded']),
  ...each('orders.field.', ['status', 'amount', 'created', 'paid', 'until', 'reason', 'paymentSystem', 'providerStatus', 'id', 'providerId']),
  ...each('devices.', ['title', 'loading', 'empty', 'emptyHint', 'connected', 'current', 'lastSeen', 'revoke', 'revokeTitle',
    'revokeCurrent', 'revokeOther', 'revokeAll', 'revokeAllTitle', 'revokeAllBody']),
  ...each('link.', ['row', 'rowHint', 'intro', 'email', 'send', 'sentTitle', 'sentBody', 'done']),
  ...each('tv.', ['row', 'rowHint', 'intro', 'code', 'next', 'confirm', 'approve', 'noSubscription', 'doneTitle', 'doneBody']),
  ...each('plans.', ['hint', 'hintGuest', 'payment', 'email', 'emailHint', 'secure', 'year', 'month', 'haveReferral', 'referral',
    'referralHint', 'payWith', 'pay']),
  // connection, support, more, settings, stories
  ...each('connection.', ['pending', 'reconnect', 'saved']),
  ...each('geodata.', ['inactive', 'downloading', 'installed', 'failed', 'missing', 'update', 'download']),
  ...each('routing.', ['server', 'custom', 'all', 'needsBase', 'badDomain', 'allHint', 'serverHint', 'customHint']),
  ...each('split.', ['all', 'excludeCount', 'onlyCount', 'chooseFirst', 'count']),
  ...each('dns.', ['system', 'profile', 'addressError']),
  ...each('advanced.', ['on', 'off', 'lengthError', 'intervalError']),
  ...each('logs.', ['summaryOff', 'summary', 'levelApplies', 'offNotice', 'shownLast', 'nothingFound', 'empty', 'saved', 'cleared']),
  ...each('logs.level.', ['off', 'error', 'warning', 'info', 'debug']),
  ...each('logs.levelHint.', ['off', 'error', 'warning', 'info', 'debug']),
  ...each('logs.levelShort.', ['error', 'warning', 'info', 'debug']),
  ...each('logs.source.', ['all', 'core', 'network', 'coreShort', 'networkShort']),
  ...each('speed.', ['description', 'running', 'interrupted', 'failed', 'ready', 'excellent', 'good', 'fair', 'hintIdle',
    'hintFast', 'hintMedium', 'hintSlow', 'needConnection', 'stop', 'again', 'start']),
  ...each('update.', ['title', 'body', 'requiredTitle', 'requiredBody']),
  ...each('more.', ['version']),
  ...each('theme.', ['accentN']),
  'stories.counter',
  ...each('stories.topic.', ['routes', 'reliability', 'protection', 'tray']),
  ...['autoPick', 'autoManual', 'rules', 'split', 'boot', 'restore', 'kill', 'mask', 'tray'].flatMap((s) => ['stories.' + s + 'Title', 'stories.' + s + 'Body']),
];

// Keys per family in the English catalogue (a plural object or a list counts once).
// signin has one of its own for the button that opens Telegram again (it read
// "Open the payment page" when it borrowed the order banner's text).
const FAMILY_SIZES = {
  common: 19, tabs: 5, units: 4, plural: 8, errors: 37, welcome: 7, signin: 23, disclosure: 6, home: 50, locations: 19,
  account: 4, subscription: 30, order: 5, orders: 34, plans: 15, devices: 14, link: 9, tv: 11, more: 13, settings: 14,
  theme: 8, connection: 17, geodata: 11, routing: 13, split: 19, dns: 10, advanced: 14, logs: 43, report: 5, speed: 24,
  consent: 11, update: 6, stories: 30,
};

const PLACEHOLDER_NAMES = new Set(['n', 'date', 's', 'total', 'email', 'v', 'used', 'limit', 'amount', 'value', 'level', 'days',
  'path', 'location', 'time', 'balance', 'missing', 'kind', 'plan', 'field', 'when', 'model', 'size', 'domain']);

test('every key the screens name is in both catalogues, with the placeholders the screens fill', () => {
  for (const lang of ['en', 'ru']) {
    const missing = NAMED.filter((k) => !LEAVES[lang].has(k));
    assert.deepStrictEqual(missing, [], lang + ' lacks keys');
  }
  const expected = {
    'units.perSecond': ['value'], 'geodata.installed': ['date', 'size'], 'routing.badDomain': ['domain'], 'logs.saved': ['path'],
    'more.version': ['v'], 'update.body': ['v'], 'theme.accentN': ['n'], 'stories.counter': ['n', 'total'],
    'signin.codeSentTo': ['email'], 'order.readyGuest': ['email'], 'home.pausedUntil': ['time'],
    'subscription.titleOrdinal': ['n', 'total'], 'subscription.devices': ['limit', 'n'], 'subscription.shortfall': ['balance', 'missing'],
    'subscription.renewalWallet': ['amount', 'date'], 'subscription.renewalBank': ['amount', 'date'], 'orders.titleWithPlan': ['kind', 'plan'],
    'logs.summary': ['days', 'level'], 'speed.description': ['location'], 'tv.confirm': ['model'], 'devices.lastSeen': ['when'],
    'locations.count': ['n'], 'home.caption.compare': ['n'], 'plural.minutes': ['n'],
  };
  for (const lang of ['en', 'ru']) {
    for (const [key, names] of Object.entries(expected)) {
      assert.deepStrictEqual(placeholders(LEAVES[lang].get(key)), names, lang + ' ' + key);
    }
  }
});

test('the errors family holds exactly the user error codes', () => {
  for (const lang of ['en', 'ru']) {
    assert.deepStrictEqual(Object.keys(CATS[lang].errors).sort(), [...ERROR_CODES].sort(), lang);
  }
});

test('the English families have their sizes, and the texts the screens quote', () => {
  const sizes = {};
  for (const key of LEAVES.en.keys()) {
    const family = key.split('.')[0];
    if (key !== family) sizes[family] = (sizes[family] || 0) + 1;
  }
  assert.deepStrictEqual(sizes, FAMILY_SIZES);
  assert.strictEqual(CATS.en.units.perSecond, '{value}/s');
  assert.deepStrictEqual(Array.from(CATS.en.units.bytes), ['B', 'KB', 'MB', 'GB', 'TB']);
  assert.strictEqual(CATS.en.languageName, 'English');
  assert.strictEqual(CATS.ru.languageName, 'Русский');
  assert.strictEqual(CATS.ru.units.bytes.length, 5);
});

test('Russian has every English key, the same placeholders, its own plural forms and its own words', () => {
  const en = [...LEAVES.en.keys()].sort();
  const ru = [...LEAVES.ru.keys()].sort();
  assert.deepStrictEqual(ru, en);

  const plurals = { en: [], ru: [] };
  for (const lang of ['en', 'ru']) {
    for (const [k, v] of LEAVES[lang]) if (isPlural(v)) plurals[lang].push(k);
  }
  const expectedPlurals = [...each('plural.', ['days', 'entries', 'minutes', 'daysLeft', 'months', 'devices', 'domains', 'apps']),
    'locations.count', 'home.caption.compare'].sort();
  assert.deepStrictEqual(plurals.en.sort(), expectedPlurals);
  assert.deepStrictEqual(plurals.ru.sort(), expectedPlurals);
  for (const key of expectedPlurals) {
    assert.deepStrictEqual(Object.keys(LEAVES.en.get(key)).sort(), ['one', 'other'], 'en ' + key);
    assert.deepStrictEqual(Object.keys(LEAVES.ru.get(key)).sort(), ['few', 'many', 'one', 'other'], 'ru ' + key);
    // Russian nouns change between 1, 2 and 5: the forms must differ.
    const f = LEAVES.ru.get(key);
    assert.ok(f.one !== f.few && f.few !== f.many && f.one !== f.many, 'ru ' + key + ' forms: ' + JSON.stringify(f));
    for (const form of Object.values(f)) assert.match(form, /\{n\}/, 'ru ' + key);
  }

  const same = [];
  for (const [key, enText] of LEAVES.en) {
    const ruText = LEAVES.ru.get(key);
    assert.deepStrictEqual(placeholders(ruText), placeholders(enText), 'placeholders of ' + key);
    for (const name of placeholders(enText)) assert.ok(PLACEHOLDER_NAMES.has(name), key + ' uses {' + name + '}');
    if (typeof enText === 'string' && enText === ruText) same.push(key);
  }
  // Only texts that read the same in both languages may be equal.
  assert.deepStrictEqual(same.sort(), ['dns.title', 'orders.titleWithPlan']);
  for (const [key, text] of LEAVES.ru) {
    if (typeof text === 'string' && /[a-z]{3,}/i.test(text.replace(/\{\w+\}|Qorv|VPN|Telegram|Windows|AMOLED|DNS|HD|IP|browser\.exe|Program Files|App|app\.exe/g, ''))) {
      assert.fail('Latin words left in the Russian text of ' + key + ': ' + text);
    }
  }
});

test('every key the page scripts look up literally exists in both catalogues', () => {
  const files = [path.join(dist, 'core.js'), ...fs.readdirSync(path.join(dist, 'screens')).map((f) => path.join(dist, 'screens', f))];
  const used = new Set();
  for (const f of files) {
    // t('a.b') with a whole key; t('a.' + x) builds the key and is covered by the named lists.
    for (const m of fs.readFileSync(f, 'utf8').matchAll(/\bt\('([A-Za-z]+(?:\.[A-Za-z]+)+)'[,)]/g)) used.add(m[1]);
  }
  assert.ok(used.size > 40, 'the scan found the screens\' keys');
  for (const lang of ['en', 'ru']) {
    const missing = [...used].filter((k) => !LEAVES[lang].has(k));
    assert.deepStrictEqual(missing, [], lang);
  }
});
