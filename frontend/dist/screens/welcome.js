// Shown while nobody is signed in: the welcome screen and every way of
// signing in (a code by e-mail, a password, Telegram).
(function () {
  'use strict';
  const A = window.App;
  const esc = A.esc, t = A.t;
  const LOGIN = () => ({ step: 'email', email: '', code: '', password: '', resendAt: 0, busy: false, error: '', telegramLink: '' });
  A.ui.login = LOGIN();

  const digits = (v) => String(v || '').replace(/\D/g, '').length;
  const hasAt = (v) => String(v || '').includes('@');

  A.footerLinks = function () {
    const links = (A.state && A.state.links) || {};
    return '<footer class="footer-links"><button class="link" data-action="open" data-value="' + esc(links.support || '') + '">' + esc(t('common.support')) + '</button>' +
      '<button class="link" data-action="open" data-value="' + esc(links.privacy || '') + '">' + esc(t('common.privacy')) + '</button></footer>' + A.devNote();
  };

  A.screens.welcome = {
    render: () => {
      const title = esc(t('welcome.title')).split('\n').join('<br>');
      return '<div class="welcome"><div class="welcome-top"><label class="lang-pick">' + A.sym('language') + A.languageSelect('language') + '</label></div>' +
        '<div class="logo" role="img" aria-label="Qorv VPN">' + A.sym('shield_lock', 'logo-sym') + '</div>' +
        '<h1>' + title + '</h1><p class="lead">' + esc(t('welcome.body')) + '</p>' +
        '<button class="btn primary wide" data-action="go" data-value="signin" autofocus>' + esc(t('welcome.signIn')) + '</button>' +
        '<button class="btn ghost wide" data-action="guest-buy">' + A.sym('credit_card') + esc(t('welcome.buy')) + '</button>' +
        A.orderBanner(A.state) + '<p class="hint">' + esc(t('welcome.hint')) + '</p>' + A.footerLinks() + '</div>';
    },
  };

  function stepForm(l) {
    const s = A.state;
    const busy = l.busy ? ' disabled' : '';
    if (s.telegramPending && s.telegramAuto) {
      return '<div class="loading"><span class="spinner"></span>' + esc(t('signin.telegramWaiting')) + '</div><p>' + esc(t('signin.telegramStep1')) + '</p><p class="hint">' + esc(t('signin.telegramAuto')) + '</p>' +
        '<button type="button" class="btn ghost wide" data-action="telegram-reopen">' + esc(t('signin.telegramReopen')) + '</button>' +
        '<button type="button" class="btn ghost wide" data-action="telegram-cancel">' + esc(t('common.cancel')) + '</button>';
    }
    if (s.telegramPending) {
      const web = String((s.links && s.links.web) || 'https://qorv.example/').replace(/\/?$/, '/');
      return '<p>' + esc(t('signin.telegramWaiting')) + '</p><ol class="steps">' + ['telegramStep1', 'telegramStep2', 'telegramStep3'].map((k) => '<li>' + esc(t('signin.' + k)) + '</li>').join('') + '</ol>' +
        '<label class="label" for="login-link">' + esc(t('signin.telegramPaste')) + '</label>' +
        '<input id="login-link" class="field" data-bind="login.telegramLink" value="' + esc(l.telegramLink) + '" placeholder="' + esc(web + 'auth/callback?code=…') + '" autocomplete="off" autofocus>' +
        '<button class="btn primary wide"' + (l.busy || !l.telegramLink.trim() ? ' disabled' : '') + '>' + esc(t('signin.submit')) + '</button>' +
        '<button type="button" class="btn ghost wide" data-action="telegram-cancel">' + esc(t('common.cancel')) + '</button>';
    }
    if (l.step === 'code') {
      const left = Math.ceil((l.resendAt - Date.now()) / 1000);
      return '<p>' + esc(t('signin.codeSentTo', { email: l.email.trim() })) + '</p>' +
        '<label class="label" for="login-code">' + esc(t('signin.code')) + '</label>' +
        '<input id="login-code" class="field code" data-bind="login.code" value="' + esc(l.code) + '" inputmode="numeric" autocomplete="one-time-code" maxlength="9" autofocus>' +
        '<p class="hint">' + esc(t('signin.codeHint')) + '</p>' +
        '<button class="btn primary wide"' + (l.busy || digits(l.code) < 6 ? ' disabled' : '') + '>' + esc(t('signin.submit')) + '</button>' +
        (left > 0 ? '<p class="hint resend">' + esc(t('signin.resendIn', { s: left })) + '</p>'
          : '<button type="button" class="link" data-action="request-code"' + busy + '>' + esc(t('signin.resend')) + '</button>') +
        '<button type="button" class="link" data-action="login-step" data-value="email">' + esc(t('signin.otherEmail')) + '</button>';
    }
    if (l.step === 'password') {
      return '<label class="label" for="login-email">' + esc(t('signin.email')) + '</label>' +
        '<input id="login-email" class="field" type="email" data-bind="login.email" value="' + esc(l.email) + '" autocomplete="username" autofocus>' +
        '<label class="label" for="login-password">' + esc(t('signin.password')) + '</label>' +
        '<input id="login-password" class="field" type="password" data-bind="login.password" value="' + esc(l.password) + '" autocomplete="current-password">' +
        '<button class="btn primary wide"' + (l.busy || !l.email.trim() || !l.password ? ' disabled' : '') + '>' + esc(t('signin.submit')) + A.sym('arrow_forward') + '</button>' +
        '<button type="button" class="btn ghost wide" data-action="login-step" data-value="email">' + esc(t('signin.withCode')) + '</button>';
    }
    return '<p>' + esc(t('signin.hint')) + '</p>' +
      '<label class="label" for="login-email">' + esc(t('signin.email')) + '</label>' +
      '<input id="login-email" class="field" type="email" data-bind="login.email" value="' + esc(l.email) + '" autocomplete="username" autofocus>' +
      '<button class="btn primary wide"' + (l.busy || !hasAt(l.email) ? ' disabled' : '') + '>' + esc(t('signin.getCode')) + A.sym('arrow_forward') + '</button>' +
      '<div class="divider"><span>' + esc(t('signin.or')) + '</span></div>' +
      '<button type="button" class="btn ghost wide" data-action="telegram-start"' + busy + '>' + A.sym('send') + esc(t('signin.telegram')) + '</button>' +
      '<button type="button" class="btn ghost wide" data-action="login-step" data-value="password">' + esc(t('signin.withPassword')) + '</button>';
  }

  A.screens.signin = {
    render: () => {
      const l = A.ui.login;
      const step = A.state.telegramPending ? 'telegram' : l.step;
      return A.topbar(t('signin.title')) + '<form class="signin" data-submit="login-submit" data-step="' + esc(step) + '" novalidate>' + stepForm(l) + '</form>' +
        (l.error ? '<p class="form-error" role="alert">' + esc(l.error) + '</p>' : '') + A.footerLinks();
    },
  };

  // Every sign-in command: busy while it runs, its error under the form.
  async function wrapped(method, payload) {
    const l = A.ui.login;
    l.busy = true; l.error = ''; A.render();
    try { return { r: await A.call(method, payload) }; } catch (err) { l.error = A.errorText(err); return null; } finally { l.busy = false; A.render(); }
  }

  async function requestCode() {
    const l = A.ui.login;
    const done = await wrapped('requestCode', { email: l.email.trim() });
    if (!done) return;
    const r = done.r;
    l.step = 'code'; l.code = '';
    const after = Number(r && r.resendAfter) || 60;
    l.resendAt = Date.now() + after * 1000;
    A.render();
  }

  Object.assign(A.actions, {
    'guest-buy': () => A.go('plans', { guest: true }),
    'request-code': () => { if (!A.ui.login.busy) requestCode(); },
    'login-step': (v) => { A.ui.login.step = ['email', 'code', 'password'].includes(v) ? v : 'email'; A.ui.login.error = ''; A.render(); },
    'telegram-start': () => wrapped('telegramStart'),
    'telegram-reopen': () => A.call('telegramReopen').catch((err) => A.toast(A.errorText(err))),
    'telegram-cancel': () => A.run('telegramCancel').catch(() => {}),
    'login-submit': async () => {
      const l = A.ui.login;
      if (l.busy) return;
      const step = A.state.telegramPending ? 'telegram' : l.step;
      let r;
      if (step === 'email') { if (hasAt(l.email)) requestCode(); return; }
      if (step === 'code' && digits(l.code) >= 6) r = await wrapped('verifyCode', { code: l.code });
      else if (step === 'password' && l.email.trim() && l.password) r = await wrapped('passwordLogin', { email: l.email.trim(), password: l.password });
      else if (step === 'telegram' && l.telegramLink.trim()) r = await wrapped('telegramFinish', { value: l.telegramLink.trim() });
      else return;
      if (r) { A.ui.login = LOGIN(); A.render(); }
    },
  });

  A.ticks.push(() => {
    const l = A.ui.login;
    if (A.state && !A.state.signedIn && l.step === 'code' && l.resendAt > Date.now() - 1000) A.render();
  });
})();
