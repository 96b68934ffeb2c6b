// The Service's state records that the View shows, and their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "geodata/manager.h"

namespace qorv::app {

struct StageMark {
  std::string stage;
  std::int64_t at = 0;  // Unix milliseconds
};

struct CandidateCheck {
  std::string id, name, code, flag, check;
  std::int64_t at = 0;
};

struct ProgressRecord {
  bool isAuto = false;
  std::vector<StageMark> stages;
  std::vector<CandidateCheck> candidates;
  std::string verifyingId, winnerId;
};

// The tunnel as the View shows it, without live counters.
struct TunnelState {
  std::string status = "disconnected";
  std::string stage, error;
  WallTime since{};
  std::string locationName, transport;
  WallTime pausedUntil{};
  bool isAuto = false;
  std::string locationCode, locationFlag;
  std::optional<ProgressRecord> progress;
};

// Live counters of a connected tunnel.
struct TunnelCounters {
  std::uint64_t rx = 0, tx = 0;
  double rxRate = 0, txRate = 0;
};

struct SubscriptionRecord {
  std::string id, planName, expiresAt;
  std::int64_t usedBytes = 0, trafficLimitBytes = 0, deviceCount = 0, deviceLimit = 0;
  std::string grantedVia;
  std::optional<json::Value> renewal;  // the service's renewal record as it came
};

struct LocationRecord {
  std::string id, name, code, flag;
  bool supported = false;
};

struct SpeedState {
  bool running = false;
  double progress = 0, mbps = 0;
  std::int64_t pingMs = 0;
  std::string error, location;
  bool done = false;
};

struct UpdateAdvice {
  std::string kind, version;
};

using GeoDataState = geodata::State;

json::Value ToJson(const ProgressRecord& p);
// The TunnelView; counters only while connected.
json::Value TunnelViewJson(const TunnelState& t, const std::optional<TunnelCounters>& live);
// "daysLeft" is computed against now.
json::Value SubscriptionViewJson(const SubscriptionRecord& s, WallTime now);
json::Value LocationViewJson(const LocationRecord& l, int latencyMs);
json::Value ToJson(const SpeedState& s);
json::Value ToJson(const UpdateAdvice& u);
json::Value ToJson(const GeoDataState& g);

// Days left until an RFC 3339 expiry, rounded up; 0 when past or unparsable.
std::int64_t DaysLeft(const std::string& expiresAt, WallTime now);

}  // namespace qorv::app
