// Runs the WebView2 page shim against a stand-in for window.chrome.webview
// and a host that answers like ours: replies by id, out of order, refusals,
// events, and messages that are not replies at all.
'use strict';
const fs = require('fs');
const vm = require('vm');
const assert = require('assert');

const shim = fs.readFileSync(process.argv[2], 'utf8');
const posted = [];
let listener = null;
const window = {
  chrome: { webview: {
    postMessage(m) { posted.push(JSON.parse(JSON.stringify(m))); },
    addEventListener(type, fn) { assert.strictEqual(type, 'message'); listener = fn; },
  } },
};
const context = vm.createContext({ window, Map, Promise, Error, Object, JSON, String, console });
vm.runInContext(shim, context);
vm.runInContext(shim, context);  // a second run (a re-injected script) changes nothing
const qorv = window.qorv;
const deliver = (data) => listener({ data });

(async () => {
  assert.ok(qorv && listener, 'window.qorv and the message listener exist');
  assert.ok(Object.isFrozen(qorv), 'the page cannot replace the bound call');

  const a = qorv.Call('state', null);
  const b = qorv.Call('pause', '{"minutes":5}');
  const c = qorv.ClipboardSetText('x');
  const d = qorv.Call('connect', 'null');
  assert.deepStrictEqual(posted[0], { method: 'state', args: 'null', id: posted[0].id });
  assert.deepStrictEqual(posted[1], { method: 'pause', args: '{"minutes":5}', id: posted[1].id });
  assert.deepStrictEqual(posted[2], { clipboard: 'x', id: posted[2].id });
  assert.strictEqual(new Set(posted.map((m) => m.id)).size, 4, 'every request has its own id');

  const seen = [];
  const off = qorv.On('state', (v) => seen.push(v.revision));
  const offFailing = qorv.On('state', () => { throw new Error('a failing handler does not stop the others'); });
  const origError = console.error;
  console.error = () => {};

  // Answers out of order, an event in between, and noise.
  deliver({ id: posted[1].id, result: '{"result":{"pausedUntil":"x"}}' });
  deliver({ event: 'state', value: { revision: 7 } });
  deliver({ id: 99999, result: 'nobody asked' });
  deliver('not an object');
  deliver(null);
  deliver({ id: posted[0].id, result: '{"result":{"revision":1}}' });
  deliver({ id: posted[3].id, refused: 'refused' });
  deliver({ id: posted[2].id, result: true });
  console.error = origError;

  assert.strictEqual(await a, '{"result":{"revision":1}}');
  assert.strictEqual(await b, '{"result":{"pausedUntil":"x"}}');
  assert.strictEqual(await c, true);
  await assert.rejects(d, /refused/);
  assert.deepStrictEqual(seen, [7]);

  // A reply is used once: a repeated id settles nothing again.
  const e = qorv.Call('state', 'null');
  const eid = posted[4].id;
  deliver({ id: eid, result: 'first' });
  deliver({ id: eid, result: 'second' });
  assert.strictEqual(await e, 'first');

  off();
  offFailing();
  deliver({ event: 'state', value: { revision: 8 } });
  assert.deepStrictEqual(seen, [7], 'an unsubscribed handler hears nothing');

  // A transport that throws rejects the call instead of leaving it hanging.
  window.chrome.webview.postMessage = () => { throw new Error('gone'); };
  await assert.rejects(qorv.Call('state', 'null'), /gone/);
  console.log('webview2 shim: ok');
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
