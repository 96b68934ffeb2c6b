// The selection plan of automatic selection: the service's short list of
// candidates for one subscription, kept in memory and in the sealed record
// "auto-plan", refreshed with the service's ETag, and what worked on which
// network.
//
// Threading: every operation may be called from any thread. The lock is
// never held across the network, the store or a Deps call; refreshes are
// exclusive through their own lock, which a waiting caller gives up when
// its token ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "api/records.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/token.h"
#include "selection/selection.h"

namespace qorv::autoselect {

using selection::Candidate;
using selection::Plan;

struct PlanDeps {
  const Clock* clock = nullptr;
  Token lifetime;
  // Runs a counted background task; false when it could not start.
  std::function<bool(std::function<void()>)> spawn;
  // The service's candidates for a subscription, sent with the ETag held.
  std::function<Result<api::AutoCandidatesResult>(const Token&, const std::string& subscription,
                                                  const std::string& etag)>
      fetch;
  // The user-facing code of an error.
  std::function<std::string(const Error&)> codeOf;
  // The sealed record: read, and write (nullptr removes it).
  std::function<std::optional<json::Value>()> load;
  std::function<void(const Plan*)> store;
  // The service ended the subscription's automatic sessions with this code.
  std::function<void(const std::string& subscription, const std::string& code)> revoke;
  // Hosts that probe addresses may name; empty: the build's own.
  std::vector<std::string> probeHosts;
};

// A plan for an attempt, whether it was already held, and why there is none.
struct PlanChoice {
  std::optional<Plan> plan;
  bool cacheHit = false;
  std::optional<Error> error;
};

class Plans {
 public:
  static constexpr std::size_t kMaxNetworks = 8;
  static constexpr auto kFetchLimit = std::chrono::seconds(3);

  explicit Plans(PlanDeps deps);

  // Takes the sealed plan when it is valid, enabled and has candidates.
  void Load();
  // The held plan of this subscription, also when it has ended.
  std::optional<Plan> Held(const std::string& subscription) const;
  // The held plan of this subscription while it is valid.
  std::optional<Plan> Cached(const std::string& subscription) const;
  // The plan for a connection attempt: the held one at once (refreshed in
  // the background), else a fetch bounded to 3 seconds.
  PlanChoice ForConnection(const Token& token, const std::string& subscription);
  // One refresh; with wait false it gives up at once when another runs.
  PlanChoice Refresh(const Token& token, const std::string& subscription, bool wait);
  void RefreshInBackground(const std::string& subscription);
  // Refreshes in the background when the last try is 20 minutes old, or 5
  // minutes old with the plan ending within 10 minutes.
  void RefreshIfDue(const std::string& subscription);
  // Drops the held plan when it belongs to this subscription.
  void Retire(const std::string& subscription);
  // Forgets everything (account reset).
  void Clear();

  // What worked on which network.
  void RememberWinner(const Plan& used, const std::string& network, const Candidate& winner);
  std::string LastSuccess(const std::string& network) const;
  // The node whose automatic session was lost last; taking it clears it.
  void SetFailedNode(const std::string& node);
  std::string TakeFailedNode();

 private:
  void save(std::optional<Plan> plan);
  std::optional<Plan> cachedLocked(const std::string& subscription) const;
  // A token of parent that also ends after d on the injected clock; expired
  // tells whether the time ran out.
  struct Limit;
  std::shared_ptr<Limit> limit(const Token& parent, std::chrono::nanoseconds d);
  bool lockRefresh(const Token& token, bool wait);

  const PlanDeps deps_;
  const Clock& clock_;
  selection::ProbeHosts hosts_;

  std::timed_mutex refreshMu_;
  mutable std::mutex mu_;
  std::optional<Plan> plan_;                     // guarded by mu_
  SteadyTime lastAttempt_{};                     // guarded by mu_
  bool attempted_ = false;                       // guarded by mu_
  std::string failedNode_;                       // guarded by mu_
  std::map<std::string, std::string> lastSuccess_;  // guarded by mu_; network -> fingerprint
};

}  // namespace qorv::autoselect
