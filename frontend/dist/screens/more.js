// The "More" tab and the application settings.
(function () {
  'use strict';
  const A = window.App;
  const esc = A.esc, t = A.t;
  const THEMES = ['system', 'light', 'dark'];

  A.logSummary = function () {
    const s = A.state;
    if (!s.logLevel) return t('logs.summaryOff');
    return t('logs.summary', { level: t('logs.level.' + s.logLevel), days: s.logRetentionDays || 3 });
  };

  A.screens.more = {
    render() {
      const s = A.state, links = s.links || {};
      let out = '<h1 class="screen-title">' + esc(t('more.title')) + '</h1>';
      out += '<div class="card list">' + A.row('tune', t('more.connection'), '', 'go', 'connection') + A.row('settings', t('more.settings'), '', 'go', 'settings') +
        A.row('article', t('more.logs'), A.logSummary(), 'go', 'logs') + A.row('speed', t('more.speed'), '', 'go', 'speed') + '</div>';
      out += '<div class="card list">' + A.row('chat', t('more.chat'), '', 'open', links.support || '', true) +
        (links.email ? A.row('mail', links.email, t('common.copy'), 'copy', links.email) : '') +
        A.row('policy', t('common.privacy'), '', 'open', links.privacy || '', true) + '</div>';
      out += '<div class="card list">' + A.row('logout', t('more.logout'), '', 'logout') + A.row('delete_forever', t('more.deleteAccount'), '', 'delete-account', '', false, true) + '</div>';
      return out + '<p class="version">' + esc(t('more.version', { v: s.version || '' })) + '</p>' + A.devNote();
    },
  };

  A.screens.settings = {
    render() {
      const s = A.state;
      let out = A.topbar(t('settings.title'));
      out += '<section class="card"><h2>' + esc(t('settings.language')) + '</h2>' + A.languageSelect('language') + '<p class="hint">' + esc(t('settings.languageHint')) + '</p></section>';
      out += '<section class="card"><h2>' + esc(t('theme.title')) + '</h2><div class="segmented" role="radiogroup" aria-label="' + esc(t('theme.title')) + '">' +
        THEMES.map((m) => '<button class="seg' + (s.theme === m ? ' on' : '') + '" role="radio" aria-checked="' + (s.theme === m) + '" data-action="theme-pick" data-value="' + m + '">' + esc(t('theme.' + m)) + '</button>').join('') + '</div>';
      out += A.toggle(t('theme.amoled'), t('theme.amoledHint'), !!s.amoled, 'amoled-pick', A.themeMode() === 'light');
      out += '<h3 class="sub-title">' + esc(t('theme.accent')) + '</h3><div class="accents" role="radiogroup" aria-label="' + esc(t('theme.accent')) + '">' + A.ACCENTS.map((c, i) =>
        '<button class="accent' + (s.accent === c ? ' on' : '') + '" role="radio" aria-checked="' + (s.accent === c) + '" aria-label="' + esc(t('theme.accentN', { n: i + 1 })) + '" data-action="accent-pick" data-value="' + c + '" style="--swatch:' + A.accentShown(i) + '">' +
        (s.accent === c ? A.sym('check') : '') + '</button>').join('') + '</div></section>';
      out += '<section class="card">' + A.toggle(t('settings.notifications'), t('settings.notificationsHint'), !!s.notifications, 'notifications-pick') +
        A.toggle(t('settings.diagnostics'), t('settings.diagnosticsHint'), !!s.diagnostics, 'diagnostics-pick') + '<p class="hint">' + esc(t('settings.diagnosticsNote')) + '</p></section>';
      return out + '<p class="version">' + esc(t('more.version', { v: s.version || '' })) + '</p>';
    },
  };

  Object.assign(A.actions, {
    'theme-pick': (v) => A.run('setTheme', { theme: v }).catch(() => {}),
    'amoled-pick': (v) => A.run('setAmoled', { enabled: v === '1' }).catch(() => {}),
    'accent-pick': (v) => A.run('setAccent', { accent: v }).catch(() => {}),
    'notifications-pick': (v) => A.run('setNotifications', { enabled: v === '1' }).catch(() => {}),
    'diagnostics-pick': (v) => A.run('setDiagnostics', { enabled: v === '1' }).catch(() => {}),
    logout: async () => {
      if (!(await A.confirm(t('more.logoutTitle'), '', t('more.logout')))) return;
      A.run('logout').catch(() => {});
    },
    'delete-account': async () => {
      if (!(await A.confirm(t('more.deleteTitle'), t('more.deleteBody'), t('more.deleteAccount'), null, true))) return;
      try {
        await A.call('deleteAccount');
        await A.showModal(() => '<div class="dialog" role="dialog" aria-modal="true"><h2>' + esc(t('more.deleteAccount')) + '</h2><p>' + esc(t('more.deletedBody')) + '</p>' +
          '<div class="dialog-actions"><button class="btn primary" data-action="modal-ok" autofocus>' + esc(t('common.ok')) + '</button></div></div>');
      } catch (err) { A.toast(A.errorText(err)); }
    },
  });
})();
