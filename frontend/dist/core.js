// The page core: the last View, the screen state, shared helpers and the
// renderer. All application state lives in the Service; the page keeps only
// what belongs to the screen.
(function () {
  'use strict';

  const ACCENTS = ['#bfa0f6', '#f6b0a0', '#a0f6d8', '#a0bcf6', '#f6a0d8', '#f6dca0', '#c8f2a0'];
  const LIGHT_ACCENTS = ['#714ca7', '#984938', '#03755b', '#4361a2', '#963c7b', '#7c5f01', '#487106'];
  const LOCALES = {
    ru: 'ru-RU', en: 'en-US', uk: 'uk-UA', be: 'be-BY', kk: 'kk-KZ', uz: 'uz-Latn-UZ', ky: 'ky-KG',
    tg: 'tg-TJ', tk: 'tk-TM', az: 'az-Latn-AZ', hy: 'hy-AM', ka: 'ka-GE', ro: 'ro-RO', zh: 'zh-CN',
  };
  // The codes of the images under flags/ (kept in step by scripts/assets).
  const FLAGS = new Set(('ad ae af ag ai al am ao aq ar arab as asean at au aw ax az ba bb bd be bf bg bh bi bj bl bm bn ' +
    'bo bq br bs bt bv bw by bz ca cc cd cefta cf cg ch ci ck cl cm cn co cp cr cu cv cw cx cy cz de dg dj dk dm do dz ' +
    'eac ec ee eg eh er es-ct es-ga es-pv es et eu fi fj fk fm fo fr ga gb-eng gb-nir gb-sct gb-wls gb gd ge gf gg gh gi ' +
    'gl gm gn gp gq gr gs gt gu gw gy hk hm hn hr ht hu ic id ie il im in io iq ir is it je jm jo jp ke kg kh ki km kn kp ' +
    'kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mf mg mh mk ml mm mn mo mp mq mr ms mt mu mv mw mx my mz na ' +
    'nc ne nf ng ni nl no np nr nu nz om pa pc pe pf pg ph pk pl pm pn pr ps pt pw py qa re ro rs ru rw sa sb sc sd se sg ' +
    'sh-ac sh-hl sh-ta sh si sj sk sl sm sn so sr ss st sv sx sy sz tc td tf tg th tj tk tl tm tn to tr tt tv tw tz ua ug ' +
    'um un us uy uz va vc ve vg vi vn vu wf ws xk xx ye yt za zm zw').split(' '));

  // Where the Service is reached. Inside the native window the host injects
  // window.qorv {Call(method, argsText) → promise of the envelope text,
  // On(event, fn) → unsubscribe}; in a browser (qorvsctl serve-ui) the same calls go over
  // HTTP to our own origin. Everything else in the page is the same.
  const webViewTransport = {
    async call(method, payloadText) {
      for (let i = 0; i < 200 && !(window.qorv && window.qorv.Call); i++) {
        await new Promise((r) => setTimeout(r, 25));
      }
      return window.qorv.Call(method, payloadText);
    },
    subscribe(onView) {
      const hook = () => {
        if (window.qorv && window.qorv.On) window.qorv.On('state', onView);
        else setTimeout(hook, 50);
      };
      hook();
    },
  };
  // serve-ui hands the page its credential in the address's fragment (never
  // sent over the wire); the page keeps it in this tab's session storage and
  // sends it as a header, so no other site or port on this machine ever
  // receives it the way a cookie would be.
  const TOKEN_KEY = 'qorv-token';
  function pageToken() {
    const m = /^#token=([0-9a-f]+)$/.exec(location.hash || '');
    if (m) {
      try { sessionStorage.setItem(TOKEN_KEY, m[1]); } catch (_) { /* storage off: keep it in memory only */ }
      pageToken.memo = m[1];
      history.replaceState(null, '', location.pathname + location.search);
    }
    if (!pageToken.memo) { try { pageToken.memo = sessionStorage.getItem(TOKEN_KEY) || ''; } catch (_) { pageToken.memo = ''; } }
    return pageToken.memo;
  }
  const httpTransport = {
    async call(method, payloadText) {
      const res = await fetch('/api/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Qorv-Token': pageToken() },
        body: '{"method":' + JSON.stringify(method) + ',"payload":' + payloadText + '}',
        credentials: 'omit',
      });
      if (!res.ok) throw new Error('http ' + res.status);
      return res.text();
    },
    // The event stream is read through fetch (EventSource cannot send a
    // header). A dropped stream is opened again with a growing pause.
    subscribe(onView) {
      let pause = 500;
      const open = async () => {
        try {
          const res = await fetch('/api/events', { headers: { 'X-Qorv-Token': pageToken() }, credentials: 'omit' });
          if (!res.ok || !res.body) throw new Error('http ' + res.status);
          pause = 500;
          const reader = res.body.getReader();
          const decoder = new TextDecoder();
          let buf = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            buf += decoder.decode(value, { stream: true });
            let end;
            while ((end = buf.indexOf('\n\n')) >= 0) {
              const block = buf.slice(0, end);
              buf = buf.slice(end + 2);
              let event = 'message', data = '';
              for (const line of block.split('\n')) {
                if (line.startsWith('event:')) event = line.slice(6).trim();
                else if (line.startsWith('data:')) data += line.slice(5).replace(/^ /, '');
              }
              if (event === 'state' && data) {
                try { onView(JSON.parse(data)); } catch (_) { /* a broken event is skipped */ }
              }
            }
          }
        } catch (_) { /* opened again below */ }
        setTimeout(open, pause);
        pause = Math.min(pause * 2, 10000);
      };
      open();
    },
  };
  // The native windows serve the pages from their own origins: WebKitGTK from
  // the qorv: scheme, WebView2 from https://app.qorv.invalid (answered inside
  // the program). Anywhere else the page is in a browser, talking to serve-ui.
  const inWebView = location.protocol === 'qorv:' || location.hostname === 'app.qorv.invalid';
  if (!inWebView) pageToken();

  const App = {
    state: null,
    screens: {},
    actions: {},
    ui: { tab: 'home', stack: [], modal: null, toast: '' },
    ticks: [],
    inWebView,
    ACCENTS,
    FLAGS,
    layout: null,
    parts: {},
    pageKey: '',
  };
  App.transport = App.inWebView ? webViewTransport : httpTransport;
  window.App = App;

  // ---- talking to the Service ----
  App.call = async function (method, payload) {
    let env;
    try {
      const text = await App.transport.call(method, payload === undefined || payload === null ? 'null' : JSON.stringify(payload));
      env = JSON.parse(text);
      if (!env || typeof env !== 'object') throw new Error('bad envelope');
    } catch (_) {
      env = { error: { error: 'unknown' } };
    }
    if (env.error) {
      const err = new Error(env.error.error || 'unknown');
      err.code = env.error.error || 'unknown';
      err.reason = env.error.reason || '';
      throw err;
    }
    const result = env.result;
    if (result && typeof result === 'object' && !Array.isArray(result) && 'signedIn' in result) App.accept(result);
    return result;
  };

  App.run = async function (method, payload, options) {
    try {
      const r = await App.call(method, payload);
      App.render();
      return r;
    } catch (err) {
      if (!(options && options.quiet)) {
        App.toast(App.errorText(err));
        App.render();
      }
      throw err;
    }
  };

  App.accept = function (view) {
    if (!view || typeof view !== 'object' || Array.isArray(view) || !('signedIn' in view)) return false;
    const old = App.state;
    if (old && Number(view.revision) < Number(old.revision)) return false;
    App.state = view;
    if (old && old.signedIn && !view.signedIn) {
      App.ui.tab = 'home'; App.ui.stack = []; App.closeModal(undefined, true);
    } else if (old && !old.signedIn && view.signedIn) {
      App.ui.tab = 'home'; App.ui.stack = [];
    }
    return true;
  };

  // ---- texts and formats ----
  const catalogues = () => window.QORV_I18N || {};
  App.lang = function () {
    const l = App.state && App.state.language;
    return l && catalogues()[l] ? l : 'ru';
  };
  App.locale = function () { const l = App.lang(); return LOCALES[l] || l; };
  function lookup(cat, key) {
    let node = cat;
    for (const part of key.split('.')) {
      if (!node || typeof node !== 'object' || !(part in node)) return undefined;
      node = node[part];
    }
    return node;
  }
  App.t = function (key, vars) {
    let v = lookup(catalogues()[App.lang()], key);
    if (v === undefined) v = lookup(catalogues().en, key);
    if (v === undefined) return key;
    if (typeof v !== 'string') return v;
    if (vars) for (const [name, value] of Object.entries(vars)) v = v.split('{' + name + '}').join(String(value));
    return v;
  };
  App.errorText = function (codeOrError) {
    const code = codeOrError && typeof codeOrError === 'object' ? codeOrError.code : codeOrError;
    const v = lookup(catalogues()[App.lang()], 'errors.' + code) ?? lookup(catalogues().en, 'errors.' + code);
    return typeof v === 'string' ? v : App.t('errors.unknown');
  };
  App.plural = function (n, forms) {
    if (typeof forms === 'string') forms = App.t(forms);
    if (!forms || typeof forms !== 'object') return String(n);
    let cat = 'other';
    try { cat = new Intl.PluralRules(App.locale()).select(n); } catch (_) { /* keep other */ }
    const text = forms[cat] ?? forms.other ?? forms.many ?? '';
    return text.replace('{n}', App.formatNumber(n));
  };
  App.formatNumber = function (n, digits) {
    try {
      return new Intl.NumberFormat(App.locale(), { maximumFractionDigits: digits || 0 }).format(n);
    } catch (_) { return String(n); }
  };
  App.formatBytes = function (bytes) {
    let v = Number(bytes);
    if (!(v > 0)) v = 0;
    const units = App.t('units.bytes');
    const list = Array.isArray(units) ? units : ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = 0;
    while (v >= 1024 && i < list.length - 1) { v /= 1024; i++; }
    const digits = v >= 10 || i === 0 ? 0 : 1;
    return App.formatNumber(digits ? Math.round(v * 10) / 10 : Math.round(v), digits) + ' ' + list[i];
  };
  App.formatRate = (bps) => App.t('units.perSecond', { value: App.formatBytes(bps) });
  App.formatPrice = function (minor, currency) {
    const cur = currency || 'RUB';
    const digits = minor % 100 === 0 ? 0 : 2;
    try {
      return new Intl.NumberFormat(App.locale(), { style: 'currency', currency: cur, minimumFractionDigits: digits, maximumFractionDigits: digits }).format(minor / 100);
    } catch (_) { return (minor / 100).toFixed(digits) + ' ' + cur; }
  };
  App.formatDate = function (text, withTime) {
    const d = text ? new Date(text) : null;
    if (!d || isNaN(d.getTime())) return '';
    const opts = { day: 'numeric', month: 'long', year: 'numeric' };
    if (withTime) Object.assign(opts, { hour: '2-digit', minute: '2-digit' });
    try { return new Intl.DateTimeFormat(App.locale(), opts).format(d); } catch (_) { return d.toISOString(); }
  };
  App.formatAgo = function (text) {
    const d = new Date(text);
    if (isNaN(d.getTime())) return '';
    const s = (Date.now() - d.getTime()) / 1000;
    let rtf;
    try { rtf = new Intl.RelativeTimeFormat(App.locale(), { numeric: 'auto' }); } catch (_) { return App.formatDate(text); }
    if (s < 60) return rtf.format(0, 'second');
    if (s < 3600) return rtf.format(-Math.floor(s / 60), 'minute');
    if (s < 86400) return rtf.format(-Math.floor(s / 3600), 'hour');
    if (s < 30 * 86400) return rtf.format(-Math.floor(s / 86400), 'day');
    return App.formatDate(text);
  };
  App.elapsed = function (since) {
    const start = new Date(since).getTime();
    let s = isNaN(start) ? 0 : Math.max(0, Math.floor((Date.now() - start) / 1000));
    const two = (n) => String(n).padStart(2, '0');
    return two(Math.floor(s / 3600)) + ':' + two(Math.floor((s % 3600) / 60)) + ':' + two(s % 60);
  };
  App.esc = (v) => String(v ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
  App.flagCode = function (code, emoji) {
    const c = String(code || '').toLowerCase();
    if (c.length === 2 && FLAGS.has(c)) return c;
    const cps = Array.from(String(emoji || '')).map((ch) => ch.codePointAt(0));
    if (cps.length === 2 && cps.every((p) => p >= 0x1f1e6 && p <= 0x1f1ff)) {
      const fromEmoji = cps.map((p) => String.fromCharCode(97 + p - 0x1f1e6)).join('');
      if (FLAGS.has(fromEmoji)) return fromEmoji;
    }
    return '';
  };
  App.flag = function (code, emoji, cls) {
    const f = App.flagCode(code, emoji);
    if (f) return '<img class="flag ' + App.esc(cls || '') + '" src="flags/' + f + '.webp" alt="" data-flag="' + f + '">';
    return '<span class="flag emoji ' + App.esc(cls || '') + '">' + App.esc(emoji || '') + '</span>';
  };
  App.sym = (name, cls) => '<span class="sym ' + (cls || '') + '" aria-hidden="true">' + name + '</span>';
  App.icons = {
    bolt: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M13 2 4 14h7l-1 8 9-12h-7z" fill="currentColor"/></svg>',
  };

  // ---- navigation and dialogs ----
  App.current = function () {
    const top = App.ui.stack[App.ui.stack.length - 1];
    return top || { screen: App.ui.tab, params: {} };
  };
  App.go = function (screen, params) {
    App.ui.stack.push({ screen, params: params || {} });
    const s = App.screens[screen];
    if (s && s.enter) s.enter(params || {});
    App.render();
  };
  App.back = function () {
    if (App.ui.modal) return App.closeModal(false);
    App.ui.stack.pop();
    App.render();
  };
  App.setTab = function (tab) {
    App.ui.tab = tab;
    App.ui.stack = [];
    const s = App.screens[tab];
    if (s && s.enter) s.enter({});
    App.render();
  };
  App.showModal = function (renderFn) {
    App.closeModal(undefined, true);
    return new Promise((resolve) => {
      App.ui.modal = { render: renderFn, resolve };
      App.render();
    });
  };
  App.closeModal = function (value, silent) {
    const m = App.ui.modal;
    if (!m) return;
    App.ui.modal = null;
    m.resolve(value);
    if (!silent) App.render();
  };
  App.confirm = function (title, body, okText, cancelText, danger) {
    return App.showModal(() =>
      '<div class="dialog" role="dialog" aria-modal="true"><h2>' + App.esc(title) + '</h2>' +
      (body ? '<p>' + App.esc(body) + '</p>' : '') +
      '<div class="dialog-actions"><button class="btn ghost" data-action="modal-cancel">' + App.esc(cancelText || App.t('common.cancel')) + '</button>' +
      '<button class="btn ' + (danger ? 'danger' : 'primary') + '" data-action="modal-ok" autofocus>' + App.esc(okText || App.t('common.ok')) + '</button></div></div>'
    ).then((v) => v === true);
  };
  let toastTimer = null;
  App.toast = function (text) {
    App.ui.toast = text;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { App.ui.toast = ''; App.render(); }, 4500);
    App.render();
  };
  App.copy = async function (text) {
    try {
      if (App.inWebView && window.qorv && window.qorv.ClipboardSetText) await window.qorv.ClipboardSetText(text);
      else await navigator.clipboard.writeText(text);
      App.toast(App.t('common.copied'));
    } catch (_) { App.toast(App.t('errors.unknown')); }
  };

  // ---- shared pieces ----
  App.topbar = (title, extra) =>
    '<header class="topbar"><button class="icon-btn" data-action="back" aria-label="' + App.esc(App.t('common.back')) + '">' + App.sym('arrow_back') + '</button>' +
    '<h1>' + App.esc(title) + '</h1>' + (extra || '') + '</header>';
  App.row = (icon, title, hint, action, value, external, danger, disabled) =>
    '<button class="row' + (danger ? ' danger' : '') + '" data-action="' + App.esc(action) + '" data-value="' + App.esc(value ?? '') + '"' + (disabled ? ' disabled' : '') + '>' +
    (icon ? App.sym(icon, 'row-icon') : '') + '<span class="row-text"><span class="row-title">' + App.esc(title) + '</span>' +
    (hint ? '<span class="row-hint">' + App.esc(hint) + '</span>' : '') + '</span>' + App.sym(external ? 'open_in_new' : 'chevron_right', 'row-end') + '</button>';
  App.toggle = (title, hint, on, action, disabled) =>
    '<button class="row toggle" role="switch" aria-checked="' + (on ? 'true' : 'false') + '" data-action="' + App.esc(action) + '" data-value="' + (on ? '0' : '1') + '"' + (disabled ? ' disabled' : '') + '>' +
    '<span class="row-text"><span class="row-title">' + App.esc(title) + '</span>' + (hint ? '<span class="row-hint">' + App.esc(hint) + '</span>' : '') + '</span>' +
    '<span class="switch' + (on ? ' on' : '') + '"></span></button>';
  // The language switch of the welcome screen and the app settings: every
  // catalogue in the order the page loaded them, each by its own name.
  App.languageSelect = function (id) {
    const cats = catalogues();
    return '<select id="' + App.esc(id || 'language') + '" class="field" data-change="set-language" aria-label="' + App.esc(App.t('settings.language')) + '">' +
      Object.keys(cats).map((code) => '<option value="' + App.esc(code) + '"' + (code === App.lang() ? ' selected' : '') + ' lang="' + App.esc(code) + '">' +
        App.esc(cats[code].languageName || code) + '</option>').join('') + '</select>';
  };
  App.loading = (text) => '<div class="loading"><span class="spinner"></span>' + App.esc(text || App.t('common.loading')) + '</div>';
  App.devNote = () => (App.state && App.state.devMode ? '<p class="dev-note">' + App.esc(App.t('common.devMode')) + '</p>' : '');
  App.tabbar = function (wide) {
    const tabs = wide ? ['locations', 'account', 'more'] : ['home', 'locations', 'account', 'more'];
    const icons = { home: 'power_settings_new', locations: 'public', account: 'person', more: 'more_horiz' };
    return '<nav class="tabbar" aria-label="' + App.esc(App.t('tabs.label')) + '">' + tabs.map((t) =>
      '<button class="tab' + (App.ui.tab === t ? ' active' : '') + '" data-action="tab" data-value="' + t + '"' + (App.ui.tab === t ? ' aria-current="page"' : '') + '>' +
      App.sym(icons[t]) + '<span>' + App.esc(App.t('tabs.' + t)) + '</span></button>').join('') + '</nav>';
  };

  // ---- theme ----
  const lightQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: light)') : null;
  App.themeMode = function () {
    const t = App.state && App.state.theme;
    if (t === 'light' || (t === 'system' && lightQuery && lightQuery.matches)) return 'light';
    return 'dark';
  };
  function mixBlack(hex, keep) {
    const n = parseInt(hex.slice(1), 16);
    const ch = (s) => Math.round(((n >> s) & 255) * keep).toString(16).padStart(2, '0');
    return '#' + ch(16) + ch(8) + ch(0);
  }
  // The colour an accent choice shows as in the current theme (the light
  // theme uses darker partners of the same hues).
  App.accentShown = function (i) { return (App.themeMode() === 'light' ? LIGHT_ACCENTS : ACCENTS)[i]; };
  App.applyTheme = function () {
    const root = document.documentElement;
    const mode = App.themeMode();
    let i = ACCENTS.indexOf(App.state.accent);
    if (i < 0) i = 0;
    const accent = mode === 'light' ? LIGHT_ACCENTS[i] : ACCENTS[i];
    root.setAttribute('data-theme', mode);
    root.setAttribute('data-amoled', App.state.amoled ? '1' : '0');
    root.style.setProperty('--accent', accent);
    root.style.setProperty('--accent-strong', mode === 'dark' && i === 0 ? '#7b52f7' : mixBlack(accent, 0.38));
  };

  // ---- rendering ----
  App.isWide = () => window.innerWidth >= 600 && window.innerHeight >= 480;
  function screenOf(name, fallback) { return App.screens[name] ? name : fallback; }

  App.render = function () {
    if (!App.state) return;
    const root = document.getElementById('app');
    document.documentElement.lang = App.lang();
    App.applyTheme();
    const signedIn = !!App.state.signedIn;
    const top = App.ui.stack[App.ui.stack.length - 1];
    let layout, parts = {}, pageKey;
    const call = (name, params) => {
      const s = App.screens[name];
      return s ? s.render(params || {}) : '';
    };
    if (!signedIn) {
      layout = 'phone';
      const name = top ? screenOf(top.screen, 'welcome') : 'welcome';
      parts.main = '<div class="screen" data-screen="' + name + '">' + call(name, top && top.params) + '</div>';
      pageKey = 'out|' + App.ui.stack.length + '|' + name;
    } else if (App.isWide()) {
      layout = 'console';
      const tabScreen = App.ui.tab === 'home' ? 'locations' : screenOf(App.ui.tab, 'locations');
      const name = top ? screenOf(top.screen, 'locations') : tabScreen;
      parts.dock = App.screens.home && App.screens.home.dock ? App.screens.home.dock() : '';
      const head = top ? '' : '<div class="panel-head"><button class="chip" data-action="open-speed"' + (App.state.tunnel && App.state.tunnel.status === 'connected' ? '' : ' disabled') + '>' + App.sym('speed') + App.esc(App.t('home.speedTest')) + '</button></div>';
      parts.panel = head + '<div class="screen" data-screen="' + name + '">' + call(name, top && top.params) + '</div>' + App.tabbar(true);
      pageKey = 'console|' + App.ui.stack.length + '|' + name + '|' + App.ui.tab;
    } else {
      layout = 'phone';
      const name = top ? screenOf(top.screen, 'home') : screenOf(App.ui.tab, 'home');
      parts.main = '<div class="screen" data-screen="' + name + '">' + call(name, top && top.params) + '</div>' + App.tabbar(false);
      pageKey = 'phone|' + App.ui.stack.length + '|' + name + '|' + App.ui.tab;
    }
    parts.overlay = (App.ui.modal ? '<div class="scrim" data-action="modal-cancel"></div>' + App.ui.modal.render() : '') +
      (App.ui.toast ? '<div class="toast" role="status">' + App.esc(App.ui.toast) + '</div>' : '');

    if (layout !== App.layout) {
      root.innerHTML = layout === 'console'
        ? '<div class="console"><aside class="dock" data-part="dock"></aside><section class="panel" data-part="panel"></section></div><div data-part="overlay"></div>'
        : '<div class="phone" data-part="main"></div><div data-part="overlay"></div>';
      root.setAttribute('data-layout', layout);
      App.layout = layout;
      App.parts = {};
    }
    const samePage = pageKey === App.pageKey;
    for (const [name, html] of Object.entries(parts)) {
      if (App.parts[name] === html) continue;
      const el = root.querySelector('[data-part="' + name + '"]');
      if (!el) continue;
      const focused = document.activeElement && el.contains(document.activeElement) ? document.activeElement : null;
      const focusId = focused && focused.id;
      const sel = focused && 'selectionStart' in focused ? [focused.selectionStart, focused.selectionEnd] : null;
      const scroller = el.querySelector('.screen');
      const scroll = samePage && scroller ? scroller.scrollTop : 0;
      el.innerHTML = html;
      App.parts[name] = html;
      const nextScroller = el.querySelector('.screen');
      if (nextScroller) {
        nextScroller.scrollTop = scroll;
        if (!samePage && name !== 'dock' && name !== 'overlay') nextScroller.classList.add('enter');
      }
      if (focusId) {
        const again = document.getElementById(focusId);
        if (again) {
          again.focus();
          if (sel && 'setSelectionRange' in again) { try { again.setSelectionRange(sel[0], sel[1]); } catch (_) { /* not a text field */ } }
        }
      }
    }
    App.pageKey = pageKey;
    if (!root.contains(document.activeElement) || document.activeElement === document.body) {
      const auto = root.querySelector('[autofocus]');
      if (auto) auto.focus();
    }
    markFirstView();
  };

  // ---- built-in actions ----
  Object.assign(App.actions, {
    tab: (v) => App.setTab(v),
    back: () => App.back(),
    go: (v) => App.go(v),
    open: (v) => { App.call('openURL', { url: v }).catch(() => {}); },
    copy: (v) => App.copy(v),
    'set-language': (v) => App.run('setLanguage', { language: v }).catch(() => {}),
    'modal-ok': () => App.closeModal(true),
    'modal-cancel': () => App.closeModal(false),
  });

  function setPath(path, value) {
    const keys = path.split('.');
    let node = App.ui;
    for (const k of keys.slice(0, -1)) { if (!node[k] || typeof node[k] !== 'object') node[k] = {}; node = node[k]; }
    node[keys[keys.length - 1]] = value;
  }

  function bindEvents() {
    const root = document.getElementById('app');
    root.addEventListener('click', (e) => {
      const el = e.target.closest('[data-action]');
      if (!el || !root.contains(el) || el.disabled || el.getAttribute('aria-disabled') === 'true') return;
      const fn = App.actions[el.getAttribute('data-action')];
      if (fn) { e.preventDefault(); fn(el.getAttribute('data-value') || '', el); }
    });
    root.addEventListener('submit', (e) => {
      e.preventDefault();
      const fn = App.actions[e.target.getAttribute('data-submit')];
      if (fn) fn('', e.target);
    });
    root.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && e.target.form && e.target.tagName === 'INPUT') {
        e.preventDefault();
        e.target.form.requestSubmit();
      } else if (e.key === 'Escape') {
        if (App.ui.modal) App.closeModal(false);
        else if (App.ui.stack.length) App.back();
      }
    });
    root.addEventListener('change', (e) => {
      const name = e.target.getAttribute && e.target.getAttribute('data-change');
      if (name && App.actions[name]) App.actions[name](e.target.value, e.target);
    });
    root.addEventListener('input', (e) => {
      const path = e.target.getAttribute && e.target.getAttribute('data-bind');
      if (!path) return;
      setPath(path, e.target.type === 'checkbox' ? e.target.checked : e.target.value);
      if (App.onBind) App.onBind(path, e.target);
      App.render();
    });
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && !root.contains(e.target)) {
        if (App.ui.modal) App.closeModal(false);
        else if (App.ui.stack.length) App.back();
      }
    });
    document.addEventListener('contextmenu', (e) => {
      if (!e.target.closest('input, textarea')) e.preventDefault();
    });
  }

  App.start = function () {
    bindEvents();
    setInterval(() => { for (const f of App.ticks) { try { f(); } catch (_) { /* one tick must not stop the others */ } } }, 1000);
    let wasWide = App.isWide();
    window.addEventListener('resize', () => {
      const wide = App.isWide();
      if (wide !== wasWide) { wasWide = wide; App.render(); }
    });
    if (lightQuery && lightQuery.addEventListener) lightQuery.addEventListener('change', () => App.render());
    App.transport.subscribe((view) => { if (App.accept(view)) App.render(); });
    App.call('state').then(() => App.render(), () => App.render());
  };

  // Tells the native host once that the first View is on screen (after the
  // frame that shows it); the host reports it only in its diagnostic mode.
  let firstViewMarked = false;
  function markFirstView() {
    if (firstViewMarked || !App.state || !App.inWebView || !(window.qorv && window.qorv.Mark)) return;
    firstViewMarked = true;
    requestAnimationFrame(() => setTimeout(() => window.qorv.Mark('first-view'), 0));
  }
})();
