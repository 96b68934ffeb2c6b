// The sealed caches that let the program start with the account's picture
// and connect while the service is unreachable. Their errors are ignored:
// they only spare a round trip.
#include "app/service.h"
#include "base/json_record.h"
#include "base/time_text.h"

namespace qorv::app {
namespace {

constexpr std::string_view kAccountCache = "account-cache";
constexpr std::string_view kConfigCache = "configs";

}  // namespace

void Service::loadCaches() {
  if (!store_->SignedIn()) return;
  const std::string storedSubscription = store_->Settings().subscriptionId;
  std::vector<api::Subscription> subs;
  std::vector<api::Location> locs;
  bool haveAccount = false;
  if (auto cache = store_->LoadSealed(kAccountCache); cache && cache->IsObject()) {
    haveAccount = true;
    const json::Value* sid = cache->Find("subscription_id");
    const bool sameSubscription = sid && sid->IsString() && sid->AsString() == storedSubscription;
    if (const json::Value* list = cache->Find("subscriptions"); list && list->IsArray()) {
      for (const auto& v : list->AsArray()) {
        if (auto s = api::DecodeSubscription(v)) subs.push_back(std::move(*s));
      }
    }
    if (const json::Value* list = cache->Find("locations"); sameSubscription && list && list->IsArray()) {
      for (const auto& v : list->AsArray()) {
        if (auto l = api::DecodeLocation(v)) locs.push_back(std::move(*l));
      }
    }
  }
  std::map<std::string, api::TunnelConfig> configs;
  if (auto cache = store_->LoadSealed(kConfigCache); cache && cache->IsObject()) {
    const WallTime now = clock_.Now();
    for (const auto& [key, v] : cache->AsObject()) {
      if (v.IsNull()) continue;
      auto config = api::DecodeTunnelConfig(v);
      if (!config) continue;
      auto until = ParseRfc3339(config->validUntil);
      if (until && *until > now) configs.emplace(key, std::move(*config));
    }
  }
  std::lock_guard lock(mu_);
  if (haveAccount) {
    subscriptions_ = std::move(subs);
    locations_ = std::move(locs);
  }
  configs_ = std::move(configs);
}

void Service::saveAccountCache() {
  // The snapshot is taken inside the record's lock, so a later state is
  // never overwritten by an earlier one; after a reset it is the empty one.
  const std::string sid = store_->Settings().subscriptionId;
  (void)store_->SaveSealedWith(kAccountCache, [&] {
    json::Value subs = json::Value::MakeArray();
    json::Value locs = json::Value::MakeArray();
    {
      std::lock_guard lock(mu_);
      for (const auto& s : subscriptions_) subs.Push(api::ToJson(s));
      for (const auto& l : locations_) locs.Push(api::ToJson(l));
    }
    return json::Writer()
        .Put("subscription_id", sid)
        .Put("subscriptions", std::move(subs))
        .Put("locations", std::move(locs))
        .Put("saved_at", FormatUtc(clock_.Now()))
        .Take();
  });
}

void Service::saveConfigCache() {
  (void)store_->SaveSealedWith(kConfigCache, [&] {
    json::Value table = json::Value::MakeObject();
    std::lock_guard lock(mu_);
    for (const auto& [key, config] : configs_) table.Append(key, api::ToJson(config));
    return table;
  });
}

void Service::clearCaches() {
  (void)store_->RemoveSealed(kAccountCache);
  (void)store_->RemoveSealed(kConfigCache);
}

}  // namespace qorv::app
