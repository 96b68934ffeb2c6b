// The account tab and its pages: orders, one order, devices, linking an
// e-mail address, approving a TV.
(function () {
  'use strict';
  const A = window.App;
  const esc = A.esc, t = A.t;
  const has = (key) => typeof A.t(key) === 'string' && A.t(key) !== key;
  Object.assign(A.ui, {
    orders: { list: null, error: '', detail: null },
    devices: { list: null, error: '', busy: '' },
    link: { email: '', sent: '', busy: false, error: '' },
    tv: { code: '', info: null, busy: false, error: '', done: false, subscriptionId: '' },
  });

  A.errorBanner = (text, retry) => (text ? '<div class="banner warn" role="alert">' + A.sym('error') + '<span class="banner-text">' + esc(text) + '</span>' +
    (retry ? '<button class="link" data-action="' + esc(retry) + '">' + esc(t('common.retry')) + '</button>' : '') + '</div>' : '');

  function membership(sub, n, total, selected) {
    const active = sub.daysLeft > 0 || !sub.expiresAt;
    const granted = sub.grantedVia && has('subscription.granted.' + sub.grantedVia) ? '<p class="hint">' + esc(t('subscription.granted.' + sub.grantedVia)) + '</p>' : '';
    const use = total > 1 && !selected ? '<button class="link" data-action="use-subscription" data-value="' + esc(sub.id) + '">' + esc(t('subscription.use')) + '</button>' : '';
    return '<div class="card membership' + (total > 1 && selected ? ' selected' : '') + '"><div class="membership-head"><span class="wordmark">Qorv.</span>' +
      '<span class="pill' + (active ? ' ok' : ' warn') + '">' + A.sym(active ? 'check' : 'schedule') + esc(t(active ? 'subscription.active' : 'subscription.endsToday')) + '</span></div>' +
      '<h3>' + esc(total > 1 ? t('subscription.titleOrdinal', { n, total }) : t('subscription.yours')) + '</h3><p class="plan-name">' + esc(sub.planName || '') + '</p>' +
      (sub.expiresAt ? '<p class="hint">' + esc(t('subscription.untilShort', { date: A.formatDate(sub.expiresAt) })) + '</p>' : '') + granted + use + '</div>';
  }

  function traffic(sub) {
    const used = Number(sub.usedBytes) || 0, limit = Number(sub.trafficLimitBytes) || 0;
    let body;
    if (limit > 0) {
      const pct = Math.min(100, Math.round(used * 100 / limit));
      body = '<p class="figure">' + esc(t('subscription.usedOf', { used: A.formatBytes(used), limit: A.formatBytes(limit) })) + '</p>' +
        '<div class="progress" role="progressbar" aria-valuenow="' + pct + '" aria-valuemin="0" aria-valuemax="100"><span style="width:' + pct + '%"></span></div>' +
        '<p class="hint">' + esc(t('subscription.left', { value: A.formatBytes(Math.max(0, limit - used)) })) + '</p>';
    } else body = '<p class="figure">' + esc(A.formatBytes(used)) + '</p><p class="hint">' + esc(t('subscription.trafficUnlimited')) + '</p>';
    return '<div class="card traffic-card"><h3>' + esc(t('subscription.trafficTitle')) + '</h3>' + body + '</div>';
  }

  function renewalBlock(sub) {
    const r = sub.renewal;
    if (!r) return '';
    const date = A.formatDate(r.next_charge_at || sub.expiresAt);
    const amount = r.amount_minor ? A.formatPrice(r.amount_minor, r.currency) : '';
    let hint;
    if (!r.enabled) hint = t('subscription.renewalOff', { date: A.formatDate(sub.expiresAt) });
    else if (r.source === 'wallet' && r.amount_minor) hint = t('subscription.renewalWallet', { date, amount });
    else if (r.source === 'paritypay' && r.amount_minor) hint = t('subscription.renewalBank', { date, amount });
    else hint = t('subscription.renewalOn', { date });
    let out = '<div class="card">' + A.toggle(t('subscription.renewal'), hint, !!r.enabled, 'toggle-renewal');
    if (r.enabled && r.shortfall_minor > 0) {
      out += '<div class="banner warn">' + A.sym('warning') + '<span class="banner-text">' + esc(t('subscription.shortfall', { balance: A.formatPrice(r.balance_minor || 0, r.currency), missing: A.formatPrice(r.shortfall_minor, r.currency) })) + '</span></div>';
    }
    return out + '</div>';
  }

  A.screens.account = {
    render() {
      const s = A.state, subs = s.subscriptions || [];
      const email = s.email || '';
      const initial = email ? (email.replace(/^@/, '').charAt(0) || '—').toUpperCase() : '—';
      let out = '<h1 class="screen-title">' + esc(t('account.title')) + '</h1>';
      out += '<div class="card profile"><span class="avatar" aria-hidden="true">' + esc(initial) + '</span><span class="row-text"><span class="row-title">' + esc(email || '—') + '</span>' +
        '<span class="row-hint">' + esc(t(email.startsWith('@') ? 'account.viaTelegram' : 'account.viaEmail')) + '</span></span>' +
        '<button class="icon-btn" data-action="refresh" aria-label="' + esc(t('common.refresh')) + '"' + (s.loading ? ' disabled' : '') + '>' + A.sym('refresh') + '</button></div>';
      const cur = A.currentSubscription();
      if (!subs.length && s.loading) out += '<div class="card">' + A.loading() + '</div>';
      else if (!subs.length) out += '<div class="card"><p>' + esc(t('home.noSubscriptionHint')) + '</p></div>';
      if (cur) {
        const i = subs.indexOf(cur);
        out += '<div class="pair">' + membership(cur, i + 1, subs.length, true) + traffic(cur) + '</div>';
      }
      let devHint = '';
      if (cur) devHint = cur.deviceLimit > 0 && cur.deviceCount <= cur.deviceLimit ? t('subscription.devices', { n: cur.deviceCount, limit: cur.deviceLimit }) : t('subscription.devicesAccount', { n: cur.deviceCount || 0 });
      out += '<div class="card list">' + A.row('devices', cur ? t('subscription.yourDevices') : t('devices.title'), devHint, 'go', 'devices') +
        A.row('receipt_long', t('orders.title'), t('orders.rowHint'), 'go', 'orders') + '</div>';
      if (cur) out += renewalBlock(cur);
      out += '<button class="btn primary wide" data-action="go" data-value="plans">' + esc(subs.length ? t('account.renew') : t('home.buy')) + '</button>';
      if (subs.length > 1) {
        out += '<h2 class="section-title">' + esc(t('subscription.others')) + '</h2>';
        subs.forEach((sub, i) => { if (sub !== cur) out += membership(sub, i + 1, subs.length, false); });
      }
      out += '<div class="card list">' + (email.startsWith('@') ? A.row('mail', t('link.row'), t('link.rowHint'), 'go', 'link') : '') +
        A.row('tv', t('tv.row'), t('tv.rowHint'), 'go', 'tv') + '</div>';
      return out;
    },
  };

  // ---- orders ----
  const GROUP_ICON = { paid: 'check_circle', failed: 'error', refunded: 'replay' };
  function orderTitle(o) {
    const kind = has('orders.kind.' + o.kind) ? t('orders.kind.' + o.kind) : t('orders.kind.other');
    return o.plan_name ? t('orders.titleWithPlan', { kind, plan: o.plan_name }) : kind;
  }
  function orderStatus(o) {
    const text = o.group === 'unknown' || !has('orders.status.' + o.group) ? (o.status || '') : t('orders.status.' + o.group);
    return '<span class="pill ' + esc(o.group || '') + '">' + esc(text) + '</span>';
  }
  A.screens.orders = {
    enter() {
      const ui = A.ui.orders = { list: null, error: '', detail: null };
      A.call('orders').then((list) => { ui.list = Array.isArray(list) ? list : []; }, (err) => { ui.error = A.errorText(err); }).then(() => A.render());
    },
    render() {
      const ui = A.ui.orders;
      let out = A.topbar(t('orders.title')) + '<p class="hint">' + esc(t('orders.intro')) + '</p>';
      if (ui.error) return out + A.errorBanner(ui.error);
      if (!ui.list) return out + A.loading(t('orders.loading'));
      if (!ui.list.length) return out + '<div class="card empty">' + A.sym('receipt_long', 'empty-sym') + '<h3>' + esc(t('orders.emptyTitle')) + '</h3><p class="hint">' + esc(t('orders.emptyHint')) + '</p></div>';
      out += '<div class="card list">' + ui.list.map((o, i) => {
        const when = o.group === 'paid' && o.paid_at ? t('orders.paidOn', { date: A.formatDate(o.paid_at) }) : t('orders.createdOn', { date: A.formatDate(o.created_at) });
        return '<button class="row" data-action="order-detail" data-value="' + i + '">' + A.sym(GROUP_ICON[o.group] || 'credit_card', 'row-icon') +
          '<span class="row-text"><span class="row-title">' + esc(orderTitle(o)) + '</span><span class="row-hint">' + esc(when) + ' · ' + esc(A.formatPrice(o.amount_minor || 0, o.currency)) + '</span></span>' +
          orderStatus(o) + A.sym('chevron_right', 'row-end') + '</button>';
      }).join('') + '</div>';
      if (ui.list.some((o) => o.group === 'pending')) out += '<p class="hint">' + esc(t('orders.pendingNote')) + '</p>';
      return out;
    },
  };
  A.screens.order = {
    render(params) {
      const list = A.ui.orders.list || [];
      const o = list[Number(params.index)];
      if (!o) return A.topbar(t('orders.title')) + A.errorBanner(t('errors.unknown'));
      const fields = [
        ['status', o.group === 'unknown' || !has('orders.status.' + o.group) ? o.status : t('orders.status.' + o.group)],
        ['amount', A.formatPrice(o.amount_minor || 0, o.currency)], ['created', A.formatDate(o.created_at, true)], ['paid', A.formatDate(o.paid_at, true)],
        ['until', A.formatDate(o.access_until)], ['reason', o.failure_reason], ['paymentSystem', o.payment_system], ['providerStatus', o.provider_status],
        ['id', o.order_id], ['providerId', o.provider_order_id],
      ].filter((f) => f[1]);
      A.ui.orders.detail = fields.map((f) => t('orders.field.' + f[0]) + ': ' + f[1]).join('\n');
      return A.topbar(orderTitle(o)) + '<div class="card"><dl class="fields">' + fields.map(([k, v]) => '<dt>' + esc(t('orders.field.' + k)) + '</dt><dd>' + esc(v) +
        (k === 'id' || k === 'providerId' ? '<button class="icon-btn small" data-action="copy" data-value="' + esc(v) + '" aria-label="' + esc(t('orders.copyField', { field: t('orders.field.' + k) })) + '">' + A.sym('content_copy') + '</button>' : '') + '</dd>').join('') + '</dl></div>' +
        '<p class="hint">' + esc(t('orders.detailsHint')) + '</p><button class="btn ghost wide" data-action="order-copy-all">' + A.sym('content_copy') + esc(t('orders.copyAll')) + '</button>';
    },
  };

  // ---- devices ----
  function deviceIcon(d) {
    const text = (String(d.os || '') + ' ' + String(d.model || '')).toLowerCase();
    if (/tv/.test(text)) return 'tv';
    if (/windows|mac|linux|pc/.test(text)) return 'computer';
    return 'smartphone';
  }
  function loadDevices() {
    const ui = A.ui.devices;
    A.call('devices').then((list) => { ui.list = Array.isArray(list) ? list : []; }, (err) => { ui.error = A.errorText(err); }).then(() => A.render());
  }
  A.screens.devices = {
    enter() { A.ui.devices = { list: null, error: '', busy: '' }; loadDevices(); },
    render() {
      const ui = A.ui.devices;
      let out = A.topbar(t('devices.title')) + A.errorBanner(ui.error);
      if (!ui.list) return out + (ui.error ? '' : A.loading(t('devices.loading')));
      if (!ui.list.length) return out + '<div class="card empty">' + A.sym('devices', 'empty-sym') + '<h3>' + esc(t('devices.empty')) + '</h3><p class="hint">' + esc(t('devices.emptyHint')) + '</p></div>';
      const cur = A.currentSubscription();
      if (cur && cur.deviceLimit > 0) out += '<p class="counter"><strong>' + ui.list.length + ' / ' + cur.deviceLimit + '</strong> ' + esc(t('devices.connected')) + '</p>';
      out += '<div class="card list">' + ui.list.map((d) => {
        const os = [d.os, d.osVersion].filter(Boolean).join(' ');
        const when = d.current ? t('devices.current') : t('devices.lastSeen', { when: A.formatAgo(d.lastSeenAt) });
        return '<div class="row static">' + A.sym(deviceIcon(d), 'row-icon') + '<span class="row-text"><span class="row-title">' + esc(d.model || d.os || '') + (d.current ? ' ' + A.sym('check_circle', 'ok-sym') : '') + '</span>' +
          '<span class="row-hint">' + esc(when + (os ? ' · ' + os : '')) + '</span></span>' +
          '<button class="btn ghost small" data-action="revoke-device" data-value="' + esc(d.id) + '"' + (ui.busy ? ' disabled' : '') + '>' + esc(t('devices.revoke')) + '</button></div>';
      }).join('') + '</div><button class="link danger-link" data-action="revoke-all"' + (ui.busy ? ' disabled' : '') + '>' + esc(t('devices.revokeAll')) + '</button>';
      return out;
    },
  };

  // ---- link an e-mail ----
  A.screens.link = {
    enter() { A.ui.link = { email: '', sent: '', busy: false, error: '' }; },
    render() {
      const ui = A.ui.link;
      if (ui.sent) {
        return A.topbar(t('link.title')) + '<div class="card empty">' + A.sym('mark_email_read', 'empty-sym') + '<h3>' + esc(t('link.sentTitle')) + '</h3><p>' + esc(t('link.sentBody', { email: ui.sent })) + '</p>' +
          '<button class="btn primary" data-action="back">' + esc(t('link.done')) + '</button></div>';
      }
      return A.topbar(t('link.title')) + '<form data-submit="link-send" novalidate><p>' + esc(t('link.intro')) + '</p>' +
        '<label class="label" for="link-email">' + esc(t('link.email')) + '</label><input id="link-email" class="field" type="email" data-bind="link.email" value="' + esc(ui.email) + '" autocomplete="email" autofocus>' +
        '<button class="btn primary wide"' + (ui.busy || !ui.email.includes('@') ? ' disabled' : '') + '>' + esc(t('link.send')) + '</button></form>' +
        (ui.error ? '<p class="form-error" role="alert">' + esc(ui.error) + '</p>' : '');
    },
  };

  // ---- approve a TV ----
  A.screens.tv = {
    enter() { A.ui.tv = { code: '', info: null, busy: false, error: '', done: false, subscriptionId: '' }; },
    render() {
      const ui = A.ui.tv, subs = A.state.subscriptions || [];
      const model = (ui.info && ui.info.device_model) || 'TV';
      let out = A.topbar(t('tv.title'));
      if (ui.done) {
        return out + '<div class="card empty">' + A.sym('check_circle', 'empty-sym') + '<h3>' + esc(t('tv.doneTitle')) + '</h3><p>' + esc(t('tv.doneBody', { model })) + '</p>' +
          '<button class="btn primary" data-action="back">' + esc(t('link.done')) + '</button></div>';
      }
      if (!ui.info) {
        const n = ui.code.replace(/[^0-9a-z]/gi, '').length;
        out += '<form data-submit="tv-lookup" novalidate><p>' + esc(t('tv.intro')) + '</p><label class="label" for="tv-code">' + esc(t('tv.code')) + '</label>' +
          '<input id="tv-code" class="field code" data-bind="tv.code" value="' + esc(ui.code) + '" maxlength="9" placeholder="ABCD-EFGH" autocomplete="off" autofocus>' +
          '<button class="btn primary wide"' + (ui.busy || n < 8 ? ' disabled' : '') + '>' + esc(t('tv.next')) + '</button></form>';
      } else {
        const chosen = ui.subscriptionId || (subs[0] && subs[0].id);
        out += '<p class="lead">' + esc(t('tv.confirm', { model })) + '</p>';
        if (subs.length) {
          out += '<div class="card list" role="radiogroup">' + subs.map((sub) => '<button class="row" role="radio" aria-checked="' + (sub.id === chosen) + '" data-action="tv-sub" data-value="' + esc(sub.id) + '">' +
            A.sym(sub.id === chosen ? 'radio_button_checked' : 'radio_button_unchecked', 'row-icon') + '<span class="row-text"><span class="row-title">' + esc(sub.planName || '') + '</span>' +
            (sub.expiresAt ? '<span class="row-hint">' + esc(t('subscription.until', { date: A.formatDate(sub.expiresAt) })) + '</span>' : '') + '</span></button>').join('') + '</div>' +
            '<button class="btn primary wide" data-action="tv-approve"' + (ui.busy ? ' disabled' : '') + '>' + esc(t('tv.approve')) + '</button>';
        } else out += '<div class="banner warn">' + esc(t('tv.noSubscription')) + '</div>';
        out += '<button class="btn ghost wide" data-action="tv-reset">' + esc(t('common.cancel')) + '</button>';
      }
      return out + A.errorBanner(ui.error);
    },
  };

  async function busyCall(ui, method, payload) {
    ui.busy = true; ui.error = ''; A.render();
    try { return { r: await A.call(method, payload) }; } catch (err) { ui.error = A.errorText(err); return null; } finally { ui.busy = false; A.render(); }
  }

  Object.assign(A.actions, {
    'use-subscription': (v) => A.run('selectSubscription', { id: v }).catch(() => {}),
    'toggle-renewal': async () => {
      const sub = A.currentSubscription();
      if (!sub || !sub.renewal) return;
      const enabled = !sub.renewal.enabled;
      if (!enabled && sub.renewal.reversible === false) {
        const ok = await A.confirm(t('subscription.cancelTitle'), t('subscription.cancelBody'), t('subscription.cancelConfirm'), t('subscription.keep'), true);
        if (!ok) return;
      }
      A.run('setAutoRenew', { id: sub.id, enabled }).catch(() => {});
    },
    'order-detail': (v) => A.go('order', { index: Number(v) }),
    'order-copy-all': () => A.copy(A.ui.orders.detail || ''),
    'revoke-device': async (v) => {
      const ui = A.ui.devices;
      const d = (ui.list || []).find((x) => x.id === v);
      if (!d) return;
      const ok = await A.confirm(t('devices.revokeTitle'), t(d.current ? 'devices.revokeCurrent' : 'devices.revokeOther'), t('devices.revoke'), null, true);
      if (!ok) return;
      ui.busy = v; ui.error = ''; A.render();
      try {
        const r = await A.call('revokeDevice', { id: v });
        if (!(r && r.signedOut) && ui.list) ui.list = ui.list.filter((x) => x.id !== v);
      } catch (err) { ui.error = A.errorText(err); }
      ui.busy = ''; A.render();
    },
    'revoke-all': async () => {
      const ok = await A.confirm(t('devices.revokeAllTitle'), t('devices.revokeAllBody'), t('devices.revokeAll'), null, true);
      if (!ok) return;
      const ui = A.ui.devices;
      ui.busy = 'all'; A.render();
      try { await A.call('revokeAllDevices'); } catch (err) { ui.error = A.errorText(err); ui.busy = ''; loadDevices(); }
      A.render();
    },
    'link-send': async () => {
      const ui = A.ui.link;
      if (ui.busy || !ui.email.includes('@')) return;
      const email = ui.email.trim();
      if (await busyCall(ui, 'linkEmail', { email })) { ui.sent = email; A.render(); }
    },
    'tv-lookup': async () => {
      const ui = A.ui.tv;
      if (ui.busy || ui.code.replace(/[^0-9a-z]/gi, '').length < 8) return;
      const done = await busyCall(ui, 'tvInfo', { code: ui.code });
      if (done) { ui.info = done.r || {}; A.render(); }
    },
    'tv-sub': (v) => { A.ui.tv.subscriptionId = v; A.render(); },
    'tv-reset': () => { A.ui.tv.info = null; A.ui.tv.error = ''; A.render(); },
    'tv-approve': async () => {
      const ui = A.ui.tv, subs = A.state.subscriptions || [];
      const id = ui.subscriptionId || (subs[0] && subs[0].id) || '';
      if (await busyCall(ui, 'tvApprove', { code: ui.code, subscriptionId: id })) { ui.done = true; A.render(); }
    },
  });
})();
