// The page's window.qorv on WebView2: web messages carry no reply, so every
// request gets an id and the host's reply of the same id settles its
// promise; events arrive as {"event": name, "value": value} messages.
(function () {
  'use strict';
  if (window.qorv || !window.chrome || !window.chrome.webview) return;
  var webview = window.chrome.webview;
  var handlers = Object.create(null);
  var pending = new Map();
  var nextId = 1;
  function request(message) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      message.id = id;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        webview.postMessage(message);
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    });
  }
  function receive(m) {
    if (!m || typeof m !== 'object') return;
    if (typeof m.event === 'string') {
      (handlers[m.event] || []).slice().forEach(function (fn) {
        try { fn(m.value); } catch (e) { console.error(e); }
      });
      return;
    }
    var p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (Object.prototype.hasOwnProperty.call(m, 'refused')) p.reject(new Error(String(m.refused)));
    else p.resolve(m.result);
  }
  webview.addEventListener('message', function (e) { receive(e.data); });
  Object.defineProperty(window, 'qorv', { value: Object.freeze({
    Call: function (method, args) { return request({ method: String(method), args: args == null ? 'null' : String(args) }); },
    On: function (name, fn) {
      (handlers[name] = handlers[name] || []).push(fn);
      return function () { handlers[name] = (handlers[name] || []).filter(function (f) { return f !== fn; }); };
    },
    ClipboardSetText: function (text) { return request({ clipboard: String(text) }); },
    Mark: function (name) { return request({ mark: String(name) }); }
  }) });
})();
