// Plays the user in the real window of the demo world (loaded beside the
// pages by the test build of the window program, see
// src/shell/testing/driven_main.cc): on the signed-in home screen it presses
// the power button, waits until the page shows the tunnel connected, then
// opens More → Settings and picks another language, checks that the texts on
// screen changed, and goes back to the home screen for the screenshot. Each
// step is reported through the page call "report" as one JSON line.
(function () {
  var TARGET = 'uk';
  function report(o) { return window.qorv.Call('report', JSON.stringify(o)); }
  function $(sel) { return document.querySelector(sel); }
  function text(sel) { var e = $(sel); return e ? e.textContent.trim() : ''; }
  // Dialogs that come by themselves (the diagnostics question, a hint
  // story) are dismissed, as a user would.
  function closeDialog() {
    var cancel = $('.dialog [data-action="modal-cancel"]');
    if (cancel) { cancel.click(); return true; }
    return false;
  }
  // Waits for check() (at most 60 s, checking every 50 ms), then runs then().
  function when(what, check, then) {
    var tries = 0;
    (function poll() {
      closeDialog();
      var v = null;
      try { v = check(); } catch (e) { v = null; }
      if (v) return then(v);
      if (++tries > 1200) return report({ step: what, ok: false, shown: text('#app').slice(0, 400) });
      setTimeout(poll, 50);
    })();
  }
  function start() {
    if (!window.qorv || !window.App) return setTimeout(start, 25);
    when('home', function () { return App.state && App.state.signedIn && $('.status[data-status="disconnected"]') && $('button.power:not([disabled])'); }, function (power) {
      var before = { title: text('.status-title'), lang: document.documentElement.lang };
      report({ step: 'home', ok: true, title: before.title, lang: before.lang });
      power.click();
      when('connected', function () { return $('.status[data-status="connected"]'); }, function () {
        report({ step: 'connected', ok: true, title: text('.status-title') });
        var connectedTitle = text('.status-title');
        $('.tab[data-value="more"]').click();
        when('settings row', function () { return $('.row[data-value="settings"]'); }, function (row) {
          row.click();
          when('language switch', function () { return $('select#language'); }, function (pick) {
            pick.value = TARGET;
            pick.dispatchEvent(new Event('change', { bubbles: true }));
            when('language', function () { return document.documentElement.lang === TARGET && App.state.language === TARGET; }, function () {
              // Home again: the console keeps the home screen on the left;
              // the locations tab is its panel.
              $('.tab[data-value="locations"]').click();
              when('home in ' + TARGET, function () { return $('.status[data-status="connected"]') && !$('.dialog'); }, function () {
                var after = text('.status-title');
                report({ step: 'language', ok: after !== '' && after !== connectedTitle && after === App.t('home.connected'),
                         before: connectedTitle, after: after, lang: document.documentElement.lang });
              });
            });
          });
        });
      });
    });
  }
  start();
})();
