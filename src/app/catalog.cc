// Subscriptions, locations and location configurations of the account.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <thread>

#include "app/service.h"
#include "app/settings_rules.h"
#include "base/json_record.h"
#include "base/time_text.h"
#include "api/netx.h"
#include "coreconf/coreconf.h"

namespace qorv::app {
namespace {

// Loads the account's subscriptions and locations, keeps the stored selection valid against them,
// fetches tunnel configurations and times TCP connects to their endpoints. In the background,
// refresh calls load, which settles the subscription and passes it to loadLocations; that one may
// fall back to fetchConfig, which measureLatency uses too. The lists and caches behind mu_ are
// shared between these paths, so network calls run with the lock released. A pass remembers epoch_
// at its start and compares it again before storing, so results for an account left in the
// meantime are dropped.
constexpr auto kLoadDeadline = std::chrono::seconds(60);

// An empty locationId is a valid key part: "s1" with no location gives "s1|", the entry that
// loadLocations and measureLatency share.
std::string ConfigKey(const std::string& subscriptionId, const std::string& locationId) {
  return subscriptionId + "|" + locationId;
}


// Covers the whole measurement, the configuration fetch included, while kLatencyDial limits one
// connect. If 12 endpoints each use up their 5 seconds, five dialers need three rounds, about 15
// seconds.
constexpr auto kLatencyDeadline = std::chrono::seconds(40);
constexpr auto kLatencyDial = std::chrono::seconds(5);
constexpr std::size_t kLatencyDialers = 5;

// One address to dial. Port 0 means unset; measureLatency queues an endpoint only with a host and
// a port above 0.
struct Endpoint {
  std::string locationId, host;
  int port = 0;
};

}  // namespace

// The epoch is read inside refresh, when the task runs, not when it is requested here.
void Service::startRefresh() {
  spawn([this] { refresh(); });
}

// Runs one load and publishes its outcome. Listeners are told twice, once when loading starts and
// once when it ends.
void Service::refresh() {
  const std::uint64_t epoch = epoch_;
  {
    std::lock_guard lock(mu_);
    // A load still running for an account that was left since does not stop
    // the new account from loading.
    if (loading_ && loadingEpoch_ == epoch) return;
    loading_ = true;
    loadingEpoch_ = epoch;
  }
  changed();
  auto deadline = CancelSource::WithTimeout(lifetimeToken_, kLoadDeadline);
  auto r = load(deadline.GetToken(), epoch);
  bool current = false;
  {
    std::lock_guard lock(mu_);
    // Only the load that still owns loadingEpoch_ may clear the flag; otherwise an old account's
    // load, ending late, would hide that the new one is still loading.
    if (loadingEpoch_ == epoch) loading_ = false;
    current = epoch_ == epoch;
    if (current) loadError_ = r ? std::string() : userError(r.error()).code;
  }
  changed();
  // The cache is written only after a successful load for the current account, so a failure leaves
  // the last saved state alone.
  if (r && current) saveAccountCache();
}

// Fetches the user, then the subscriptions, then the locations of the chosen subscription. An
// epoch change seen while storing ends the load without an error.
Result<void> Service::load(const Token& t, std::uint64_t epoch) {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto me = (*c)->Me(t);
  // Only an expired session stops the load here. Other failures of Me are tolerated, since the
  // subscriptions can be loaded without the user record.
  if (!me && ApiCode(me.error()) == codes::kSessionExpired) return std::unexpected(me.error());
  if (me && epoch_ == epoch) (void)store_->SetUser(*me);

  auto subs = (*c)->Subscriptions(t);
  if (!subs) return std::unexpected(subs.error());
  const store::Settings settings = store_->Settings();
  std::string choice;
  // The stored subscription is kept while the account still has it; otherwise the first one is
  // taken. With "b" stored and "a", "c" returned, the choice becomes "a"; with an empty list it
  // stays empty.
  if (std::any_of(subs->begin(), subs->end(), [&](const api::Subscription& s) { return s.id == settings.subscriptionId; })) {
    choice = settings.subscriptionId;
  } else if (!subs->empty()) {
    choice = subs->front().id;
  }
  const bool switched = choice != settings.subscriptionId;
  if (switched) {
    auto saved = store_->UpdateSettings([&](store::Settings& s) {
      // The epoch is checked inside the update, so a load that has gone stale leaves the settings
      // of the next account unchanged.
      if (epoch_ != epoch) return;
      s.subscriptionId = choice;
      s.locationId.clear();
    });
    if (!saved) return std::unexpected(saved.error());
  }
  {
    std::lock_guard lock(mu_);
    if (epoch_ != epoch) return {};
    subscriptions_ = std::move(*subs);
    // Locations and latencies belong to one subscription; shown under
    // another they would be selectable there.
    if (switched || choice.empty()) {
      locations_.clear();
      latency_.clear();
    }
  }
  notifyExpiry();
  maybeDownloadGeoData();
  if (choice.empty()) return {};
  return loadLocations(t, choice, epoch);
}

Result<void> Service::loadLocations(const Token& t, const std::string& subscriptionId, std::uint64_t epoch) {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto list = (*c)->SubscriptionLocations(t, subscriptionId);
  // A server that answers "not configured" for the list is asked for the configuration instead,
  // and the locations are copied from there as plain api::Location parts.
  if (!list && ApiCode(list.error()) == codes::kNotConfigured) {
    auto config = fetchConfig(t, subscriptionId, "");
    if (!config) return std::unexpected(config.error());
    std::vector<api::Location> fromConfig;
    for (const auto& l : config->locations) fromConfig.push_back(static_cast<const api::Location&>(l));
    list = std::move(fromConfig);
  }
  if (!list) return std::unexpected(list.error());
  const std::string stored = store_->Settings().locationId;
  // A stored location that has vanished or is no longer supported is cleared. The update compares
  // it with stored again, so a location picked in the meantime survives.
  if (LocationOrAuto(stored) != "auto" &&
      std::none_of(list->begin(), list->end(), [&](const api::Location& l) { return l.id == stored && l.supported; })) {
    auto saved = store_->UpdateSettings([&](store::Settings& s) {
      if (epoch_ == epoch && s.locationId == stored) s.locationId.clear();
    });
    if (!saved) return std::unexpected(saved.error());
  }
  std::lock_guard lock(mu_);
  if (epoch_ == epoch) locations_ = std::move(*list);
  return {};
}

// Accepts only an id from the loaded list. Choosing the current subscription again keeps its
// location and latencies but still starts a refresh.
CommandResult Service::selectSubscription(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (id.empty() || std::none_of(subscriptions_.begin(), subscriptions_.end(),
                                   [&](const api::Subscription& s) { return s.id == id; })) {
      return std::unexpected(MakeUserError(codes::kBadRequest));
    }
  }
  bool switched = false;
  auto saved = store_->UpdateSettings([&](store::Settings& s) {
    switched = s.subscriptionId != id;
    // A location belongs to its subscription, so it is cleared in the same update that changes the
    // id.
    if (switched) s.locationId.clear();
    s.subscriptionId = id;
  });
  if (!saved) return std::unexpected(saved.error());
  if (switched) {
    std::lock_guard lock(mu_);
    locations_.clear();
    latency_.clear();
  }
  changed();
  startRefresh();
  return View();
}

// "auto" needs no lookup; any other id must be in the loaded list and supported.
CommandResult Service::selectLocation(const std::string& id) {
  const std::string wanted = LocationOrAuto(id);
  if (wanted != "auto") {
    std::lock_guard lock(mu_);
    if (std::none_of(locations_.begin(), locations_.end(),
                     [&](const api::Location& l) { return l.id == wanted && l.supported; })) {
      return std::unexpected(MakeUserError(codes::kNoLocation));
    }
  }
  std::string before;
  auto saved = store_->UpdateSettings([&](store::Settings& s) {
    before = s.locationId;
    s.locationId = wanted;
  });
  if (!saved) return std::unexpected(saved.error());
  const std::string previous = LocationOrAuto(before);
  const auto status = tunnel_->State().status;
  // A tunnel that is up or coming up was started for the previous location, so it is restarted,
  // but only if the normalized choice really differs.
  if (previous != wanted && (status == connection::Status::kConnected || status == connection::Status::kConnecting)) {
    auto restarted = restartTunnel();
    if (!restarted) return std::unexpected(restarted.error());
    return View();
  }
  changed();
  return View();
}

// Asks the server with the etag of the cached copy, so an unchanged configuration is answered from
// the cache. The copy is taken under the lock because configs_ may change during the request.
Result<api::TunnelConfig> Service::fetchConfig(const Token& token, const std::string& subscriptionId,
                                                const std::string& locationId) {
  const std::uint64_t epoch = epoch_;
  const std::string key = ConfigKey(subscriptionId, locationId);
  std::optional<api::TunnelConfig> cached;
  {
    std::lock_guard lock(mu_);
    if (auto it = configs_.find(key); it != configs_.end()) cached = it->second;
  }
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto got = (*c)->TunnelConfig(token, subscriptionId, locationId, cached ? cached->etag : std::string());
  if (got && got->notModified) {
    // "Not modified" can only be honoured with a cached copy; without one there is nothing to
    // return, and it counts as a server failure.
    if (cached) return *cached;
    return std::unexpected(MakeUserError(codes::kServerFailure));
  }
  if (got && got->config) {
    bool current = false;
    {
      std::lock_guard lock(mu_);
      current = epoch_ == epoch;
      // If the account changed during the request, the caller still gets its configuration but the
      // cache is left untouched.
      if (current) configs_[key] = *got->config;
    }
    if (current) saveConfigCache();
    return *got->config;
  }
  if (!got && cached && offlineUsable(got.error(), *cached)) return *cached;
  if (!got) return std::unexpected(got.error());
  return std::unexpected(MakeUserError(codes::kServerFailure));
}

// Only network and server failures allow the cached copy; another error, such as an expired
// session, must reach the caller. The limit is strict: a copy valid until 12:00 is refused at
// 12:00 exactly, and so is one whose date does not parse.
bool Service::offlineUsable(const Error& e, const api::TunnelConfig& config) const {
  const std::string code = ApiCode(e);
  if (code != codes::kNoNetwork && code != codes::kServerUnreachable && code != codes::kServerFailure) return false;
  auto until = ParseRfc3339(config.validUntil);
  return until && *until > clock_.Now();
}

Result<void> Service::measureLatency() {
  const std::uint64_t epoch = epoch_;
  {
    const auto status = tunnel_->State().status;
    std::lock_guard lock(mu_);
    // A second run is skipped, and so is one under an active tunnel; both count as success. This
    // return comes before finish exists, so it cannot clear the flag of the run in progress.
    if (measuring_ || (status != connection::Status::kDisconnected && status != connection::Status::kError)) return {};
    measuring_ = true;
  }
  changed();
  // Clears measuring_ and notifies on every later return, including the early error ones. It is
  // declared before the queue and the threads, so it acts after the dialers have been joined.
  struct Finish {
    Service* s;
    ~Finish() {
      {
        std::lock_guard lock(s->mu_);
        s->measuring_ = false;
      }
      s->changed();
    }
  } finish{this};

  const std::string subscriptionId = store_->Settings().subscriptionId;
  if (subscriptionId.empty()) return {};
  auto deadline = CancelSource::WithTimeout(lifetimeToken_, kLatencyDeadline);
  const Token token = deadline.GetToken();
  auto config = fetchConfig(token, subscriptionId, "");
  if (!config) return std::unexpected(config.error());

  std::deque<Endpoint> pending;
  for (const auto& location : api::SupportedConfigLocations(&*config)) {
    auto hp = coreconf::SplitHostPort(coreconf::NodeEndpointOf(location.coreConfig));
    if (!hp.host.empty() && hp.port > 0) pending.push_back(Endpoint{location.id, std::move(hp.host), hp.port});
  }
  // A fixed set of dialers working through the list keeps at most this many
  // connections in flight however long the list is.
  std::mutex queueMu;
  auto work = [&] {
    for (;;) {
      Endpoint e;
      {
        std::lock_guard lock(queueMu);
        if (pending.empty()) return;
        e = std::move(pending.front());
        pending.pop_front();
      }
      // Real elapsed time: this is a measurement of the network, not of the
      // Service's clock.
      const auto started = std::chrono::steady_clock::now();
      auto dialed = api::netx::DialTCP(token, e.host, e.port, kLatencyDial);
      // -1 records a failed dial. A success is at least 1: a connect in 0.4 ms is cut to 0 by the
      // cast and raised to 1.
      int ms = -1;
      if (dialed) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        ms = static_cast<int>(std::clamp<std::int64_t>(spent, 1, std::numeric_limits<int>::max()));
      }
      std::lock_guard lock(mu_);
      if (epoch_ == epoch) latency_[e.locationId] = ms;
    }
  };
  std::vector<std::thread> dialers;
  for (std::size_t i = 0; i < std::min(kLatencyDialers, pending.size()); ++i) dialers.emplace_back(work);
  // The dialers use the queue, the mutex and the token of this frame by reference, so they must
  // end before it returns.
  for (auto& t : dialers) t.join();
  return {};
}

}  // namespace qorv::app
