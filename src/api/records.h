// The account service's records and their JSON form.
//
// Member names follow the service's JSON keys. Decoding ignores unknown keys,
// leaves missing (or null) members empty and rejects a member of the wrong
// type; the client turns such an answer into "server_failure". Encoding writes
// the members in the service's order; "omitted when empty" members are left
// out when empty, false or 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/token_store.h"

namespace qorv::api {

using store::Session;
using store::User;

struct EmailCodeChallenge {
  std::string challengeId;
  std::int64_t expiresIn = 0;
  std::int64_t resendAfter = 0;
};

struct OIDCStart {
  std::string authorizationUrl;
  std::string transactionId;
  std::string pollToken;
};

struct TVPairing {
  std::string userCode;
  std::string deviceModel;
  std::int64_t expiresIn = 0;
};

struct Device {
  std::string id;
  std::string deviceModel;
  std::string deviceOs;
  std::string osVersion;
  std::string lastSeenAt;  // omitted when empty
  bool isCurrent = false;
};

struct VersionPolicy {
  std::string platform;
  std::string minSupported;  // omitted when empty
  std::string recommended;   // omitted when empty
};

struct Renewal {
  bool enabled = false;
  std::string source;
  bool reversible = false;
  std::string nextChargeAt;  // omitted when empty
  std::int64_t amountMinor = 0;
  std::string currency;
  std::int64_t shortfallMinor = 0;
  std::int64_t balanceMinor = 0;
};

struct Subscription {
  std::string id;  // "subscription_id"
  std::string planName;
  std::string planCode;
  std::string expiresAt;  // omitted when empty
  std::int64_t usedBytes = 0;
  std::int64_t trafficLimitBytes = 0;  // "plan_traffic_limit_bytes"
  std::int64_t deviceCount = 0;
  std::int64_t deviceLimit = 0;  // "plan_device_limit"
  bool autoRenew = false;
  std::string grantedVia;
  std::optional<Renewal> renewal;
};

struct Location {
  std::string id;
  std::string name;
  std::string code;  // omitted when empty
  std::string flag;  // omitted when empty
  bool supported = false;
  bool premiumOnly = false;
};

struct ConfigLocation : Location {
  std::string coreConfig;
};

struct TunnelConfig {
  std::int64_t schemaVersion = 0;
  std::string revision;
  std::string validUntil;
  std::string routingProfile;
  std::vector<ConfigLocation> locations;
  std::string etag;  // from the answer's "ETag" header; never part of the JSON
};

struct AutoCandidateDTO {
  std::string id;
  std::string name;
  std::string code;
  std::string flag;
  std::optional<bool> supported;  // null or absent counts as supported
  std::string coreConfig;
  double score = 0;
};

struct AutoSubscriptionRef {
  std::string id;
  std::optional<std::string> expiresAt;  // null when the subscription does not expire
};

struct AutoCandidatesResponse {
  std::int64_t schemaVersion = 0;
  bool enabled = false;
  std::string revision;
  std::string validUntil;
  AutoSubscriptionRef subscription;
  std::string routingProfile;
  std::vector<std::string> probeUrls;
  std::vector<AutoCandidateDTO> candidates;
};

struct AutoCandidatesResult {
  std::optional<AutoCandidatesResponse> response;
  std::string etag;
  bool notModified = false;
  bool unavailable = false;
  std::string validUntil;
};

struct Plan {
  std::string id;
  std::string code;
  std::string name;
  std::string description;  // omitted when empty
  std::int64_t priceMinor = 0;
  std::string currency;
  std::int64_t durationMinutes = 0;
  std::int64_t durationDays = 0;
  std::optional<std::int64_t> trafficLimitBytes;
  std::optional<std::int64_t> deviceLimit;
};

struct PaymentMethod {
  std::string code;
  std::string title;
  std::string titleEn;  // omitted when empty
  std::int64_t amountMinor = 0;
  std::string currency;
};

struct Order {
  std::string orderId;
  std::string status;
  std::string paymentUrl;
  std::string statusToken;
  std::string returnUrl;
};

struct OrderStatus {
  std::string orderId;
  std::string status;
  std::string updatedAt;  // omitted when empty
  bool subscriptionReady = false;
};

struct OrderRecord {
  std::string orderId;
  std::string kind;
  std::string status;
  std::string planName;  // omitted when empty
  std::int64_t amountMinor = 0;
  std::string currency;
  // each omitted when empty
  std::string paymentSystem;
  std::string providerOrderId;
  std::string providerStatus;
  std::string failureReason;
  std::string createdAt;
  std::string paidAt;
  std::string accessUntil;
};

struct AutoDiagnosticCandidate {
  std::string locationId;
  std::string stage;
  std::string code;
  std::int64_t uploadBytes = 0;
  std::int64_t downloadBytes = 0;
  std::int64_t durationMs = 0;
  std::string phase;  // omitted when empty
};

struct AutoDiagnosticRecovery {
  bool attempted = false;
  std::string outcome;
  std::int64_t durationMs = 0;
};

struct AutoDiagnosticEvent {
  std::string eventId;
  std::string attemptId;
  std::string occurredAt;
  std::string appVersion;
  std::string coreVersion;
  std::string algorithmVersion;
  std::string networkType;
  std::int64_t durationMs = 0;
  std::string outcome;
  std::int64_t attemptsCount = 0;
  std::vector<AutoDiagnosticCandidate> candidates;
  std::optional<std::string> selectedLocationId;  // omitted when absent
  bool cacheHit = false;
  std::optional<AutoDiagnosticRecovery> recovery;  // omitted when absent
  std::int64_t probeTrafficBytes = 0;
};

struct AutoDiagnosticsResult {
  std::vector<std::string> acceptedEventIds;
  bool rejected = false;
};

// Functions over a location configuration.
// The supported locations in order: supported true and a core_config that is
// not blank.
std::vector<ConfigLocation> SupportedConfigLocations(const TunnelConfig* config);
// The location to connect to for an id ("" and "auto" mean the location
// "auto", else the first supported one); nullopt when none fits.
std::optional<ConfigLocation> PickLocation(const TunnelConfig* config, const std::string& locationId);
bool IsSupported(const AutoCandidateDTO& candidate);

// Decoding (from the service's JSON) and encoding (for caches). The user
// record's own encoding is the store's (store::ToJson).
// Every decoder fails with "bad_json_type" naming the member on a wrong type.
Result<User> DecodeUser(const json::Value& v);
Result<Session> DecodeSession(const json::Value& v);
Result<EmailCodeChallenge> DecodeEmailCodeChallenge(const json::Value& v);
Result<OIDCStart> DecodeOIDCStart(const json::Value& v);
Result<TVPairing> DecodeTVPairing(const json::Value& v);
Result<Device> DecodeDevice(const json::Value& v);
Result<VersionPolicy> DecodeVersionPolicy(const json::Value& v);
Result<Renewal> DecodeRenewal(const json::Value& v);
Result<Subscription> DecodeSubscription(const json::Value& v);
Result<Location> DecodeLocation(const json::Value& v);
Result<ConfigLocation> DecodeConfigLocation(const json::Value& v);
Result<TunnelConfig> DecodeTunnelConfig(const json::Value& v);
Result<AutoCandidateDTO> DecodeAutoCandidate(const json::Value& v);
Result<AutoCandidatesResponse> DecodeAutoCandidatesResponse(const json::Value& v);
Result<Plan> DecodePlan(const json::Value& v);
Result<PaymentMethod> DecodePaymentMethod(const json::Value& v);
Result<Order> DecodeOrder(const json::Value& v);
Result<OrderStatus> DecodeOrderStatus(const json::Value& v);
Result<OrderRecord> DecodeOrderRecord(const json::Value& v);
Result<AutoDiagnosticEvent> DecodeAutoDiagnosticEvent(const json::Value& v);

json::Value ToJson(const Session& s);
json::Value ToJson(const Device& d);
json::Value ToJson(const VersionPolicy& p);
json::Value ToJson(const Renewal& r);
json::Value ToJson(const Subscription& s);
json::Value ToJson(const Location& l);
json::Value ToJson(const ConfigLocation& l);
json::Value ToJson(const TunnelConfig& c);
json::Value ToJson(const AutoCandidateDTO& c);
json::Value ToJson(const AutoCandidatesResponse& r);
json::Value ToJson(const Plan& p);
json::Value ToJson(const PaymentMethod& m);
json::Value ToJson(const Order& o);
json::Value ToJson(const OrderStatus& s);
json::Value ToJson(const OrderRecord& r);
json::Value ToJson(const AutoDiagnosticCandidate& c);
json::Value ToJson(const AutoDiagnosticRecovery& r);
json::Value ToJson(const AutoDiagnosticEvent& e);

}  // namespace qorv::api
