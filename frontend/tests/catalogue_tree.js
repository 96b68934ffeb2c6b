// How the page catalogues are read by the tests: a catalogue is a tree whose
// leaves are texts, the list of byte units, or plural objects of forms.
'use strict';

const PLURAL_FORMS = new Set(['zero', 'one', 'two', 'few', 'many', 'other']);
const isPlural = (v) => v && typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length > 0 &&
  Object.keys(v).every((k) => PLURAL_FORMS.has(k)) && Object.values(v).every((x) => typeof x === 'string');

// Full key → leaf (a text, a list, or a plural object).
function leaves(cat) {
  const out = new Map();
  (function walk(obj, prefix) {
    for (const [k, v] of Object.entries(obj)) {
      const key = prefix ? prefix + '.' + k : k;
      if (typeof v === 'string' || Array.isArray(v) || isPlural(v)) out.set(key, v);
      else if (v && typeof v === 'object') walk(v, key);
      else out.set(key, v);
    }
  })(cat, '');
  return out;
}

const texts = (v) => (typeof v === 'string' ? [v] : Array.isArray(v) ? v : Object.values(v));
// The sorted names of the {placeholders} a leaf's texts hold.
const placeholders = (v) => [...new Set(texts(v).flatMap((t) => [...t.matchAll(/\{(\w+)\}/g)].map((m) => m[1])))].sort();

module.exports = { isPlural, leaves, texts, placeholders };
