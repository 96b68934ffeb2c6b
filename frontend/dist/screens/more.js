// The "More" tab: appearance and language for now; the other settings pages
// join it with their screens.
(function () {
  'use strict';
  const A = window.App;
  const esc = A.esc, t = A.t;
  const THEMES = ['dark', 'light', 'system'];

  A.screens.more = {
    render() {
      const s = A.state;
      const cats = window.QORV_I18N || {};
      let out = '<h1 class="screen-title">' + esc(t('more.title')) + '</h1>';
      out += '<section class="card"><h2>' + esc(t('settings.language')) + '</h2><select id="language" class="field" data-change="language-pick" aria-label="' + esc(t('settings.language')) + '">' +
        Object.keys(cats).map((code) => '<option value="' + esc(code) + '"' + (code === A.lang() ? ' selected' : '') + '>' + esc(cats[code].languageName || code) + '</option>').join('') + '</select></section>';
      out += '<section class="card"><h2>' + esc(t('theme.title')) + '</h2><div class="segmented" role="radiogroup">' +
        THEMES.map((m) => '<button class="seg' + (s.theme === m ? ' on' : '') + '" role="radio" aria-checked="' + (s.theme === m) + '" data-action="theme-pick" data-value="' + m + '">' + esc(t('theme.' + m)) + '</button>').join('') + '</div>';
      out += A.toggle(t('theme.amoled'), t('theme.amoledHint'), !!s.amoled, 'amoled-pick', A.themeMode() === 'light');
      out += '<div class="accents" role="radiogroup" aria-label="' + esc(t('theme.accent')) + '">' + A.ACCENTS.map((c, i) =>
        '<button class="accent' + (s.accent === c ? ' on' : '') + '" role="radio" aria-checked="' + (s.accent === c) + '" aria-label="' + esc(t('theme.accentN', { n: i + 1 })) + '" data-action="accent-pick" data-value="' + c + '" style="--swatch:' + c + '"></button>').join('') + '</div></section>';
      return out + '<p class="version">' + esc(t('more.version', { v: s.version || '' })) + '</p>';
    },
  };

  Object.assign(A.actions, {
    'language-pick': (v) => A.run('setLanguage', { language: v }).catch(() => {}),
    'theme-pick': (v) => A.run('setTheme', { theme: v }).catch(() => {}),
    'amoled-pick': (v) => A.run('setAmoled', { enabled: v === '1' }).catch(() => {}),
    'accent-pick': (v) => A.run('setAccent', { accent: v }).catch(() => {}),
  });
})();
