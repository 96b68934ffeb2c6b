// The connection settings and their sub-screens: geo data, routing, split
// tunnelling, DNS and extra masking. Every change is a command; the View
// that answers it is what the screens show.
(function () {
  'use strict';
  const A = window.App;
  const esc = A.esc, t = A.t;
  const conn = () => (A.state && A.state.connection) || {};
  const geo = () => conn().geoData || {};

  A.pendingBanner = function () {
    if (!conn().pending) return '';
    return '<div class="banner">' + A.sym('sync') + '<span class="banner-text">' + esc(t('connection.pending')) + '</span><button class="link" data-action="reconnect">' + esc(t('connection.reconnect')) + '</button></div>';
  };

  function geoSummary() {
    const c = conn(), g = geo();
    if (!c.serviceRules) return t('geodata.inactive');
    if (g.running) return t('geodata.downloading', { n: Math.round((Number(g.progress) || 0) * 100) });
    if (g.installed) return t('geodata.installed', { date: A.formatDate(g.updatedAt), size: A.formatBytes(g.bytes) });
    if (g.error) return t('geodata.failed');
    return t('geodata.missing');
  }
  function splitSummary() {
    const c = conn();
    if (!c.splitEnabled) return t('split.all');
    const n = A.plural((c.splitApps || []).length, 'plural.apps');
    return t(c.splitMode === 'exclude' ? 'split.excludeCount' : 'split.onlyCount', { value: n });
  }

  A.screens.connection = {
    render() {
      const c = conn();
      if (A.maybeStory) A.maybeStory('routes');
      let out = A.topbar(t('connection.title')) + (A.storyRings ? A.storyRings() : '') + A.pendingBanner();
      const routing = c.profile === 'server_rules' ? t('routing.server') : c.profile === 'custom_exclusions' ? t('routing.custom') : t('routing.all');
      const dns = c.dnsMode === 'system' ? t('dns.system') : c.dnsMode === 'custom' ? (c.customDns || '') : t('dns.profile');
      out += '<div class="card list">' + A.row('public', t('geodata.title'), geoSummary(), 'go', 'geodata') + A.row('alt_route', t('routing.title'), routing, 'go', 'routing') +
        A.row('apps', t('split.title'), splitSummary(), 'go', 'split') + A.row('dns', t('dns.title'), dns, 'go', 'dns') +
        A.row('masks', t('advanced.title'), t(c.fragment || c.noise ? 'advanced.on' : 'advanced.off'), 'go', 'advanced') + '</div>';
      out += '<div class="card">' + A.toggle(t('connection.autoConnect'), t('connection.autoConnectHint'), !!c.autoConnect, 'conn-flag', false).replace('data-value=', 'data-cmd="setAutoConnect" data-value=') +
        A.toggle(t('connection.connectAtLogon'), t('connection.connectAtLogonHint'), !!c.connectAtLogon, 'conn-flag').replace('data-value=', 'data-cmd="setConnectAtLogon" data-value=') +
        A.toggle(t('connection.restore'), t('connection.restoreHint'), !!c.restore, 'conn-flag').replace('data-value=', 'data-cmd="setRestore" data-value=') + '</div>';
      out += '<div class="card">' + A.toggle(t('connection.dnsProtection'), t('connection.dnsProtectionHint'), !!c.dnsProtection, 'conn-flag').replace('data-value=', 'data-cmd="setDNSProtection" data-value=') +
        A.toggle(t('connection.killSwitch'), t('connection.killSwitchHint'), !!c.killSwitch, 'conn-flag').replace('data-value=', 'data-cmd="setKillSwitch" data-value=') + '</div>';
      return out + '<button class="btn ghost wide danger-text" data-action="conn-reset">' + A.sym('restart_alt') + esc(t('connection.reset')) + '</button>';
    },
  };

  A.screens.geodata = {
    render() {
      const c = conn(), g = geo();
      let out = A.topbar(t('geodata.title')) + '<p>' + esc(t('geodata.intro')) + '</p><div class="card"><p class="row-title">' + esc(geoSummary()) + '</p>';
      if (g.error && !g.running) out += '<p class="form-error">' + esc(A.errorText(g.error)) + '</p>';
      if (g.running) {
        const pct = Math.round((Number(g.progress) || 0) * 100);
        out += '<div class="progress" role="progressbar" aria-valuenow="' + pct + '"><span style="width:' + pct + '%"></span></div>';
        out += '<button class="btn ghost" data-action="geo-cancel">' + esc(t('common.cancel')) + '</button>';
      } else {
        out += '<button class="btn primary" data-action="geo-download">' + A.sym('download') + esc(t(g.installed ? 'geodata.update' : 'geodata.download')) + '</button>';
        if (g.installed && !c.serviceRules) out += ' <button class="btn ghost" data-action="geo-remove">' + esc(t('geodata.remove')) + '</button>';
      }
      return out + '</div><p class="footnote">' + esc(t('geodata.source')) + '</p>';
    },
  };

  // ---- routing ----
  A.screens.routing = {
    enter() { const c = conn(); A.ui.routing = { serviceRules: !!c.serviceRules, text: (c.domains || []).join('\n'), error: '', saved: false }; },
    render() {
      const ui = A.ui.routing, g = geo();
      let out = A.topbar(t('routing.title')) + '<div class="card">' + A.toggle(t('routing.serviceRules'), t('routing.serviceRulesHint'), ui.serviceRules, 'routing-rules');
      if (ui.serviceRules && !g.installed) {
        out += '<div class="banner warn">' + A.sym('warning') + '<span class="banner-text">' + esc(g.running ? t('geodata.downloading', { n: Math.round((Number(g.progress) || 0) * 100) }) : t('routing.needsBase')) + '</span>' +
          (g.running ? '' : '<button class="link" data-action="go" data-value="geodata">' + esc(t('geodata.download')) + '</button>') + '</div>';
      }
      out += '</div><form class="card" data-submit="routing-save" novalidate><label class="label" for="routing-text">' + esc(t('routing.exclusions')) + '</label>' +
        '<textarea id="routing-text" class="field area" data-bind="routing.text" rows="6" placeholder="example.com\nexample.org" spellcheck="false">' + esc(ui.text) + '</textarea>' +
        '<p class="hint">' + esc(t('routing.exclusionsHint')) + '</p><button class="btn primary">' + esc(t('common.save')) + '</button>' +
        (ui.saved ? ' <span class="saved" role="status">' + A.sym('check') + esc(t('connection.saved')) + '</span>' : '') + '</form>' +
        (ui.error ? '<p class="form-error" role="alert">' + esc(ui.error) + '</p>' : '');
      const hasDomains = ui.text.trim() !== '';
      return out + '<p class="footnote">' + esc(t(!ui.serviceRules && !hasDomains ? 'routing.allHint' : ui.serviceRules ? 'routing.serverHint' : 'routing.customHint')) + '</p>';
    },
  };
  async function saveRouting() {
    const ui = A.ui.routing;
    const domains = ui.text.split(/[\s,;]+/).filter(Boolean);
    ui.error = ''; ui.saved = false;
    try {
      await A.call('setRouting', { serviceRules: ui.serviceRules, domains });
      ui.text = (conn().domains || domains).join('\n'); ui.saved = true;
    } catch (err) {
      ui.error = err.reason && err.code === 'invalid_routing_domain' ? t('routing.badDomain', { domain: err.reason }) : A.errorText(err);
    }
    A.render();
  }

  // ---- split tunnelling ----
  const lower = (s) => String(s || '').toLowerCase();
  const baseName = (p) => String(p || '').split(/[\\/]/).pop();
  A.screens.split = {
    enter() {
      const c = conn();
      const ui = A.ui.split = { enabled: !!c.splitEnabled, mode: c.splitMode || 'only', apps: (c.splitApps || []).slice(), query: '', hideSystem: true, processes: null, error: '', manual: '' };
      A.call('processes').then((list) => { ui.processes = Array.isArray(list) ? list : []; }, () => { ui.processes = []; }).then(() => A.render());
    },
    render() {
      const ui = A.ui.split;
      let out = A.topbar(t('split.title')) + '<div class="card">' + A.toggle(t('split.enable'), t('split.enableHint'), ui.enabled, 'split-enable');
      if (ui.error) out += A.errorBanner(ui.error);
      if (ui.enabled) {
        out += '<div class="radios" role="radiogroup">' + ['only', 'exclude'].map((m) => '<button class="row" role="radio" aria-checked="' + (ui.mode === m) + '" data-action="split-mode" data-value="' + m + '">' +
          A.sym(ui.mode === m ? 'radio_button_checked' : 'radio_button_unchecked', 'row-icon') + '<span class="row-text"><span class="row-title">' + esc(t('split.' + m)) + '</span><span class="row-hint">' + esc(t('split.' + m + 'Hint')) + '</span></span></button>').join('') + '</div>';
      }
      out += '</div><div class="list-head"><h2>' + esc(t('split.count', { n: ui.apps.length })) + '</h2>' + (ui.apps.length ? '<button class="link" data-action="split-clear">' + esc(t('split.clear')) + '</button>' : '') + '</div>';
      out += '<input id="split-query" class="field" type="search" data-bind="split.query" value="' + esc(ui.query) + '" placeholder="' + esc(t('split.search')) + '" aria-label="' + esc(t('split.search')) + '">' +
        '<label class="check"><input type="checkbox" data-bind="split.hideSystem"' + (ui.hideSystem ? ' checked' : '') + '> ' + esc(t('split.hideSystem')) + '</label>';
      const chosen = new Set(ui.apps.map(lower));
      const q = lower(ui.query).trim();
      const match = (name, path) => !q || lower(name).includes(q) || lower(path).includes(q);
      let rows = '';
      if (ui.processes === null) rows = A.loading(t('split.loading'));
      else {
        const procs = ui.processes;
        const running = new Set(procs.flatMap((p) => [lower(p.name), lower(p.path)]));
        const byName = (a, b) => String(a.name).localeCompare(String(b.name), A.locale());
        const orphans = ui.apps.filter((a) => !running.has(lower(a)) && match(baseName(a), a)).map((a) => ({ name: baseName(a), path: a, key: a }));
        const visible = procs.filter((p) => match(p.name, p.path) && (!ui.hideSystem || !p.system || chosen.has(lower(p.name)))).map((p) => ({ name: p.name, path: p.path, key: p.name }));
        const list = orphans.sort(byName).concat(visible.filter((p) => chosen.has(lower(p.key))).sort(byName), visible.filter((p) => !chosen.has(lower(p.key))).sort(byName));
        rows = list.length ? '<div class="card list">' + list.map((p) => {
          const on = chosen.has(lower(p.key));
          return '<button class="row" role="checkbox" aria-checked="' + on + '" data-action="split-app" data-value="' + esc(p.key) + '">' + A.sym(on ? 'check_box' : 'check_box_outline_blank', 'row-icon') +
            '<span class="row-text"><span class="row-title">' + esc(p.name) + '</span>' + (p.path && p.path !== p.name ? '<span class="row-hint">' + esc(p.path) + '</span>' : '') + '</span></button>';
        }).join('') + '</div>' : '<p class="hint">' + esc(t('split.noProcesses')) + '</p>';
      }
      out += rows + '<form class="card" data-submit="split-manual" novalidate><label class="label" for="split-manual">' + esc(t('split.manual')) + '</label>' +
        '<input id="split-manual" class="field" data-bind="split.manual" value="' + esc(ui.manual) + '" autocomplete="off"><p class="hint">' + esc(t('split.manualHint')) + '</p>' +
        '<button class="btn ghost"' + (ui.manual.trim() ? '' : ' disabled') + '>' + esc(t('common.add')) + '</button></form>';
      if (ui.chooseFirst) out += '<p class="hint" role="status">' + esc(t('split.chooseFirst')) + '</p>';
      return out;
    },
  };
  async function saveSplit() {
    const ui = A.ui.split;
    ui.error = '';
    try { await A.call('setSplit', { enabled: ui.enabled, mode: ui.mode, apps: ui.apps }); } catch (err) { ui.error = A.errorText(err); }
    A.render();
  }

  // ---- DNS ----
  A.screens.dns = {
    enter() { const c = conn(); A.ui.dns = { mode: c.dnsMode || '', custom: c.customDns || '', error: '' }; },
    render() {
      const ui = A.ui.dns;
      let out = A.topbar(t('dns.title')) + '<p>' + esc(t('dns.intro')) + '</p><div class="card list" role="radiogroup">' + [['', 'profile'], ['system', 'system'], ['custom', 'custom']].map(([m, k]) =>
        '<button class="row" role="radio" aria-checked="' + (ui.mode === m) + '" data-action="dns-mode" data-value="' + m + '">' + A.sym(ui.mode === m ? 'radio_button_checked' : 'radio_button_unchecked', 'row-icon') +
        '<span class="row-text"><span class="row-title">' + esc(t('dns.' + k)) + '</span><span class="row-hint">' + esc(t('dns.' + k + 'Hint')) + '</span></span></button>').join('') + '</div>';
      if (ui.mode === 'custom') {
        out += '<form class="card" data-submit="dns-save" novalidate><label class="label" for="dns-custom">' + esc(t('dns.address')) + '</label>' +
          '<input id="dns-custom" class="field" data-bind="dns.custom" value="' + esc(ui.custom) + '" placeholder="1.1.1.1" inputmode="decimal" autocomplete="off">' +
          '<button class="btn primary"' + (ui.custom.trim() ? '' : ' disabled') + '>' + esc(t('common.save')) + '</button></form>';
      }
      return out + (ui.error ? '<p class="form-error" role="alert">' + esc(ui.error) + '</p>' : '');
    },
  };
  async function saveDNS() {
    const ui = A.ui.dns;
    ui.error = '';
    try { await A.call('setDNS', { mode: ui.mode, custom: ui.mode === 'custom' ? ui.custom.trim() : '' }); } catch (err) {
      ui.error = err.code === 'invalid_custom_dns_server' || err.reason === 'invalid_custom_dns_server' ? t('dns.addressError') : A.errorText(err);
    }
    A.render();
  }

  // ---- extra masking ----
  A.screens.advanced = {
    enter() {
      const c = conn();
      A.ui.advanced = { fragment: !!c.fragment, length: String(c.fragmentLength || 100), interval: String(c.fragmentInterval ?? 10), noise: !!c.noise, error: '', saved: false };
    },
    render() {
      const ui = A.ui.advanced;
      let out = A.topbar(t('advanced.title')) + '<p>' + esc(t('advanced.intro')) + '</p><div class="card">' + A.toggle(t('advanced.fragment'), t('advanced.fragmentHint'), ui.fragment, 'adv-fragment');
      if (ui.fragment) {
        out += '<form data-submit="adv-save" novalidate><label class="label" for="adv-length">' + esc(t('advanced.length')) + '</label><input id="adv-length" class="field" inputmode="numeric" data-bind="advanced.length" value="' + esc(ui.length) + '">' +
          '<p class="hint">' + esc(t('advanced.lengthHint')) + '</p><label class="label" for="adv-interval">' + esc(t('advanced.interval')) + '</label><input id="adv-interval" class="field" inputmode="numeric" data-bind="advanced.interval" value="' + esc(ui.interval) + '">' +
          '<p class="hint">' + esc(t('advanced.intervalHint')) + '</p><button class="btn primary">' + esc(t('common.save')) + '</button></form>';
      }
      out += A.toggle(t('advanced.noise'), t('advanced.noiseHint'), ui.noise, 'adv-noise') + '</div>';
      if (ui.saved) out += '<p class="saved" role="status">' + A.sym('check') + esc(t('connection.saved')) + '</p>';
      return out + (ui.error ? '<p class="form-error" role="alert">' + esc(ui.error) + '</p>' : '');
    },
  };
  const whole = (text, lo, hi) => /^\d+$/.test(String(text).trim()) && Number(text) >= lo && Number(text) <= hi;
  async function saveAdvanced() {
    const ui = A.ui.advanced;
    ui.error = ''; ui.saved = false;
    if (!whole(ui.length, 1, 1500)) { ui.error = t('advanced.lengthError'); A.render(); return; }
    if (!whole(ui.interval, 0, 1000)) { ui.error = t('advanced.intervalError'); A.render(); return; }
    try {
      await A.call('setAdvanced', { fragment: ui.fragment, fragmentLength: Number(ui.length), fragmentInterval: Number(ui.interval), noise: ui.noise });
      ui.saved = true;
    } catch (err) { ui.error = A.errorText(err); }
    A.render();
  }

  Object.assign(A.actions, {
    reconnect: () => A.run('reconnect').catch(() => {}),
    'conn-flag': (v, el) => A.run(el.getAttribute('data-cmd'), { enabled: v === '1' }).catch(() => {}),
    'conn-reset': async () => {
      if (await A.confirm(t('connection.resetTitle'), t('connection.resetBody'), t('connection.reset'), null, true)) A.run('resetConnection').catch(() => {});
    },
    'geo-download': () => A.run('geoDownload').catch(() => {}),
    'geo-remove': () => A.run('geoRemove').catch(() => {}),
    'geo-cancel': () => A.run('geoCancel').catch(() => {}),
    'routing-rules': () => { A.ui.routing.serviceRules = !A.ui.routing.serviceRules; saveRouting(); },
    'routing-save': saveRouting,
    'split-enable': () => {
      const ui = A.ui.split;
      ui.chooseFirst = false;
      if (!ui.enabled && !ui.apps.length) { ui.chooseFirst = true; A.render(); return; }
      ui.enabled = !ui.enabled; saveSplit();
    },
    'split-mode': (v) => { A.ui.split.mode = v === 'exclude' ? 'exclude' : 'only'; saveSplit(); },
    'split-clear': () => { const ui = A.ui.split; ui.apps = []; ui.enabled = false; saveSplit(); },
    'split-app': (v) => {
      const ui = A.ui.split;
      const i = ui.apps.findIndex((a) => lower(a) === lower(v));
      if (i >= 0) ui.apps.splice(i, 1); else ui.apps.push(v);
      ui.chooseFirst = false;
      if (!ui.apps.length) ui.enabled = false;
      saveSplit();
    },
    'split-manual': () => {
      const ui = A.ui.split;
      let name = ui.manual.trim().replace(/^"+|"+$/g, '').trim();
      if (!name) return;
      if (!/[\\/]/.test(name) && !/\.exe$/i.test(name)) name += '.exe';
      if (!ui.apps.some((a) => lower(a) === lower(name))) ui.apps.push(name);
      ui.manual = ''; ui.chooseFirst = false;
      saveSplit();
    },
    'dns-mode': (v) => { const ui = A.ui.dns; ui.mode = ['', 'system', 'custom'].includes(v) ? v : ''; ui.error = ''; if (ui.mode !== 'custom') saveDNS(); else A.render(); },
    'dns-save': () => { if (A.ui.dns.custom.trim()) saveDNS(); },
    'adv-fragment': () => { const ui = A.ui.advanced; ui.fragment = !ui.fragment; if (!ui.fragment || (whole(ui.length, 1, 1500) && whole(ui.interval, 0, 1000))) saveAdvanced(); else A.render(); },
    'adv-noise': () => { A.ui.advanced.noise = !A.ui.advanced.noise; saveAdvanced(); },
    'adv-save': saveAdvanced,
  });
})();
