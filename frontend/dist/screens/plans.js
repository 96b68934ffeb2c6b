// The plans page: choosing a plan and a payment method, by a signed-in user
// or by a guest who gives an e-mail address.
(function () {
  'use strict';
  const A = window.App;
  const esc = A.esc, t = A.t;
  const fresh = (email) => ({ list: null, error: '', plan: null, methods: null, method: null, paying: false, email: email || '', referral: '', showReferral: false, payError: '' });
  A.ui.plans = fresh('');

  A.planPeriod = function (p) {
    let days = Number(p.duration_days) || 0;
    if (!days) days = Math.round((Number(p.duration_minutes) || 0) / 1440);
    if (days >= 360 && days <= 366) return t('plans.year');
    if (days >= 28 && days <= 31) return t('plans.month');
    if (days >= 30 && days <= 359 && days % 30 === 0) return A.plural(days / 30, 'plural.months');
    return A.plural(days, 'plural.days');
  };
  const methodTitle = (m) => (A.lang() !== 'ru' && m.title_en ? m.title_en : m.title || m.code || '');

  function load() {
    const ui = A.ui.plans;
    ui.error = ''; ui.list = null; A.render();
    A.call('plans').then((list) => { ui.list = Array.isArray(list) ? list : []; }, (err) => { ui.error = A.errorText(err); }).then(() => A.render());
  }

  A.screens.plans = {
    enter() { A.ui.plans = fresh(A.ui.plans.email); load(); },
    render() {
      const ui = A.ui.plans, guest = !A.state.signedIn;
      let out = A.topbar(t('plans.title')) + A.orderBanner(A.state) + '<p class="hint">' + esc(t(guest ? 'plans.hintGuest' : 'plans.hint')) + '</p>';
      if (ui.error) return out + A.errorBanner(ui.error, 'plans-reload');
      if (!ui.list) return out + A.loading();
      if (!ui.list.length) return out + '<div class="card"><p>' + esc(t('plans.empty')) + '</p></div>';
      out += '<div class="plans" role="radiogroup" aria-label="' + esc(t('plans.title')) + '">' + ui.list.map((p) => {
        const on = ui.plan === p.id;
        return '<button class="card plan' + (on ? ' selected' : '') + '" role="radio" aria-checked="' + on + '" data-action="plan" data-value="' + esc(p.id) + '">' +
          A.sym(on ? 'radio_button_checked' : 'radio_button_unchecked', 'plan-mark') + '<span class="plan-text"><span class="plan-name">' + esc(p.name || '') + '</span><span class="hint">' + esc(A.planPeriod(p)) +
          (p.device_limit ? ' · ' + esc(A.plural(p.device_limit, 'plural.devices')) : '') + '</span></span><span class="price">' + esc(A.formatPrice(p.price_minor || 0, p.currency)) + '</span></button>';
      }).join('') + '</div>';
      if (ui.plan && !ui.methods) out += A.loading();
      if (ui.methods) {
        const chosen = ui.methods.find((m) => m.code === ui.method);
        out += '<h2 class="section-title">' + esc(t('plans.payment')) + '</h2><div class="tiles" role="radiogroup">' + ui.methods.map((m) =>
          '<button class="tile' + (m.code === ui.method ? ' selected' : '') + '" role="radio" aria-checked="' + (m.code === ui.method) + '" data-action="method" data-value="' + esc(m.code) + '">' +
          A.sym(m.code === ui.method ? 'radio_button_checked' : 'radio_button_unchecked') + '<span class="tile-text"><span class="tile-name">' + esc(methodTitle(m)) + '</span><span class="tile-hint">' + esc(A.formatPrice(m.amount_minor || 0, m.currency)) + '</span></span></button>').join('') + '</div>';
        out += '<form data-submit="pay" novalidate>';
        if (guest) {
          out += '<label class="label" for="plans-email">' + esc(t('plans.email')) + '</label><input id="plans-email" class="field" type="email" data-bind="plans.email" value="' + esc(ui.email) + '" autocomplete="email">' +
            '<p class="hint">' + esc(t('plans.emailHint')) + '</p>';
        }
        if (ui.showReferral || ui.referral) {
          out += '<label class="label" for="plans-referral">' + esc(t('plans.referral')) + '</label><input id="plans-referral" class="field" data-bind="plans.referral" value="' + esc(ui.referral) + '" maxlength="64" placeholder="A1B2-C3D4" autocomplete="off">' +
            '<p class="hint">' + esc(t('plans.referralHint')) + '</p>';
        } else out += '<button type="button" class="link" data-action="show-referral">' + esc(t('plans.haveReferral')) + '</button>';
        const can = chosen && !ui.paying && (!guest || ui.email.includes('@'));
        out += '<button class="btn primary wide"' + (can ? '' : ' disabled') + '>' + esc(chosen ? t('plans.payWith', { amount: A.formatPrice(chosen.amount_minor || 0, chosen.currency) }) : t('plans.pay')) + '</button></form>' +
          '<p class="hint secure">' + A.sym('lock') + esc(t('plans.secure')) + '</p>' + (ui.payError ? '<p class="form-error" role="alert">' + esc(ui.payError) + '</p>' : '');
      }
      return out;
    },
  };

  Object.assign(A.actions, {
    'plans-reload': load,
    'show-referral': () => { A.ui.plans.showReferral = true; A.render(); },
    plan: async (v) => {
      const ui = A.ui.plans;
      ui.plan = v; ui.methods = null; ui.method = null; ui.payError = ''; A.render();
      try {
        const list = await A.call('paymentMethods', { planId: v });
        if (ui !== A.ui.plans || ui.plan !== v) return;
        ui.methods = Array.isArray(list) ? list : [];
        if (ui.methods.length === 1) ui.method = ui.methods[0].code;
      } catch (err) { if (ui === A.ui.plans && ui.plan === v) { ui.error = A.errorText(err); ui.plan = null; } }
      A.render();
    },
    method: (v) => { A.ui.plans.method = v; A.render(); },
    pay: async () => {
      const ui = A.ui.plans, guest = !A.state.signedIn;
      if (ui.paying || !ui.method || (guest && !ui.email.includes('@'))) return;
      ui.paying = true; ui.payError = ''; A.render();
      try {
        await A.call('checkout', { planId: ui.plan, method: ui.method, referral: ui.referral.trim(), email: guest ? ui.email.trim() : '' });
        A.ui.stack = [];
        if (A.state.signedIn) A.ui.tab = 'home';
      } catch (err) { ui.payError = A.errorText(err); }
      ui.paying = false; A.render();
    },
  });
})();
