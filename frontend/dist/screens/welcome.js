// Shown while nobody is signed in; the sign-in flow joins it with its screens.
(function () {
  'use strict';
  const A = window.App;
  A.screens.welcome = {
    render: () => '<div class="welcome"><div class="brand big">Qorv VPN</div><h1>' + A.esc(A.t('welcome.title')) + '</h1><p>' + A.esc(A.t('welcome.body')) + '</p>' +
      '<button class="btn primary" data-action="go" data-value="signin" disabled>' + A.esc(A.t('welcome.signIn')) + '</button></div>',
  };
})();
