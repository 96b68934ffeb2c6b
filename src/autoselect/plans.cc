/*
 * Holds one selection plan at a time, in memory and in a store, and keeps it current from the
 * service. ForConnection answers at once with a valid held plan and refreshes behind it, or else
 * waits for Refresh within a limit. Refresh fetches under refreshMu_, one at a time, and keeps,
 * extends, replaces or drops the plan. mu_ guards the plan and the notes on winners and is free
 * during the fetch.
 */
#include "autoselect/plans.h"

#include <atomic>
#include <thread>

#include "autoselect/internal.h"
#include "base/error_codes.h"
#include "base/time_text.h"

namespace qorv::autoselect {

using namespace std::chrono_literals;

// A cancel source under the caller's token; expired tells the end of the time limit from a cancel
// by the caller.
struct Plans::Limit {
  CancelSource source;
  std::atomic<bool> expired{false};
  explicit Limit(const Token& parent) : source(parent) {}
};

Plans::Plans(PlanDeps deps) : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : SystemClock()) {
  hosts_ = deps_.probeHosts.empty() ? selection::ProbeHosts::Default() : selection::ProbeHosts{deps_.probeHosts};
}

std::shared_ptr<Plans::Limit> Plans::limit(const Token& parent, std::chrono::nanoseconds d) {
  auto l = std::make_shared<Limit>(parent);
  const Token t = l->source.GetToken();
  const Clock* clock = &clock_;
  // The task shares ownership of the limit, so it may outlast the caller. Cancelling source ends
  // its sleep early.
  const bool started = deps_.spawn && deps_.spawn([l, t, clock, d] {
    if (clock->SleepFor(t, d)) return;
    // Set before the cancel, so whoever the cancel wakes already sees it.
    l->expired = true;
    l->source.Cancel();
  });
  // Without a task to end it the bound cannot be kept; the caller's token
  // still ends the wait.
  (void)started;
  return l;
}

void Plans::Load() {
  if (!deps_.load) return;
  auto value = deps_.load();
  if (!value) return;
  auto plan = selection::PlanFromJson(*value);
  if (!plan || !plan->enabled || plan->candidates.empty() || !(clock_.Now() < plan->validUntil)) return;
  std::lock_guard lock(mu_);
  plan_ = std::move(*plan);
}

std::optional<Plan> Plans::cachedLocked(const std::string& subscription) const {
  if (!plan_ || plan_->subscriptionId != subscription || !(clock_.Now() < plan_->validUntil)) return std::nullopt;
  return plan_;
}

// Unlike Cached, also gives a plan that has ended.
std::optional<Plan> Plans::Held(const std::string& subscription) const {
  std::lock_guard lock(mu_);
  if (!plan_ || plan_->subscriptionId != subscription) return std::nullopt;
  return plan_;
}

std::optional<Plan> Plans::Cached(const std::string& subscription) const {
  std::lock_guard lock(mu_);
  return cachedLocked(subscription);
}

void Plans::save(std::optional<Plan> plan) {
  {
    std::lock_guard lock(mu_);
    plan_ = plan;
  }
  // Called without mu_. A null pointer says that no plan is held; otherwise it points to a local,
  // so store must not keep it.
  if (deps_.store) deps_.store(plan ? &*plan : nullptr);
}

PlanChoice Plans::ForConnection(const Token& token, const std::string& subscription) {
  if (auto held = Cached(subscription)) {
    RefreshInBackground(subscription);
    return {std::move(held), true, std::nullopt};
  }
  // The limit covers the wait for another refresh as well as the fetch.
  auto bound = limit(token, kFetchLimit);
  PlanChoice c = Refresh(bound->source.GetToken(), subscription, true);
  bound->source.Cancel();
  // When the limit ran out, the error stems from a cancel the caller did not make, so it is
  // replaced; a cancel by the caller keeps its own error.
  if (c.error && bound->expired && !token.Cancelled()) c.error = UserErr(codes::kServerUnreachable);
  c.cacheHit = false;
  return c;
}

// On true the caller owns refreshMu_; Refresh hands it to a unique_lock through adopt_lock.
bool Plans::lockRefresh(const Token& token, bool wait) {
  if (!wait) return refreshMu_.try_lock();
  // The lock ignores the token, so wait in short slices and look at the
  // token between them.
  while (!refreshMu_.try_lock_for(20ms)) {
    if (token.Cancelled()) return false;
  }
  return true;
}

PlanChoice Plans::Refresh(const Token& token, const std::string& subscription, bool wait) {
  if (!lockRefresh(token, wait)) {
    if (!wait) return {};
    return {std::nullopt, false, token.Err()};
  }
  std::unique_lock refresh(refreshMu_, std::adopt_lock);
  std::optional<Plan> held;
  {
    std::lock_guard lock(mu_);
    // Noted before the fetch, so that failed attempts also count for RefreshIfDue.
    lastAttempt_ = clock_.Steady();
    attempted_ = true;
    held = cachedLocked(subscription);
  }
  // held is empty for an ended plan, which therefore sends no etag.
  auto answer = deps_.fetch(token, subscription, held ? held->etag : std::string());
  if (!answer) {
    const std::string code = deps_.codeOf ? deps_.codeOf(answer.error()) : answer.error().Code();
    if (code == codes::kConfigRevoked || code == codes::kDeviceLimitReached || code == codes::kSubscriptionExpired ||
        code == codes::kSessionExpired) {
      // With these codes even a plan still valid is dropped, and before revoke is called.
      // refreshMu_ is still held then, so revoke must not wait for another Refresh.
      save(std::nullopt);
      if (deps_.revoke) deps_.revoke(subscription, code);
      return {std::nullopt, false, answer.error()};
    }
    // A failed refresh keeps the held plan usable until it ends.
    if (held) return {std::move(held), false, std::nullopt};
    return {std::nullopt, false, answer.error()};
  }
  if (answer->unavailable) {
    Retire(subscription);
    return {};
  }
  if (answer->notModified) {
    if (!held) return {};
    // The end can move later but not earlier.
    if (auto until = ParseRfc3339(answer->validUntil); until && *until > held->validUntil) {
      held->validUntil = *until;
      save(held);
    }
    return {std::move(held), false, std::nullopt};
  }
  if (!answer->response || !answer->response->enabled) {
    Retire(subscription);
    return {};
  }
  const json::Value body = api::ToJson(*answer->response);
  auto plan = selection::PlanFrom(&body, subscription, clock_.Now(), hosts_);
  if (!plan) return {std::nullopt, false, UserErr(codes::kIncompatibleConfig)};
  plan->etag = answer->etag;
  // The winners noted by RememberWinner are carried over into the new plan.
  if (held) plan->verified = held->verified;
  save(plan);
  return {std::move(plan), false, std::nullopt};
}

void Plans::RefreshInBackground(const std::string& subscription) {
  if (!deps_.spawn) return;
  // Uses the lifetime token, since the task outlasts the call, and does not wait if another
  // refresh is running. A new plan arrives through save.
  deps_.spawn([this, subscription] {
    auto bound = limit(deps_.lifetime, kFetchLimit);
    (void)Refresh(bound->source.GetToken(), subscription, false);
    bound->source.Cancel();
  });
}

void Plans::RefreshIfDue(const std::string& subscription) {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    auto held = cachedLocked(subscription);
    if (!held) return;
    const auto since = clock_.Steady() - lastAttempt_;
    const auto left = held->validUntil - clock_.Now();
    // With 6 minutes since the last attempt, a plan with 9 minutes left is due and one with 30 is
    // not; after 20 minutes both are.
    due = !attempted_ || since >= 20min || (since >= 5min && left <= 600s);
  }
  if (due) RefreshInBackground(subscription);
}

void Plans::Retire(const std::string& subscription) {
  {
    std::lock_guard lock(mu_);
    if (!plan_ || plan_->subscriptionId != subscription) return;
  }
  save(std::nullopt);
}

void Plans::Clear() {
  {
    std::lock_guard lock(mu_);
    lastSuccess_.clear();
    failedNode_.clear();
    // Makes the next RefreshIfDue with a valid plan due at once, whatever lastAttempt_ holds.
    attempted_ = false;
  }
  save(std::nullopt);
}

void Plans::RememberWinner(const Plan& used, const std::string& network, const Candidate& winner) {
  const std::string fp = selection::Fingerprint(winner);
  std::optional<Plan> updated;
  {
    std::lock_guard lock(mu_);
    // A known network replaces its own entry; a new one at the limit pushes another out.
    if (!lastSuccess_.contains(network) && lastSuccess_.size() >= kMaxNetworks) lastSuccess_.erase(lastSuccess_.begin());
    lastSuccess_[network] = fp;
    // A refresh may have replaced the plan since it was used, so the winner is noted only if
    // revision and subscription still match.
    if (plan_ && plan_->revision == used.revision && plan_->subscriptionId == used.subscriptionId) {
      updated = *plan_;
      if (updated->verified.size() >= kMaxNetworks) updated->verified.clear();
      updated->verified[network] = fp;
    }
  }
  if (updated) save(std::move(updated));
}

std::string Plans::LastSuccess(const std::string& network) const {
  std::lock_guard lock(mu_);
  auto it = lastSuccess_.find(network);
  return it == lastSuccess_.end() ? std::string() : it->second;
}

void Plans::SetFailedNode(const std::string& node) {
  std::lock_guard lock(mu_);
  failedNode_ = node;
}

std::string Plans::TakeFailedNode() {
  std::lock_guard lock(mu_);
  // Reads and clears under one lock, so a failed node is handed out once.
  return std::exchange(failedNode_, std::string());
}

}  // namespace qorv::autoselect
