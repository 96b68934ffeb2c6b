// Every page catalogue that index.html loads against the English one: the
// same keys, the same placeholders, the plural forms its language's rule can
// pick, its own script, and no key a screen looks up that English lacks.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { isPlural, leaves, texts, placeholders } = require('./catalogue_tree');

const dist = path.join(__dirname, '..', 'dist');

// The catalogues in the order the page loads them.
const CODES = [...fs.readFileSync(path.join(dist, 'index.html'), 'utf8').matchAll(/<script src="i18n\/([a-z]+)\.js"><\/script>/g)]
  .map((m) => m[1]);

// Loaded together into one table, as the page does, so a file that writes
// under another language's code or replaces the table shows up.
const TABLE = (() => {
  const sandbox = { window: {} };
  vm.createContext(sandbox);
  for (const code of CODES) {
    vm.runInContext(fs.readFileSync(path.join(dist, 'i18n', code + '.js'), 'utf8'), sandbox, { filename: code + '.js' });
  }
  return sandbox.window.QORV_I18N;
})();

const LOCALES = {
  ru: 'ru-RU', en: 'en-US', uk: 'uk-UA', be: 'be-BY', kk: 'kk-KZ', uz: 'uz-Latn-UZ', ky: 'ky-KG',
  tg: 'tg-TJ', tk: 'tk-TM', az: 'az-Latn-AZ', hy: 'hy-AM', ka: 'ka-GE', ro: 'ro-RO', zh: 'zh-CN',
};

// The forms each language's plural entries carry. Chinese has one rule form
// only, but keeps a "one" beside it except in the location count.
const FORMS = { ru: ['few', 'many', 'one', 'other'], be: ['few', 'many', 'one', 'other'], uk: ['few', 'many', 'one', 'other'], ro: ['few', 'one', 'other'] };
const formsOf = (code, key) => (code === 'zh' && key === 'locations.count' ? ['other'] : FORMS[code] || ['one', 'other']);

const EN = leaves(TABLE.en);
const OTHERS = CODES.filter((c) => c !== 'en');

test('index.html loads the fourteen catalogues, each under its own code with its own name', () => {
  assert.deepStrictEqual(CODES, ['ru', 'en', 'uk', 'be', 'kk', 'uz', 'ky', 'tg', 'tk', 'az', 'hy', 'ka', 'ro', 'zh']);
  assert.deepStrictEqual(Object.keys(TABLE), CODES);
  const names = CODES.map((c) => TABLE[c].languageName);
  for (const [i, name] of names.entries()) assert.ok(typeof name === 'string' && name.trim() !== '', CODES[i]);
  assert.strictEqual(new Set(names).size, names.length, 'language names repeat: ' + names.join(', '));
});

test('every catalogue has exactly the English keys and the same placeholders in each', () => {
  for (const code of OTHERS) {
    const own = leaves(TABLE[code]);
    assert.deepStrictEqual([...own.keys()].filter((k) => !EN.has(k)), [], code + ' has keys English lacks');
    assert.deepStrictEqual([...EN.keys()].filter((k) => !own.has(k)), [], code + ' lacks keys');
    for (const [key, enValue] of EN) {
      const value = own.get(key);
      assert.strictEqual(Array.isArray(value), Array.isArray(enValue), code + ' ' + key + ' list');
      assert.strictEqual(isPlural(value), isPlural(enValue), code + ' ' + key + ' plural');
      if (Array.isArray(enValue)) assert.strictEqual(value.length, enValue.length, code + ' ' + key + ' length');
      for (const t of texts(value)) assert.ok(typeof t === 'string' && t.trim() !== '', code + ' ' + key + ' is empty');
      assert.deepStrictEqual(placeholders(value), placeholders(enValue), code + ' ' + key + ' placeholders');
      // A line break the English text has is part of the layout (the welcome title's two lines).
      if (typeof enValue === 'string') assert.strictEqual(value.split('\n').length, enValue.split('\n').length, code + ' ' + key + ' lines');
    }
  }
});

test('plural entries carry the forms their language picks, and each form shows the number', () => {
  const pluralKeys = [...EN].filter(([, v]) => isPlural(v)).map(([k]) => k);
  assert.ok(pluralKeys.includes('plural.days') && pluralKeys.includes('locations.count'), pluralKeys.join(','));
  // Whole numbers the screens count with, and a fraction for the odd rule that
  // treats them apart.
  const samples = [...Array(230).keys(), 1001, 1011, 1021, 1.5];
  for (const code of CODES) {
    const own = leaves(TABLE[code]);
    const rules = new Intl.PluralRules(LOCALES[code]);
    for (const key of pluralKeys) {
      const forms = own.get(key);
      const want = code === 'en' ? ['one', 'other'] : formsOf(code, key);
      assert.deepStrictEqual(Object.keys(forms).sort(), want, code + ' ' + key);
      for (const [form, text] of Object.entries(forms)) {
        assert.strictEqual(text.split('{n}').length, 2, code + ' ' + key + '.' + form + ' needs one {n}: ' + text);
      }
      // The rule's pick must be there itself, not met by a fallback form.
      for (const n of samples) assert.ok(rules.select(n) in forms, code + ' ' + key + ' has no ' + rules.select(n) + ' form for ' + n);
    }
  }
  // Slavic nouns change between 1, 2 and 5, Romanian between 1, 2 and 20.
  for (const code of ['ru', 'uk', 'be']) {
    for (const key of pluralKeys) {
      const f = leaves(TABLE[code]).get(key);
      assert.ok(f.one !== f.few && f.few !== f.many, code + ' ' + key + ': ' + JSON.stringify(f));
    }
  }
  for (const key of pluralKeys) {
    const f = leaves(TABLE.ro).get(key);
    assert.ok(f.one !== f.few && f.few !== f.other, 'ro ' + key + ': ' + JSON.stringify(f));
    assert.match(f.other, /\{n\} de /, 'ro ' + key + ' other takes "de"');
  }
});

// Names and tokens that stay as they are in every script.
const KEEP = /\{\w+\}|Qorv|VPN|Telegram|Windows|AMOLED|DNS|IP|HD|4K|TV|OK|MB|browser\.exe|C:\\Program Files\\App\\app\.exe|Program Files|app\.exe|Mbps|KB|GB|TB|ERR|WRN|INF|DBG/g;
const SCRIPTS = {
  uk: /\p{Script=Cyrillic}/u, be: /\p{Script=Cyrillic}/u, kk: /\p{Script=Cyrillic}/u, ky: /\p{Script=Cyrillic}/u, tg: /\p{Script=Cyrillic}/u,
  hy: /\p{Script=Armenian}/u, ka: /\p{Script=Georgian}/u, zh: /\p{Script=Han}/u,
  uz: /[a-z]/i, tk: /[a-z]/i, az: /[a-z]/i, ro: /[a-z]/i,
};
const FOREIGN = {
  latin: /[A-Za-z]{2,}/, cyrillic: /\p{Script=Cyrillic}/u,
};

test('each catalogue is written in its own script with its own letters', () => {
  for (const [code, script] of Object.entries(SCRIPTS)) {
    const own = leaves(TABLE[code]);
    const latinScript = ['uz', 'tk', 'az', 'ro'].includes(code);
    for (const [key, value] of own) {
      for (const text of texts(value)) {
        const rest = text.replace(KEEP, '');
        if (latinScript) assert.doesNotMatch(rest, FOREIGN.cyrillic, code + ' ' + key + ': ' + text);
        else assert.doesNotMatch(rest, FOREIGN.latin, code + ' ' + key + ' keeps Latin words: ' + text);
        // Texts with a word of their own are in the language's script.
        if (/\p{L}{2,}/u.test(rest) && !latinScript) assert.match(rest, script, code + ' ' + key + ': ' + text);
      }
    }
  }
  const all = (code) => [...leaves(TABLE[code]).values()].flatMap(texts).join('\n');
  // Romanian ș and ț have a comma below; the cedilla forms are another letter.
  assert.doesNotMatch(all('ro'), /[şţŞŢ]/, 'ro uses cedilla letters');
  assert.match(all('ro'), /[ăâîșț]/);
  // Uzbek oʻ and gʻ take the turned comma, not an ASCII quote or a backtick.
  assert.doesNotMatch(all('uz'), /[oOgG]['`‘’]/, 'uz writes oʻ/gʻ with a quote');
  assert.match(all('uz'), /[oOgG]ʻ/);
  assert.match(all('az'), /ə/);
  assert.match(all('tk'), /[äňöüýşçž]/);
  assert.match(all('kk'), /[әғқңөұүһі]/);
  assert.match(all('ky'), /[ңөү]/);
  assert.match(all('tg'), /[ғӣқӯҳҷ]/);
  assert.match(all('be'), /ў/);
  assert.doesNotMatch(all('be'), /и/, 'be writes і, never и');
  assert.match(all('uk'), /[іїєґ]/);
  assert.doesNotMatch(all('uk'), /[ыэъё]/, 'uk uses Russian letters');
  // Simplified, not Traditional, characters.
  assert.doesNotMatch(all('zh'), /[這個們會連線設網開關閉時間裝與無選單訂閱]/, 'zh uses Traditional characters');
});

// Words that are spelt the same in English and in the language itself.
const SAME_AS_ENGLISH = {
  uz: ['home.server', 'logs.source.core', 'speed.ping'],
  tk: ['speed.ping'],
  az: ['home.server', 'orders.field.status', 'speed.ping'],
  ro: ['home.server', 'locations.auto', 'speed.ping'],
};

test('no catalogue leaves English texts untranslated', () => {
  const same = {};
  for (const code of OTHERS) {
    const own = leaves(TABLE[code]);
    for (const [key, enValue] of EN) {
      if (typeof enValue === 'string' && own.get(key) === enValue && /[A-Za-z]{3,}/.test(enValue.replace(KEEP, ''))) {
        (same[code] = same[code] || []).push(key);
      }
    }
  }
  assert.deepStrictEqual(same, SAME_AS_ENGLISH);
});

test('every key a page script names exists in English, whole or as the start of a built key', () => {
  const families = new Set(Object.keys(TABLE.en));
  const files = [path.join(dist, 'core.js'), ...fs.readdirSync(path.join(dist, 'screens')).map((f) => path.join(dist, 'screens', f))];
  const keys = [...EN.keys()];
  const texts = files.map((f) => fs.readFileSync(f, 'utf8'));
  // Bound fields (data-bind="logs.query") name paths into the screen state, not keys.
  const bound = new Set(texts.flatMap((t) => [...t.matchAll(/data-bind="([\w.]+)"/g)].map((m) => m[1])));
  const unknown = [];
  let seen = 0;
  for (const [i, file] of files.entries()) {
    for (const m of texts[i].matchAll(/(['"`])([a-z][A-Za-z]*(?:\.[A-Za-z_]+)*\.?)\1/g)) {
      const name = m[2];
      if (bound.has(name)) continue;
      if (!name.includes('.') || !families.has(name.split('.')[0])) continue;
      seen++;
      const known = name.endsWith('.') ? keys.some((k) => k.startsWith(name)) : EN.has(name);
      if (!known) unknown.push(path.basename(file) + ': ' + name);
    }
  }
  assert.ok(seen > 60, 'the scan found the screens\' keys (' + seen + ')');
  assert.deepStrictEqual(unknown, []);
});
