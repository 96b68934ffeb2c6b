// The page's window.qorv on WebKitGTK: requests go to the "qorv" script
// message handler, whose reply settles the promise; events come from the
// host as window.__qorvReceive({"event": name, "value": value}).
(function () {
  'use strict';
  if (window.qorv || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.qorv) return;
  var handler = window.webkit.messageHandlers.qorv;
  var handlers = Object.create(null);
  function request(message) { return handler.postMessage(JSON.stringify(message)); }
  Object.defineProperty(window, '__qorvReceive', { value: function (m) {
    if (!m || typeof m.event !== 'string') return;
    (handlers[m.event] || []).slice().forEach(function (fn) {
      try { fn(m.value); } catch (e) { console.error(e); }
    });
  } });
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
