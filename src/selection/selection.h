// The automatic-selection plan: the service's short list of candidate
// servers with a validity period and the probe endpoints, how an answer of
// the service becomes a plan, and the result record every probe and race
// reports.
//
// Plans are immutable values; share them between threads only as copies or
// const references. The allowed probe hosts are read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace qorv::selection {

inline constexpr std::size_t kMaxCandidates = 3;
inline constexpr std::size_t kMaxProbeURLs = 3;
inline constexpr std::size_t kMaxCoreConfigBytes = 20480;

struct Candidate {
  std::string id;
  std::string name;
  std::string coreConfig;
  double score = 0;
  std::string code;  // at most 8 code points
  std::string flag;  // at most 16 code points
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The id, ":" and the lower-case hex SHA-256 of the core config as stored: a
// changed config under the same id is a different candidate.
std::string Fingerprint(const Candidate& candidate);

struct Plan {
  std::string subscriptionId;
  std::string revision;
  std::string etag;
  bool enabled = false;
  WallTime validUntil{};  // exclusive
  WallTime fetchedAt{};
  std::vector<std::string> probeUrls;
  std::vector<Candidate> candidates;
  std::map<std::string, std::string> verified;  // network key -> fingerprint
  friend bool operator==(const Plan&, const Plan&) = default;
};

// True when the plan exists and now is strictly before its end.
bool ValidAt(const Plan* plan, WallTime now);

// The stored form ("auto-plan") and back. Reading refuses records that do not
// hold a usable plan ("invalid_plan").
json::Value PlanToJson(const Plan& plan);
qorv::Result<Plan> PlanFromJson(const json::Value& value);

// The service's apex domain and the hosts under it that may serve probes.
struct ProbeHosts {
  std::vector<std::string> hosts;  // lower-case
  // The set this build was configured with.
  static const ProbeHosts& Default();
};

// Whether the text may be used as a probe endpoint: https on port 443 to one
// of the allowed hosts, without user information, query or fragment.
bool SafeProbeURL(std::string_view url, const ProbeHosts& allowed = ProbeHosts::Default());

// Turns the decoded answer of the service (the JSON object, or nullptr) into
// a plan; nothing when the answer is unusable. Never says why.
std::optional<Plan> PlanFrom(const json::Value* answer, std::string_view subscriptionId, WallTime now,
                             const ProbeHosts& allowed = ProbeHosts::Default());

// Result codes: the complete vocabulary.
namespace codes {
inline constexpr std::string_view kVerified = "verified";
inline constexpr std::string_view kVerifiedBackup = "verified_backup";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kOriginUnavailable = "origin_unavailable";
inline constexpr std::string_view kHashMismatch = "hash_mismatch";
inline constexpr std::string_view kHttpFailed = "http_failed";
inline constexpr std::string_view kInvalidResponse = "invalid_response";
inline constexpr std::string_view kIncompleteBody = "incomplete_body";
inline constexpr std::string_view kBodyInterrupted = "body_interrupted";
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kDns = "dns";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kTls = "tls";
inline constexpr std::string_view kTransportFailed = "transport_failed";
inline constexpr std::string_view kProbeUnavailable = "probe_unavailable";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kProbeCoreFailed = "probe_core_failed";
// A progress notice of a race slot, never a final result.
inline constexpr std::string_view kStarted = "started";
}  // namespace codes

// The outcome of one probe, race slot or verification.
struct Result {
  std::string code;
  std::chrono::nanoseconds duration{0};
  std::int64_t downloaded = 0;

  bool Verified() const { return code == codes::kVerified || code == codes::kVerifiedBackup; }
  bool Busy() const { return code == codes::kRateLimited || code == codes::kOriginUnavailable; }
  // The upload body of a data probe counts only when the probe verified.
  std::int64_t Uploaded() const { return code == codes::kVerified ? 16384 : 0; }
};

}  // namespace qorv::selection
