// The home screen and, in the wide layout, the dock with the same controls.
(function () {
  'use strict';
  const A = window.App;
  A.ui.home = { error: '' };
  const esc = A.esc, t = A.t;

  A.currentLocation = function () {
    const s = A.state, id = s.locationId || 'auto';
    if (id === 'auto') return null;
    return (s.locations || []).find((l) => l.id === id) || null;
  };
  A.currentSubscription = function () {
    const subs = A.state.subscriptions || [];
    return subs.find((s) => s.id === A.state.subscriptionId) || subs[0] || null;
  };
  A.locationBadge = function (loc, cls) {
    if (!loc || loc.id === 'auto') return '<span class="badge auto ' + (cls || '') + '">' + A.icons.bolt + '</span>';
    return '<span class="badge ' + (cls || '') + '">' + A.flag(loc.code, loc.flag || (loc.code ? '' : '🌐'), '') + '</span>';
  };
  A.locationName = (loc) => (!loc || loc.id === 'auto' ? t('locations.auto') : loc.name);
  A.pingText = function (loc) {
    const ms = loc && loc.latencyMs;
    if (!ms) return '';
    if (ms < 0) return t('locations.noReply');
    return t('units.ms', { n: ms });
  };

  const AUTO_STEPS = { prepare: [0.10, 700], race: [0.70, 2600], raceSlow: [0.80, 2600], next: [0.80, 2600], verify: [0.97, 900] };
  A.connectFraction = function (progress, now) {
    const marks = (progress && progress.stages) || [];
    const slow = marks.some((m) => m.stage === 'raceSlow' || m.stage === 'next');
    let value = 0;
    for (let i = 0; i < marks.length; i++) {
      const m = marks[i];
      if (now <= m.at) return value;
      let target, tau;
      if (!progress.auto) { target = m.stage === 'prepare' ? 0.35 : 0.95; tau = 500; }
      else if (m.stage === 'start') { target = slow ? 0.90 : 0.84; tau = 600; }
      else [target, tau] = AUTO_STEPS[m.stage] || [0.95, 500];
      const end = i + 1 < marks.length ? marks[i + 1].at : Infinity;
      const goal = Math.max(target, value);
      value += (goal - value) * (1 - Math.exp(-(Math.min(now, end) - m.at) / tau));
      if (now < end) return value;
    }
    return value;
  };

  A.connectCaption = function (progress, now) {
    const marks = (progress && progress.stages) || [];
    const cands = (progress && progress.candidates) || [];
    const queue = [];
    marks.forEach((m, i) => {
      const end = i + 1 < marks.length ? marks[i + 1].at : Infinity;
      const add = (kind, at, n) => queue.push({ kind, at, end, n });
      if (m.stage === 'prepare') add(progress.auto ? 'list' : 'config', m.at);
      else if (m.stage === 'race') {
        if (cands.length === 1) add('checkOne', m.at); else add('compare', m.at, cands.length);
        for (const c of cands) {
          if (c.check === 'failed' && c.at && c.at >= m.at && c.at < end) {
            const others = cands.some((o) => o !== c && (o.check === 'testing' || (o.at || 0) > c.at));
            if (others) add('noAnswer', c.at);
          }
        }
      } else if (m.stage === 'raceSlow') add('slow', m.at);
      else if (m.stage === 'next') add('rejected', m.at);
      else if (m.stage === 'start' || m.stage === 'verify') add(m.stage, m.at);
    });
    queue.sort((a, b) => a.at - b.at);
    let shown = null;
    let first = null;
    for (const e of queue) {
      const start = shown ? Math.max(e.at, shown.start + 900) : e.at;
      if (shown && start >= e.end) continue;
      const entry = { ...e, start };
      if (!first) first = entry;
      if (start <= now) shown = entry; else break;
    }
    const pick = shown || first;
    if (!pick) return t('home.caption.start');
    if (pick.kind === 'compare') return A.plural(pick.n, t('home.caption.compare'));
    return t('home.caption.' + pick.kind);
  };

  function statusBlock(tn, hasSubs) {
    let title, detail = '', action = '';
    const st = tn.status || 'disconnected';
    if (st === 'connecting') {
      if (tn.stage === 'waitingNetwork') title = t('home.stage.waitingNetwork');
      else if (tn.error) title = t('home.stage.reconnecting');
      else title = t('home.connecting');
      if (tn.progress && tn.stage !== 'waitingNetwork' && tn.stage !== 'reconnecting' && !tn.error) {
        detail = A.connectCaption(tn.progress, Date.now());
      } else if (tn.error) detail = A.errorText(tn.error);
    } else if (st === 'disconnecting') title = t('home.disconnecting');
    else if (st === 'connected') { title = t('home.connected'); detail = '<span class="timer" data-since="' + esc(tn.since || '') + '">' + A.elapsed(tn.since) + '</span>'; }
    else if (st === 'error') {
      title = t('home.failed');
      detail = esc(A.errorText(tn.error));
      if (tn.error === 'subscription_expired') action = '<button class="link" data-action="go" data-value="plans">' + esc(t('account.renew')) + '</button>';
      else if (tn.error === 'device_limit_reached') action = '<button class="link" data-action="go" data-value="devices">' + esc(t('devices.title')) + '</button>';
      else action = '<button class="link" data-action="power">' + esc(t('common.retry')) + '</button>';
      return '<div class="status" data-status="error"><h2 class="status-title">' + esc(title) + '</h2><p class="status-detail">' + detail + '</p>' + action + '</div>';
    } else if (tn.pausedUntil) {
      const d = new Date(tn.pausedUntil);
      title = t('home.pausedUntil', { time: isNaN(d) ? '' : d.toLocaleTimeString(A.locale(), { hour: '2-digit', minute: '2-digit' }) });
      detail = esc(t('home.pauseBody'));
      action = '<div class="status-actions"><button class="link" data-action="power">' + esc(t('home.resumeNow')) + '</button><button class="link" data-action="cancel-pause">' + esc(t('home.cancelPause')) + '</button></div>';
    } else { title = t('home.disconnected'); if (hasSubs) detail = esc(t('home.tapToConnect')); }
    if (st === 'connecting' && detail && !detail.startsWith('<')) detail = esc(detail);
    let extra = '';
    if (st === 'connecting' && tn.progress) {
      const pct = Math.round(A.connectFraction(tn.progress, Date.now()) * 1000) / 10;
      extra = '<div class="progress" role="progressbar" aria-valuenow="' + pct + '"><span style="width:' + pct + '%"></span></div>';
      if (tn.progress.auto && (tn.progress.candidates || []).length) {
        extra += '<ul class="candidates">' + tn.progress.candidates.map((c) => {
          const state = c.id === tn.progress.winnerId ? 'passed' : c.id === tn.progress.verifyingId ? 'verifying' : c.check;
          return '<li class="cand ' + esc(state) + '" title="' + esc(c.name + ' — ' + t('home.check.' + state)) + '">' + A.flag(c.code, c.flag) + '<span>' + esc(c.name) + '</span><span class="cand-state">' + esc(t('home.check.' + state)) + '</span><i class="dot" aria-hidden="true"></i></li>';
        }).join('') + '</ul>';
      }
    }
    return '<div class="status" data-status="' + esc(st) + '"' + (st === 'disconnected' && tn.pausedUntil ? ' data-paused="1"' : '') + (tn.stage ? ' data-stage="' + esc(tn.stage) + '"' : '') + '><h2 class="status-title">' + esc(title) + '</h2><p class="status-detail">' + detail + '</p>' + action + extra + '</div>';
  }

  function powerButton(tn, hasSubs) {
    const st = tn.status || 'disconnected';
    const label = st === 'connected' ? t('home.disconnect') : st === 'connecting' ? t('common.cancel') : t('home.connect');
    const disabled = st === 'disconnecting' || (!hasSubs && st !== 'connected');
    const busy = st === 'disconnecting' || (st === 'connecting' && !tn.progress);
    const lit = st === 'connected';
    let art = '';
    if (st === 'connecting' && tn.progress) {
      if (tn.progress.auto) art = '<span class="radar"></span><span class="wave"></span><span class="wave late"></span>';
      else {
        const f = A.connectFraction(tn.progress, Date.now());
        art = '<svg class="arc" viewBox="0 0 100 100"><circle cx="50" cy="50" r="46" pathLength="100" stroke-dasharray="' + (f * 100).toFixed(1) + ' 100"/></svg>';
      }
    }
    return '<button class="power' + (lit ? ' lit' : '') + (st === 'connecting' ? ' connecting' : '') + (st === 'error' ? ' failed' : '') + (busy ? ' busy' : '') + '" data-action="power" aria-label="' + esc(label) + '"' + (disabled ? ' disabled' : '') + '>' +
      art + A.sym('power_settings_new', 'power-sym') + '</button><div class="power-label">' + esc(label) + '</div>';
  }

  function serverCard(s, tn, small) {
    let badge, name, hint;
    if ((s.locationId || 'auto') === 'auto' && tn.status === 'connected' && tn.auto && tn.locationName) {
      badge = '<span class="badge">' + A.flag(tn.locationCode, tn.locationFlag) + '</span>';
      name = tn.locationName;
      hint = [String(tn.locationCode || '').toUpperCase(), t('locations.auto')].filter(Boolean).join(' · ');
    } else {
      const loc = A.currentLocation();
      badge = A.locationBadge(loc); name = A.locationName(loc);
      hint = loc ? [String(loc.code || '').toUpperCase(), loc.latencyMs > 0 ? t('units.ms', { n: loc.latencyMs }) : ''].filter(Boolean).join(' · ') : t('home.autoHint');
    }
    return '<button class="' + (small ? 'chip server-chip' : 'card server-card') + '" data-action="tab" data-value="locations">' + badge +
      '<span class="server-text"><span class="server-name">' + esc(name) + '</span>' + (small ? '' : '<span class="server-hint">' + esc(hint) + '</span>') + '</span>' + A.sym('chevron_right') + '</button>';
  }

  A.trafficBlock = function (tn) {
    const on = tn.status === 'connected';
    const side = (icon, label, bytes, rate) => '<div class="traffic-side"' + (on ? ' title="' + esc(A.formatRate(rate)) + '"' : '') + '>' + A.sym(icon) +
      '<span class="traffic-label">' + esc(label) + '</span><span class="traffic-value">' + esc(on ? A.formatBytes(bytes) : '—') + '</span></div>';
    return '<div class="card traffic">' + side('arrow_downward', t('home.received'), tn.rxBytes, tn.rxRate) + side('arrow_upward', t('home.sent'), tn.txBytes, tn.txRate) + '</div>';
  };
  A.noticeBanner = function (s) {
    if (!s.notice) return '';
    return '<div class="banner warn">' + esc(A.errorText(s.notice.error)) + '<button class="link" data-action="dismiss-notice">' + esc(t('common.close')) + '</button></div>';
  };
  A.orderBanner = function (s) {
    const o = s.order;
    if (!o) return '';
    let text, extra = '';
    if (o.ready && o.guest) { text = t('order.readyGuest', { email: o.email || '' }); extra = '<button class="link" data-action="guest-signin" data-value="' + esc(o.email || '') + '">' + esc(t('signin.title')) + '</button>'; }
    else if (o.ready) text = t('order.ready');
    else if (['failed', 'failed_no_inventory', 'cancelled', 'refunded'].includes(o.status)) text = t('order.failed');
    else { text = t('order.waiting'); extra = '<button class="link" data-action="open" data-value="' + esc(o.paymentUrl || '') + '">' + esc(t('order.openAgain')) + '</button>'; }
    return '<div class="banner">' + esc(text) + extra + '<button class="link" data-action="dismiss-order">' + esc(t('common.close')) + '</button></div>';
  };

  // Banners that ask something of the user sit above the button, where the
  // window's default size still shows them.
  function alerts(s, tn) {
    let out = '';
    if (s.firewall === 'block' && tn.status !== 'connected' && tn.status !== 'connecting') {
      out += '<div class="banner danger" role="alert">' + A.sym('block') + '<span class="banner-text">' + esc(t('home.blocked')) + '</span><button class="link" data-action="release-kill-switch">' + esc(t('home.unblock')) + '</button></div>';
    }
    if (s.loadError && !s.loading) out += '<div class="banner warn" role="alert">' + A.sym('warning') + '<span class="banner-text">' + esc(A.errorText(s.loadError)) + '</span><button class="link" data-action="refresh">' + esc(t('home.refresh')) + '</button></div>';
    return out;
  }
  function footer() {
    let out = '';
    if (A.ui.home.error) out += '<p class="home-error" role="alert">' + esc(A.ui.home.error) + '</p>';
    return out + A.devNote();
  }

  function content(dock) {
    const s = A.state, tn = s.tunnel || { status: 'disconnected' };
    const hasSubs = (s.subscriptions || []).length > 0;
    const hooks = A.hooks || {};
    let out = (hooks.updateBanner ? hooks.updateBanner() : '') + A.noticeBanner(s) + (hooks.pendingBanner ? hooks.pendingBanner() : '') + A.orderBanner(s) + alerts(s, tn);
    out += '<div class="hero">' + powerButton(tn, hasSubs) + statusBlock(tn, hasSubs) + '</div>';
    if (hasSubs) {
      out += serverCard(s, tn, dock) + A.trafficBlock(tn);
      if (!dock) out += '<button class="btn ghost" data-action="open-speed"' + (tn.status === 'connected' ? '' : ' disabled') + '>' + A.sym('speed') + esc(t('home.speedTest')) + '</button>';
      if (tn.status === 'connected') out += '<button class="link pause-link" data-action="pause-menu">' + esc(t('home.pause')) + '</button>';
    } else if (s.loading) {
      out += '<div class="card">' + A.loading() + '</div>';
    } else {
      out += '<div class="card no-sub"><h3>' + esc(t('home.noSubscription')) + '</h3><p>' + esc(t('home.noSubscriptionHint')) + '</p>' +
        '<button class="btn primary" data-action="go" data-value="plans">' + esc(t('home.buy')) + '</button>' +
        '<button class="link" data-action="open" data-value="' + esc((s.links && s.links.support) || '') + '">' + esc(t('common.support')) + '</button>' +
        '<button class="link" data-action="refresh">' + esc(t('home.refresh')) + '</button></div>';
    }
    return out + footer();
  }

  A.screens.home = {
    render: () => { if (A.maybeAskDiagnostics) A.maybeAskDiagnostics(); return '<div class="home">' + content(false) + '</div>'; },
    dock: () => '<div class="home dock-content"><div class="brand">Qorv VPN</div>' + content(true) + '</div>',
  };

  function disclosure() {
    const s = A.state;
    return A.showModal(() => '<div class="dialog" role="dialog" aria-modal="true"><h2>' + esc(t('disclosure.title')) + '</h2><p>' + esc(t('disclosure.body')) + '</p><ul class="points">' +
      ['system', 'logs', 'traffic'].map((k) => '<li>' + esc(t('disclosure.' + k)) + '</li>').join('') + '</ul>' +
      '<button class="link" data-action="open" data-value="' + esc((s.links && s.links.privacy) || '') + '">' + esc(t('common.privacy')) + '</button>' +
      '<div class="dialog-actions"><button class="btn ghost" data-action="modal-cancel">' + esc(t('common.cancel')) + '</button><button class="btn primary" data-action="modal-ok" autofocus>' + esc(t('disclosure.continue')) + '</button></div></div>')
      .then(async (ok) => {
        if (ok !== true) return;
        try { await A.call('acceptDisclosure'); } catch (err) { A.ui.home.error = A.errorText(err); A.render(); return; }
        power();
      });
  }

  async function power() {
    A.ui.home.error = '';
    const st = (A.state.tunnel || {}).status;
    if (st === 'connected' || st === 'connecting') { A.call('disconnect').then(() => A.render(), () => A.render()); return; }
    if (!A.state.disclosureAccepted) { disclosure(); return; }
    try { await A.call('connect'); } catch (err) {
      if (err.code === 'disclosure_required') { disclosure(); return; }
      A.ui.home.error = A.errorText(err);
    }
    A.render();
  }

  Object.assign(A.actions, {
    power,
    'pause-menu': () => A.showModal(() => '<div class="dialog" role="dialog" aria-modal="true"><h2>' + esc(t('home.pauseTitle')) + '</h2><p>' + esc(t('home.pauseBody')) + '</p><div class="dialog-list">' +
      [5, 15, 60].map((n) => '<button class="btn ghost" data-action="pause-pick" data-value="' + n + '">' + esc(A.plural(n, t('plural.minutes'))) + '</button>').join('') +
      '</div><div class="dialog-actions"><button class="btn ghost" data-action="modal-cancel">' + esc(t('common.cancel')) + '</button></div></div>'),
    'pause-pick': (v) => { A.closeModal(false); A.run('pause', { minutes: Number(v) }).catch(() => {}); },
    'cancel-pause': () => A.run('cancelPause').catch(() => {}),
    refresh: () => A.run('refresh').catch(() => {}),
    'dismiss-order': () => A.run('dismissOrder').catch(() => {}),
    'dismiss-notice': () => A.run('dismissNotice').catch(() => {}),
    'release-kill-switch': () => A.run('releaseKillSwitch').catch(() => {}),
    'guest-signin': (v) => { Object.assign(A.ui.login, { email: v, step: 'email', error: '' }); A.go('signin'); },
  });
  if (!A.actions['open-speed']) A.actions['open-speed'] = () => A.go('speed');

  // The bar and the captions move between Views while an attempt runs.
  setInterval(() => {
    const s = A.state;
    if (!s || !s.tunnel || s.tunnel.status !== 'connecting' || !s.tunnel.progress) return;
    if (A.layout === 'console' || (A.ui.tab === 'home' && !A.ui.stack.length)) A.render();
  }, 150);
  A.ticks.push(() => {
    for (const el of document.querySelectorAll('.timer[data-since]')) el.textContent = A.elapsed(el.getAttribute('data-since'));
  });
})();
