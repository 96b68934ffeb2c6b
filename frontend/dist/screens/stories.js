// Short illustrated hints shown the first time a section is opened; their
// switches change the settings directly.
(function () {
  'use strict';
  const A = window.App;
  const esc = A.esc, t = A.t;
  const conn = () => (A.state && A.state.connection) || {};

  // Each switch: what it shows, the command it sends with the flipped value.
  const SWITCHES = {
    serviceRules: { title: 'routing.serviceRules', on: () => !!conn().serviceRules, send: (v) => ['setRouting', { serviceRules: v, domains: conn().domains || [] }] },
    autoConnect: { title: 'connection.autoConnect', on: () => !!conn().autoConnect, send: (v) => ['setAutoConnect', { enabled: v }] },
    connectAtLogon: { title: 'connection.connectAtLogon', on: () => !!conn().connectAtLogon, send: (v) => ['setConnectAtLogon', { enabled: v }] },
    restore: { title: 'connection.restore', on: () => !!conn().restore, send: (v) => ['setRestore', { enabled: v }] },
    killSwitch: { title: 'connection.killSwitch', on: () => !!conn().killSwitch, send: (v) => ['setKillSwitch', { enabled: v }] },
    dnsProtection: { title: 'connection.dnsProtection', on: () => !!conn().dnsProtection, send: (v) => ['setDNSProtection', { enabled: v }] },
    fragment: { title: 'advanced.fragment', on: () => !!conn().fragment, send: (v) => ['setAdvanced', adv({ fragment: v })] },
    noise: { title: 'advanced.noise', on: () => !!conn().noise, send: (v) => ['setAdvanced', adv({ noise: v })] },
  };
  function adv(change) {
    const c = conn();
    return Object.assign({ fragment: !!c.fragment, fragmentLength: Number(c.fragmentLength) || 100, fragmentInterval: Number(c.fragmentInterval) || 0, noise: !!c.noise }, change);
  }
  const TOPICS = {
    auto: { icon: 'bolt', slides: [{ key: 'autoPick', icon: 'bolt' }, { key: 'autoManual', icon: 'public' }] },
    routes: { icon: 'alt_route', slides: [{ key: 'rules', icon: 'alt_route', switches: ['serviceRules'], settings: 'routing' }, { key: 'split', icon: 'apps', button: 'split' }] },
    reliability: { icon: 'autorenew', slides: [{ key: 'boot', icon: 'power_settings_new', switches: ['autoConnect', 'connectAtLogon'] }, { key: 'restore', icon: 'autorenew', switches: ['restore'] }] },
    protection: { icon: 'shield', slides: [{ key: 'kill', icon: 'shield', switches: ['killSwitch', 'dnsProtection'] }, { key: 'mask', icon: 'masks', switches: ['fragment', 'noise'], settings: 'advanced' }] },
    tray: { icon: 'keyboard_arrow_up', slides: [{ key: 'tray', icon: 'keyboard_arrow_up' }] },
  };
  A.storyTopics = ['routes', 'reliability', 'protection', 'tray'];
  const shown = new Set();
  let story = null;

  const seen = (topic) => ((A.state && A.state.onboardingSeen) || []).includes(topic);
  A.storyRings = () => '<div class="rings">' + A.storyTopics.map((k) =>
    '<button class="ring' + (seen(k) ? ' seen' : '') + '" data-action="story-open" data-value="' + k + '">' + '<span class="ring-icon">' + A.sym(TOPICS[k].icon) + '</span><span class="ring-name">' + esc(t('stories.topic.' + k)) + '</span></button>').join('') + '</div>';

  function renderStory() {
    const topic = TOPICS[story.topic], n = story.index, slide = topic.slides[n], last = n === topic.slides.length - 1;
    const strip = topic.slides.map((_, i) => '<span class="seg-bar ' + (i < n ? 'done' : i === n ? 'now' : 'later') + '"></span>').join('');
    const switches = (slide.switches || []).map((k) => {
      const sw = SWITCHES[k];
      return A.toggle(t(sw.title), '', sw.on(), 'story-switch', story.busy).replace('data-value=', 'data-key="' + k + '" data-value=');
    }).join('');
    return '<div class="dialog story" role="dialog" aria-modal="true" aria-label="' + esc(t('stories.title')) + '"><div class="strip">' + strip + '</div>' +
      '<div class="story-head"><span class="hint">' + esc(t('stories.counter', { n: n + 1, total: topic.slides.length })) + '</span><button class="icon-btn" data-action="modal-cancel" aria-label="' + esc(t('stories.close')) + '">' + A.sym('close') + '</button></div>' +
      '<div class="story-art">' + A.sym(slide.icon) + '</div><h2>' + esc(t('stories.' + slide.key + 'Title')) + '</h2><p>' + esc(t('stories.' + slide.key + 'Body')) + '</p>' + switches +
      (slide.button ? '<button class="btn ghost" data-action="story-go" data-value="' + slide.button + '">' + esc(t('stories.open')) + '</button>' : '') +
      (slide.settings ? '<button class="link" data-action="story-go" data-value="' + slide.settings + '">' + esc(t('stories.showInSettings')) + '</button>' : '') +
      '<div class="dialog-actions">' + (last ? '' : '<button class="btn ghost" data-action="modal-cancel">' + esc(t('stories.skip')) + '</button>') +
      '<button class="btn primary" data-action="story-next" autofocus>' + esc(t(last ? 'stories.done' : 'stories.next')) + '</button></div></div>';
  }

  A.openStory = function (topic) {
    if (!TOPICS[topic]) return;
    shown.add(topic);
    story = { topic, index: 0, busy: false };
    A.showModal(renderStory).then((v) => {
      const key = story && story.topic;
      const go = v && v.go;
      story = null;
      A.call('markOnboardingSeen', { key }).then(() => A.render(), () => {});
      if (go) A.go(go);
    });
  };
  A.maybeStory = function (topic) {
    if (!A.state || !A.state.signedIn || seen(topic) || A.ui.modal || shown.has(topic)) return;
    shown.add(topic);
    setTimeout(() => { if (!A.ui.modal) A.openStory(topic); }, 0);
  };
  A.hooks = Object.assign(A.hooks || {}, { story: (topic) => { A.maybeStory(topic); return ''; } });

  Object.assign(A.actions, {
    'story-open': (v) => A.openStory(v),
    'story-next': () => {
      if (!story) return;
      if (story.index < TOPICS[story.topic].slides.length - 1) { story.index++; A.render(); } else A.closeModal(true);
    },
    'story-go': (v) => A.closeModal({ go: v }),
    'story-switch': async (v, el) => {
      if (!story || story.busy) return;
      const [method, payload] = SWITCHES[el.getAttribute('data-key')].send(v === '1');
      story.busy = true; A.render();
      try { await A.call(method, payload); } catch (err) { A.toast(A.errorText(err)); }
      if (story) story.busy = false;
      A.render();
    },
  });
})();
