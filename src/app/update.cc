// Update advice, the user's desktop notifications that are not the tunnel's,
// and error reports to the service.
#include "app/service.h"
#include "app/update_rules.h"
#include "l10n/l10n.h"

namespace qorv::app {
namespace {

// The waits are uneven: a finished check rests for a day, a failed one for ten minutes, so a short
// outage does not delay the advice for long.
constexpr auto kVersionCheckTimeout = std::chrono::seconds(15);
constexpr auto kCheckAfterAnswer = std::chrono::hours(24);
constexpr auto kCheckAfterFailure = std::chrono::minutes(10);
constexpr auto kReportTimeout = std::chrono::seconds(10);

}  // namespace

// The result tells watchUpdates which wait to use, not whether an update exists: true also covers
// an answer that needs no advice.
bool Service::checkUpdate() {
  auto c = client();
  if (!c) return false;
  // Derived from lifetimeToken_, so the request ends at the timeout or when the service is
  // cancelled, whichever comes first.
  CancelSource limit = CancelSource::WithTimeout(lifetimeToken_, kVersionCheckTimeout);
  auto policy = (*c)->AppVersionPolicy(limit.GetToken(), "windows");
  if (!policy) {
    // A 4xx will not change by asking again in ten minutes.
    const Error* api = policy.error().FindDomain(ErrorDomain::kApi);
    // An error from outside the API domain counts as status 0 and is retried soon, like a 503; a
    // 404 returns true and waits the full day.
    const int status = api ? api->Status() : 0;
    return status >= 400 && status <= 499;
  }
  std::optional<UpdateAdvice> advice = AdviseUpdate(opts_.Version, policy->minSupported, policy->recommended);
  {
    std::lock_guard lock(mu_);
    // Stored even when empty, so a newer policy can clear older advice. The lock ends here because
    // notifyUpdate takes mu_ itself.
    update_ = advice;
  }
  changed();
  notifyUpdate(advice);
  return true;
}

void Service::watchUpdates() {
  while (!lifetimeToken_.Cancelled()) {
    const bool answered = checkUpdate();
    if (clock_.SleepFor(lifetimeToken_, answered ? std::chrono::nanoseconds(kCheckAfterAnswer)
                                                 : std::chrono::nanoseconds(kCheckAfterFailure))) {
      return;
    }
  }
}

void Service::notifyUpdate(const std::optional<UpdateAdvice>& advice) {
  if (!advice || advice->kind != kUpdateRequired) return;
  {
    std::lock_guard lock(mu_);
    // Tested and set under one lock, so two overlapping checks cannot both notify.
    if (updateNotified_) return;
    updateNotified_ = true;
  }
  notify("notify.updateTitle", l10n::T(language(), "notify.updateBody"));
}

CommandResult Service::dismissUpdate() {
  std::optional<UpdateAdvice> advice;
  {
    std::lock_guard lock(mu_);
    advice = update_;
  }
  // A required update cannot be put off: the View comes back and nothing is stored.
  if (!advice || advice->kind != kUpdateRecommended) return View();
  const WallTime now = clock_.Now();
  auto saved = store_->UpdateSettings([&](store::Settings& s) {
    // Version and moment are saved together because ShownUpdate needs both to decide whether the
    // advice is hidden.
    s.updateDismissed = advice->version;
    s.updateDismissedAt = now;
  });
  changed();
  if (!saved) return std::unexpected(MakeUserError(codes::kUnknown, saved.error().Text()));
  return View();
}

void Service::notifyExpiry() {
  const store::Settings s = store_->Settings();
  std::optional<api::Subscription> selected;
  {
    std::lock_guard lock(mu_);
    for (const api::Subscription& sub : subscriptions_) {
      // Copied out, so the settings write and the notification below run without mu_.
      if (sub.id == s.subscriptionId) selected = sub;
    }
  }
  if (!selected) return;
  // The save below replaces the whole map, so one key is remembered at a time; a changed expiry
  // makes a new key and can warn again.
  auto due = DueExpiryWarning(*selected, s.expiryNotified, clock_.Now());
  if (!due) return;
  // Remembered even while notifications are off, so turning them on later
  // does not bring back an old warning.
  (void)store_->UpdateSettings([&](store::Settings& x) { x.expiryNotified = {{due->key, due->threshold}}; });
  const std::string lang = language();
  const std::string body =
      due->daysLeft == 0 ? l10n::T(lang, "notify.expiryToday") : l10n::Plural(lang, "notify.expiryDays", due->daysLeft);
  notify("notify.expiryTitle", body);
}

void Service::notify(std::string_view titleKey, const std::string& body) {
  if (store_->Settings().notificationsOff || !opts_.Notify) return;
  (void)opts_.Notify(l10n::T(language(), titleKey), body);
}

void Service::reportError(const std::string& code) {
  if (code.empty() || !store_->SignedIn() || !store_->Settings().diagnostics) return;
  {
    std::lock_guard lock(mu_);
    // The rule reads and writes errorSent_, so the call stays under mu_.
    if (!AdmitErrorReport(errorSent_, code, clock_.Now())) return;
  }
  auto c = client();
  if (!c) return;
  const std::string appVersion = DiagnosticVersion(opts_.Version);
  const WallTime moment = clock_.Now();
  // The task may run after this call returns, so it owns copies of its values; it also uses this,
  // so the Service must outlive it.
  spawn([this, client = *c, code, appVersion, moment] {
    CancelSource limit = CancelSource::WithTimeout(lifetimeToken_, kReportTimeout);
    // Our core is built with the program: its version is the program's.
    (void)client->SendDiagnostics(limit.GetToken(), code, appVersion, appVersion, moment);
  });
}

}  // namespace qorv::app
