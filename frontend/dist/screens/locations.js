// The locations screen: "Auto" first, search, sort, latency, selection.
(function () {
  'use strict';
  const A = window.App;
  A.ui.locations = { query: '', sort: 'server', searchOpen: false };
  const esc = A.esc, t = A.t;

  function busyTunnel() { const st = (A.state.tunnel || {}).status; return st === 'connected' || st === 'connecting'; }

  A.locationList = function () {
    const ui = A.ui.locations;
    let list = (A.state.locations || []).filter((l) => l.id !== 'auto');
    const q = (ui.query || '').trim().toLowerCase();
    if (q) list = list.filter((l) => String(l.name || '').toLowerCase().includes(q) || String(l.code || '').toLowerCase() === q);
    if (ui.sort === 'ping') {
      const key = (l) => (!l.supported ? 1e9 : l.latencyMs > 0 ? l.latencyMs : l.latencyMs < 0 ? 1e8 : 1e7);
      list = list.map((l, i) => [key(l), i, l]).sort((a, b) => a[0] - b[0] || a[1] - b[1]).map((x) => x[2]);
    }
    return list;
  };

  function tile(loc, isAuto) {
    const s = A.state, selected = (s.locationId || 'auto') === (isAuto ? 'auto' : loc.id);
    const disabled = !isAuto && !loc.supported;
    const autoLoc = isAuto ? (s.locations || []).find((l) => l.id === 'auto') : null;
    const hint = isAuto ? t('locations.autoHint') : loc.supported ? String(loc.code || '').toUpperCase() : t('locations.unsupported');
    const end = selected ? A.sym('check', 'tile-check') : '<span class="ping">' + esc(A.pingText(isAuto ? autoLoc : loc.supported ? loc : null)) + '</span>';
    return '<button class="tile' + (selected ? ' selected' : '') + '" data-action="location" data-value="' + esc(isAuto ? 'auto' : loc.id) + '"' + (disabled ? ' disabled' : '') + (selected ? ' aria-current="true"' : '') + '>' +
      A.locationBadge(isAuto ? null : loc) + '<span class="tile-text"><span class="tile-name">' + esc(isAuto ? t('locations.auto') : loc.name) + '</span><span class="tile-hint">' + esc(hint) + '</span></span>' + end + '</button>';
  }

  A.screens.locations = {
    enter() {
      const s = A.state;
      if (!s || busyTunnel()) return;
      if (!(s.locations || []).some((l) => l.latencyMs)) A.call('measureLatency').then(() => A.render(), () => {});
    },
    render() {
      const s = A.state, ui = A.ui.locations;
      let out = '<h1 class="screen-title">' + esc(t('locations.title')) + '</h1>';
      if (A.hooks && A.hooks.story) out += A.hooks.story('auto');
      if (!(s.subscriptions || []).length) return out + '<div class="card"><p>' + esc(t('locations.noSubscription')) + '</p></div>';
      const list = A.locationList();
      const measureOff = busyTunnel() || s.measuringLatency;
      out += '<div class="chips"><button class="chip' + (ui.searchOpen ? ' on' : '') + '" data-action="loc-search" aria-label="' + esc(t('locations.search')) + '">' + A.sym('search') + '</button>' +
        '<button class="chip' + (ui.sort === 'ping' ? ' on' : '') + '" data-action="loc-sort" data-value="ping">' + esc(t('locations.sortPing')) + '</button>' +
        '<button class="chip' + (ui.sort === 'server' ? ' on' : '') + '" data-action="loc-sort" data-value="server">' + esc(t('locations.sortServer')) + '</button></div>';
      if (ui.searchOpen) out += '<input id="loc-query" class="field" type="search" data-bind="locations.query" value="' + esc(ui.query) + '" placeholder="' + esc(t('locations.search')) + '" autofocus>';
      out += '<div class="list-head"><h2>' + esc(t('locations.available')) + ' <span class="count">' + esc(A.plural(list.length, t('locations.count'))) + '</span></h2>' +
        '<button class="chip" data-action="measure"' + (measureOff ? ' disabled' : '') + '>' + A.sym('network_ping') + esc(t('locations.measure')) + '</button></div>';
      if (s.measuringLatency) out += '<p class="hint">' + esc(t('locations.measuring')) + '</p>';
      else if (busyTunnel()) out += '<p class="hint">' + esc(t('locations.connectedHint')) + '</p>';
      const tiles = (ui.query.trim() ? [] : [tile(null, true)]).concat(list.map((l) => tile(l, false)));
      out += tiles.length ? '<div class="tiles">' + tiles.join('') + '</div>' : '<p class="hint">' + esc(t('locations.nothingFound')) + '</p>';
      return out + '<p class="footnote">' + esc(t('locations.footnote')) + '</p>';
    },
  };

  Object.assign(A.actions, {
    location: async (v) => {
      try { await A.call('selectLocation', { id: v }); A.setTab('home'); } catch (err) { A.toast(A.errorText(err)); }
    },
    measure: () => A.run('measureLatency').catch(() => {}),
    'loc-sort': (v) => { A.ui.locations.sort = v === 'ping' ? 'ping' : 'server'; A.render(); },
    'loc-search': () => {
      const ui = A.ui.locations;
      ui.searchOpen = !ui.searchOpen;
      if (!ui.searchOpen) ui.query = '';
      A.render();
    },
  });
})();
