// The connection log with the support report, the speed test, the
// diagnostics consent dialog and the update banner.
(function () {
  'use strict';
  const A = window.App;
  const esc = A.esc, t = A.t;
  const LEVELS = ['off', 'error', 'warning', 'info', 'debug'];
  const SEVERITY = { Error: 'error', Warning: 'warning', Info: 'info', Debug: 'debug' };
  A.ui.logs = { source: '', important: false, query: '', data: null, loading: false };
  let logSeq = 0, logTicks = 0, queryTimer = null;

  function loadLogs() {
    const ui = A.ui.logs, seq = ++logSeq;
    ui.loading = true;
    A.call('logs', { source: ui.source, important: ui.important, query: ui.query.trim() })
      .then((d) => (d && Array.isArray(d.lines) ? d : { lines: [], total: 0 }), () => ({ lines: [], total: 0 }))
      .then((d) => { if (seq !== logSeq) return; ui.data = d; ui.loading = false; A.render(); });
  }
  const filter = () => { const ui = A.ui.logs; return { source: ui.source, important: ui.important, query: ui.query.trim() }; };
  const two = (n) => String(n).padStart(2, '0');
  function clock(text) {
    const d = new Date(text);
    if (isNaN(d) || d.getFullYear() < 1971) return '--:--:--';
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  A.screens.logs = {
    enter() { A.ui.logs = { source: '', important: false, query: '', data: null, loading: false }; loadLogs(); },
    render() {
      const s = A.state, ui = A.ui.logs, links = s.links || {};
      const level = s.logLevel || 'off';
      let out = A.topbar(t('logs.title'));
      out += '<div class="card list">' + A.row('tune', t('logs.levelTitle'), t('logs.level.' + level), 'logs-level-menu') +
        A.row('history', t('logs.retentionTitle'), A.plural(s.logRetentionDays || 3, 'plural.days'), 'logs-retention-menu') + '</div>';
      out += '<p class="hint">' + A.sym('lock', 'inline-sym') + esc(t('logs.privacyNote')) + '</p>';
      if (!s.logLevel) out += '<div class="banner warn">' + A.sym('info') + '<span class="banner-text">' + esc(t('logs.offNotice')) + '</span></div>';
      out += '<div class="card report"><h2>' + esc(t('report.title')) + '</h2><p class="hint">' + esc(t('report.body')) + '</p><div class="actions">' +
        '<button class="btn ghost" data-action="report-copy">' + A.sym('content_copy') + esc(t('report.copy')) + '</button>' +
        '<button class="btn ghost" data-action="report-save">' + A.sym('save') + esc(t('report.save')) + '</button>' +
        '<button class="link" data-action="open" data-value="' + esc(links.support || '') + '">' + esc(t('report.chat')) + '</button></div></div>';
      const d = ui.data, total = d ? Number(d.total) || 0 : 0;
      out += '<div class="list-head"><h2>' + esc(t('logs.entriesTitle')) + ' <span class="count">' + esc(A.plural(total, 'plural.entries')) + '</span></h2></div>';
      out += '<div class="chips" role="radiogroup">' + [['', 'all'], ['core', 'core'], ['network', 'network']].map(([v, k]) =>
        '<button class="chip' + (ui.source === v ? ' on' : '') + '" role="radio" aria-checked="' + (ui.source === v) + '" data-action="logs-source" data-value="' + v + '">' + esc(t('logs.source.' + k)) + '</button>').join('') + '</div>';
      out += '<input id="logs-query" class="field" type="search" data-bind="logs.query" value="' + esc(ui.query) + '" placeholder="' + esc(t('logs.search')) + '" aria-label="' + esc(t('logs.search')) + '">';
      out += A.toggle(t('logs.important'), '', ui.important, 'logs-important');
      if (!d) out += A.loading(t('logs.loading'));
      else if (!d.lines.length) out += '<p class="hint empty-line">' + esc(t(ui.query.trim() || ui.important || ui.source ? 'logs.nothingFound' : 'logs.empty')) + '</p>';
      else {
        out += '<ol class="log">' + d.lines.map((l) => {
          const sev = SEVERITY[l.level] || 'info';
          const src = l.source === 'core' ? t('logs.source.coreShort') : l.source === 'network' ? t('logs.source.networkShort') : String(l.source || '');
          return '<li class="log-line ' + sev + '"><time>' + esc(clock(l.time)) + '</time><b class="lvl">' + esc(t('logs.levelShort.' + sev)) + '</b><span class="src">' + esc(src) + '</span><span class="msg">' + esc(l.text) + '</span></li>';
        }).join('') + '</ol>';
        if (total > d.lines.length) out += '<p class="hint">' + esc(t('logs.shownLast', { n: d.lines.length, total })) + '</p>';
      }
      out += '<div class="actions"><button class="btn ghost" data-action="logs-export"' + (total ? '' : ' disabled') + '>' + A.sym('download') + esc(t('logs.export')) + '</button>' +
        '<button class="btn ghost danger-text" data-action="logs-clear"' + (total ? '' : ' disabled') + '>' + A.sym('delete') + esc(t('logs.clear')) + '</button></div>';
      return out;
    },
  };
  // Typing re-reads the log after a short quiet spell.
  const prevBind = A.onBind;
  A.onBind = function (path, el) {
    if (path === 'logs.query') { clearTimeout(queryTimer); queryTimer = setTimeout(loadLogs, 250); }
    if (prevBind) prevBind(path, el);
  };
  A.ticks.push(() => {
    const top = A.current();
    if (top.screen !== 'logs' || !A.state || !A.state.signedIn) { logTicks = 0; return; }
    if (++logTicks % 3 === 0 && !A.ui.logs.loading) loadLogs();
  });

  function picker(title, note, items) {
    return A.showModal(() => '<div class="dialog" role="dialog" aria-modal="true"><h2>' + esc(title) + '</h2><div class="dialog-list" role="radiogroup">' + items.map((it) =>
      '<button class="row" role="radio" aria-checked="' + !!it.on + '" data-action="modal-pick" data-value="' + esc(it.value) + '">' + A.sym(it.on ? 'radio_button_checked' : 'radio_button_unchecked', 'row-icon') +
      '<span class="row-text"><span class="row-title">' + esc(it.title) + '</span>' + (it.hint ? '<span class="row-hint">' + esc(it.hint) + '</span>' : '') + '</span></button>').join('') + '</div>' +
      (note ? '<p class="hint">' + esc(note) + '</p>' : '') + '<div class="dialog-actions"><button class="btn ghost" data-action="modal-cancel" autofocus>' + esc(t('common.cancel')) + '</button></div></div>');
  }

  // ---- speed test ----
  function mbpsText(v) {
    if (!(v > 0)) return '—';
    return A.formatNumber(v >= 100 ? Math.round(v) : Math.round(v * 10) / 10, v >= 100 ? 0 : 1);
  }
  A.screens.speed = {
    render() {
      const s = A.state, sp = s.speed || {}, tn = s.tunnel || {};
      const connected = tn.status === 'connected';
      const where = sp.location || tn.locationName || (A.currentLocation() ? A.currentLocation().name : '') || t('speed.autoLocation');
      let status, hint;
      if (sp.running) status = t('speed.running');
      else if (sp.error === 'speed_test_interrupted') status = t('speed.interrupted');
      else if (sp.error) status = t('speed.failed');
      else if (!sp.done) status = t('speed.ready');
      else status = t(sp.mbps >= 50 ? 'speed.excellent' : sp.mbps >= 15 ? 'speed.good' : 'speed.fair');
      if (!sp.done || sp.error || sp.running) hint = t('speed.hintIdle');
      else hint = t(sp.mbps >= 25 ? 'speed.hintFast' : sp.mbps >= 5 ? 'speed.hintMedium' : 'speed.hintSlow');
      let out = A.topbar(t('speed.title')) + '<p>' + esc(t('speed.description', { location: where })) + '</p>';
      out += '<div class="speed-figures"><div class="figure-box"><span class="figure-label">' + A.sym('arrow_downward') + esc(t('speed.download')) + '</span><span class="figure-big">' + esc(mbpsText(sp.mbps)) +
        '</span><span class="figure-unit">Mbit/s</span></div><div class="figure-box"><span class="figure-label">' + A.sym('timer') + esc(t('speed.ping')) + '</span><span class="figure-big">' +
        esc(sp.done && sp.pingMs ? A.formatNumber(sp.pingMs) : '—') + '</span><span class="figure-unit">ms</span></div></div>';
      if (sp.running) {
        const pct = Math.round((Number(sp.progress) || 0) * 100);
        out += '<div class="progress" role="progressbar" aria-label="' + esc(t('speed.progress')) + '" aria-valuenow="' + pct + '"><span style="width:' + pct + '%"></span></div>';
      }
      out += '<div class="status" data-speed="' + (sp.running ? 'running' : sp.error ? 'error' : sp.done ? 'done' : 'ready') + '"><h2 class="status-title">' + esc(status) + '</h2><p class="status-detail">' + esc(hint) + '</p></div>';
      if (!connected && !sp.running) out += '<div class="banner warn">' + A.sym('link_off') + '<span class="banner-text">' + esc(t('speed.needConnection')) + '</span></div>';
      const label = sp.running ? t('speed.stop') : sp.done ? t('speed.again') : t('speed.start');
      return out + '<button class="btn primary wide" data-action="speed-toggle"' + (!connected && !sp.running ? ' disabled' : '') + '>' + esc(label) + '</button>';
    },
  };

  // ---- update banner and the diagnostics consent ----
  A.updateBanner = function () {
    const u = A.state.update;
    if (!u) return '';
    const required = u.kind === 'required';
    const dl = (A.state.links && A.state.links.download) || '';
    return '<div class="banner' + (required ? ' warn' : '') + '">' + A.sym(required ? 'warning' : 'system_update') + '<span class="banner-text"><b>' + esc(t(required ? 'update.requiredTitle' : 'update.title')) + '</b> ' +
      esc(required ? t('update.requiredBody') : t('update.body', { v: u.version || '' })) + '</span><button class="link" data-action="open" data-value="' + esc(dl) + '">' + esc(t('update.download')) + '</button>' +
      (required ? '' : '<button class="link" data-action="dismiss-update">' + esc(t('update.later')) + '</button>') + '</div>';
  };
  let consentAsked = false;
  A.maybeAskDiagnostics = function () {
    const s = A.state;
    if (consentAsked || !s || !s.signedIn || s.diagnosticsAsked || A.ui.modal) return;
    consentAsked = true;
    let details = false;
    const render = () => '<div class="dialog consent" role="dialog" aria-modal="true"><h2>' + esc(t('consent.title')) + '</h2><p>' + esc(t('consent.intro')) + '</p>' +
      '<ul class="points"><li><b>' + esc(t('consent.sentTitle')) + '</b> ' + esc(t('consent.sent')) + '</li><li><b>' + esc(t('consent.privateTitle')) + '</b> ' + esc(t('consent.private')) + '</li></ul>' +
      '<button class="link" data-action="consent-details" aria-expanded="' + details + '">' + esc(t('consent.details')) + '</button>' + (details ? '<p class="hint">' + esc(t('consent.detailsBody')) + '</p>' : '') +
      '<p class="hint">' + esc(t('consent.note')) + '</p><div class="dialog-actions"><button class="btn ghost" data-action="modal-cancel">' + esc(t('consent.deny')) + '</button>' +
      '<button class="btn primary" data-action="modal-ok" autofocus>' + esc(t('consent.allow')) + '</button></div></div>';
    A.actions['consent-details'] = () => { details = !details; A.render(); };
    setTimeout(() => {
      if (A.ui.modal) { consentAsked = false; return; }
      A.showModal(render).then((v) => A.call('setDiagnostics', { enabled: v === true }).then(() => A.render(), () => {}));
    }, 0);
  };

  A.hooks = Object.assign(A.hooks || {}, { updateBanner: A.updateBanner, pendingBanner: () => (A.pendingBanner ? A.pendingBanner() : '') });

  Object.assign(A.actions, {
    'modal-pick': (v) => A.closeModal({ pick: v }),
    'logs-level-menu': () => {
      const cur = A.state.logLevel || 'off';
      picker(t('logs.levelTitle'), t('logs.levelApplies'), LEVELS.map((l) => ({ value: l, title: t('logs.level.' + l), hint: t('logs.levelHint.' + l), on: l === cur })))
        .then((r) => { if (r && r.pick) A.run('setLogLevel', { level: r.pick === 'off' ? 'off' : r.pick }).catch(() => {}); });
    },
    'logs-retention-menu': () => {
      const cur = A.state.logRetentionDays || 3;
      picker(t('logs.retentionTitle'), t('logs.retentionHint'), [1, 3, 7].map((n) => ({ value: String(n), title: A.plural(n, 'plural.days'), on: n === cur })))
        .then((r) => { if (r && r.pick) A.run('setLogRetention', { days: Number(r.pick) }).catch(() => {}); });
    },
    'logs-source': (v) => { A.ui.logs.source = ['core', 'network'].includes(v) ? v : ''; loadLogs(); A.render(); },
    'logs-important': () => { A.ui.logs.important = !A.ui.logs.important; loadLogs(); A.render(); },
    'logs-export': () => A.call('exportLog', filter()).then((r) => A.toast(t('logs.exported', { path: (r && r.path) || '' })), (err) => A.toast(A.errorText(err))),
    'logs-clear': async () => {
      if (!(await A.confirm(t('logs.clearTitle'), t('logs.clearBody'), t('logs.clear'), null, true))) return;
      try { await A.call('clearLogs'); A.toast(t('logs.cleared')); } catch (err) { A.toast(A.errorText(err)); }
      loadLogs();
    },
    'report-copy': () => A.call('supportReport').then((r) => A.copy((r && r.text) || ''), (err) => A.toast(A.errorText(err))),
    'report-save': () => A.call('saveReport').then((r) => { if (r && r.path) A.toast(t('logs.saved', { path: r.path })); }, (err) => A.toast(A.errorText(err))),
    'speed-toggle': async () => {
      const sp = A.state.speed || {};
      if (sp.running) { A.run('cancelSpeedTest').catch(() => {}); return; }
      if (!(await A.confirm(t('speed.confirmTitle'), t('speed.confirmBody'), t('speed.confirmOk')))) return;
      A.run('speedTest').catch(() => {});
    },
    'dismiss-update': () => A.run('dismissUpdate').catch(() => {}),
  });
})();
