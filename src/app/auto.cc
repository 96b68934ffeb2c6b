// The Service's side of automatic selection: the plan keeper and the
// diagnostics wired to the store and the service, the automatic attempt,
// and the checks of a running automatic session.
#include <algorithm>

#include "app/service.h"
#include "app/update_rules.h"
#include "autoselect/select.h"
#include "base/error_codes.h"

namespace qorv::app {
namespace {

// Connects automatic server selection to the Service. makeAuto() builds the plan keeper and the
// diagnostics from callbacks and must run before the other automatic methods, which use both.
// establishAuto() obtains a plan, lets autoselect::Select pick a node from it and records the
// outcome. Once connected, autoTick() watches whether the plan still holds, and checkSession()
// tests the connection. These two share the list of retired sessions, guarded by retiredMu_:
// sessions that keep running after their plan was withdrawn.
constexpr std::string_view kPlanRecord = "auto-plan";
constexpr std::string_view kEventsRecord = "auto-events";
// The list holds 16 sessions; adding a seventeenth drops the oldest.
constexpr std::size_t kRetiredKept = 16;

// Plan fetch failures after which the configuration's own "auto" location
// stands in.
bool AllowsLegacyAuto(const std::string& code) {
  return code == codes::kNoNetwork || code == codes::kServerFailure || code == codes::kTooManyAttempts ||
         code == codes::kServerUnreachable || code == codes::kIncompatibleConfig;
}

}  // namespace

// The callbacks capture this and the clock's address, so the plan keeper and the diagnostics must
// not outlive the Service.
void Service::makeAuto() {
  autoselect::PlanDeps p;
  p.clock = &clock_;
  p.lifetime = lifetimeToken_;
  p.spawn = [this](std::function<void()> fn) { return spawn(std::move(fn)); };
  p.fetch = [this](const Token& t, const std::string& sub, const std::string& etag) -> Result<api::AutoCandidatesResult> {
    // The client is requested on each fetch rather than captured once, and a failure to get one is
    // returned as the fetch error.
    auto c = client();
    if (!c) return std::unexpected(c.error());
    return (*c)->AutoCandidates(t, sub, etag);
  };
  p.codeOf = [](const Error& e) { return userError(e).code; };
  p.load = [this] { return store_->LoadSealed(kPlanRecord); };
  // A null plan means removal of the sealed record. Storage errors are dropped in both cases, so
  // they can't fail a selection.
  p.store = [this](const selection::Plan* plan) {
    if (plan) {
      (void)store_->SaveSealed(kPlanRecord, selection::PlanToJson(*plan));
    } else {
      (void)store_->RemoveSealed(kPlanRecord);
    }
  };
  p.revoke = [this](const std::string& sub, const std::string& code) {
    const connection::Snapshot t = tunnel_->State();
    // Only a session made for the affected subscription is ended; a manual connection or one for
    // another subscription goes on.
    if (!t.hasSession || t.autoSubscription != sub) return;
    // The number is fixed before the task is spawned, so Lose() names the session seen here and
    // not one that replaced it meanwhile.
    const std::uint64_t session = t.session;
    spawn([this, session, code] { tunnel_->Lose(session, code); });
  };
  p.probeHosts = opts_.ProbeHosts;
  plans_ = std::make_unique<autoselect::Plans>(std::move(p));
  // Loading goes through the p.load callback, so it has to follow the construction above.
  plans_->Load();

  autoselect::DiagnosticsDeps d;
  d.clock = &clock_;
  d.lifetime = lifetimeToken_;
  d.spawn = [this](std::function<void()> fn) { return spawn(std::move(fn)); };
  // Evaluated at each call, so signing out or switching the setting off takes effect without
  // rebuilding the diagnostics.
  d.allowed = [this] { return store_->SignedIn() && store_->Settings().diagnostics; };
  d.load = [this] { return store_->LoadSealed(kEventsRecord); };
  d.save = [this](const json::Value& v) { (void)store_->SaveSealed(kEventsRecord, v); };
  d.remove = [this] { (void)store_->RemoveSealed(kEventsRecord); };
  d.send = [this](const Token& t, const std::vector<api::AutoDiagnosticEvent>& events)
      -> Result<api::AutoDiagnosticsResult> {
    auto c = client();
    if (!c) return std::unexpected(c.error());
    return (*c)->SendAutoDiagnostics(t, events);
  };
  // The core is ours and ships with the program: one version for both.
  d.appVersion = DiagnosticVersion(opts_.Version);
  d.coreVersion = d.appVersion;
  autoDiag_ = std::make_unique<autoselect::Diagnostics>(std::move(d));
}

// A supplied source takes precedence over the system's. If neither names a network, the fixed pair
// "none" and "other" still gives the plan keeper a key to file results under.
app::Network Service::activeNetwork() const {
  if (opts_.ActiveNetwork) return opts_.ActiveNetwork();
  if (auto n = system_->ActiveNetwork()) return app::Network{n->key, n->type};
  return app::Network{"none", "other"};
}

// Makes one automatic attempt. On failure, legacy tells the caller which kind it was: true means
// the configuration's own "auto" location should be tried, false means the returned error is final
// for this attempt.
Result<connection::Prepared> Service::establishAuto(const Token& token, std::uint64_t gen, bool recovery,
                                                    connection::Launch& launch, const store::Settings& s,
                                                    bool& legacy) {
  legacy = false;
  // Steady time, so a change of the wall clock during the attempt doesn't distort the reported
  // duration.
  const SteadyTime started = clock_.Steady();
  const app::Network net = activeNetwork();
  tunnel_->UpdateProgress(gen, [](connection::Progress& p, std::int64_t) { p.isAuto = true; });
  const std::string attemptId = autoDiag_->Begin(net.Type, recovery);
  // Each return below calls this once, so an attempt opened by Begin() is also closed. An attempt
  // started at 100 s and ending at 103 s is reported as 3 s.
  auto finish = [&](const std::string& outcome, const std::string& winner) {
    autoDiag_->Finish(attemptId, outcome, clock_.Steady() - started, winner);
  };

  autoselect::PlanChoice choice = plans_->ForConnection(token, s.subscriptionId);
  if (!choice.plan) {
    // Cancellation is tested before the error code, since a fetch stopped by the user could
    // otherwise look like a network failure and lead to the legacy location.
    if (choice.error && token.Cancelled()) {
      finish("cancelled", "");
      return std::unexpected(token.Err());
    }
    if (choice.error && !AllowsLegacyAuto(userError(*choice.error).code)) {
      finish("failed", "");
      return std::unexpected(*choice.error);
    }
    // Reached when the fetch error is one AllowsLegacyAuto() accepts, or when there is neither a
    // plan nor an error.
    finish("legacy", "");
    legacy = true;
    // Only fills the error side of the result; the caller is meant to look at legacy.
    return std::unexpected(Error(codes::kUnknown));
  }

  autoselect::AttemptInput in;
  in.plan = *choice.plan;
  in.cacheHit = choice.cacheHit;
  in.started = started;
  std::tie(in.options, in.settingsHash) = tunnelOptions(s);
  in.failedNode = plans_->TakeFailedNode();
  // Asked for by network key, the same key RememberWinner() files under below, so a node that
  // worked on one network isn't taken as the last success on another.
  in.lastSuccess = plans_->LastSuccess(net.Key);
  in.networkKey = net.Key;
  in.networkType = net.Type;

  autoselect::SelectDeps d;
  d.engine = opts_.Engine.get();
  d.clock = &clock_;
  d.newProbe = [this] { return newProbe(); };
  d.resolveHosts = [this](const Token& t, const std::vector<std::string>& names) { return resolveHosts(t, names); };
  d.setStage = [this, gen](connection::Stage stage) { tunnel_->SetStage(gen, stage); };
  d.progress = [this, gen](const std::function<void(connection::Progress&, std::int64_t)>& change) {
    tunnel_->UpdateProgress(gen, change);
  };
  // attemptId and cacheHit are captured by value and tie each candidate's report to this attempt.
  d.report = [this, attemptId, cacheHit = in.cacheHit](std::int64_t traffic, const api::AutoDiagnosticCandidate& c) {
    autoDiag_->Candidate(attemptId, traffic, cacheHit, c);
  };
  d.log = [this](bool warning, const std::string& line) {
    log_->Write(warning ? tunnellog::Severity::kWarning : tunnellog::Severity::kInfo, tunnellog::kSourceNetwork, line);
  };
  d.beforeStart = [this](const std::string& config) {
    // The secrets found in a candidate's configuration are registered with the log, so that later
    // lines can be masked.
    for (std::string& secret : coreconf::SecretsOf(config)) log_->AddSecret(std::move(secret));
    log_->CapCoreLogs();
  };
  auto chosen = autoselect::Select(d, token, in, launch);
  if (!chosen) {
    finish(token.Cancelled() ? "cancelled" : "failed", "");
    // A cancelled token takes precedence over whatever error Select returned, matching the outcome
    // just recorded.
    return std::unexpected(token.Cancelled() ? token.Err() : chosen.error());
  }
  plans_->RememberWinner(in.plan, net.Key, chosen->node);
  finish("verified", chosen->node.id);
  log_->Write(tunnellog::Severity::kInfo, tunnellog::kSourceNetwork,
              "connected: " + chosen->node.name + " via " + net.Type);
  return std::move(chosen->prepared);
}

// Returns false only when the plan has expired and a new selection was requested. Manual sessions
// and retired ones return true at once.
bool Service::autoTick(std::uint64_t session, const connection::Prepared& p) {
  if (p.autoNode.empty()) return true;
  {
    std::lock_guard lock(retiredMu_);
    if (std::find(retired_.begin(), retired_.end(), session) != retired_.end()) return true;
  }
  if (auto held = plans_->Held(p.autoSubscription)) {
    // The limit is exclusive: a plan valid until 12:00:00 counts as expired at 12:00:00 exactly.
    // Before that, RefreshIfDue() gets its chance on each tick.
    if (clock_.Now() < held->validUntil) {
      plans_->RefreshIfDue(p.autoSubscription);
      return true;
    }
    // The plan ran out without a refresh: select again (not the node's
    // fault, so it is not marked as failed).
    spawn([this, session] { tunnel_->Lose(session, std::string(codes::kAutoReselect)); });
    return false;
  }
  // No plan is held any more, yet the working connection is kept. Retiring the session makes later
  // ticks return early, so the line below is logged once while the session stays in the list.
  std::lock_guard lock(retiredMu_);
  retired_.push_back(session);
  if (retired_.size() > kRetiredKept) retired_.erase(retired_.begin());
  log_->Write(tunnellog::Severity::kInfo, tunnellog::kSourceNetwork, "auto: plan withdrawn, keeping " + p.locationName);
  return true;
}

// Chooses the check for a running session. A manual session, a retired one or one without probe
// addresses gets the plain probe; the others are checked against their plan's addresses.
connection::CheckResult Service::checkSession(const Token& token, std::uint64_t session,
                                              const connection::Prepared& p) {
  bool retired = p.autoNode.empty();
  if (!retired) {
    // The lock covers only the lookup, so a slow probe doesn't hold up autoTick().
    std::lock_guard lock(retiredMu_);
    retired = std::find(retired_.begin(), retired_.end(), session) != retired_.end();
  }
  if (retired || p.probeUrls.empty()) return connection::ProbeCheck(*opts_.Engine, token, p.probe);
  return autoselect::CheckSession(*opts_.Engine, token, p.probe, p.probeUrls);
}

}  // namespace qorv::app
