// Pure rules of update advice, expiry warnings and error reports: what the
// service's version policy means for this build, whether a dismissed advice
// is still hidden, which expiry warning is due, and whether an error code may
// be sent again. Kept apart from the Service so each is checked against a
// table of inputs and a chosen moment.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "app/view_records.h"
#include "base/clock.h"

namespace qorv::app {

// A program version: three numbers of 1 to 4 digits, compared in order.
struct Version {
  int major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
  // "1.2.0"
  std::string String() const;
};

// Trimmed, cut at the first "-" or "+" (pre-release and build words), then
// one to three dot-separated numbers; missing ones are 0. Anything else,
// also a part of five digits, is no version.
std::optional<Version> ParseVersion(std::string_view text);

inline constexpr std::string_view kUpdateRequired = "required";
inline constexpr std::string_view kUpdateRecommended = "recommended";

// The advice for this build from the service's policy. A minimum this build
// is below makes the update required (to the higher of the minimum and the
// recommendation); otherwise a recommendation above it makes it recommended.
// An own version that is no version gives none; a missing recommendation
// counts as the minimum.
std::optional<UpdateAdvice> AdviseUpdate(std::string_view own, std::string_view minSupported,
                                         std::string_view recommended);

// How long a dismissed recommendation stays hidden.
inline constexpr std::chrono::seconds kUpdateDeferral{604800};

// The advice as the View shows it: a recommendation the user put off for this
// very version stays hidden for a week; a required update always shows.
std::optional<UpdateAdvice> ShownUpdate(const std::optional<UpdateAdvice>& advice, std::string_view dismissedVersion,
                                        WallTime dismissedAt, WallTime now);

// An expiry warning that is due: the key to remember it by, its threshold
// (3, 1 or 0 days) and the whole days left for its text.
struct ExpiryWarning {
  std::string key;
  int threshold = 0;
  std::int64_t daysLeft = 0;
};

// The warning due for the selected subscription now, given the one last
// given. None for a subscription without a readable expiry, one already
// past, one that will renew (renewal on, no shortfall), more than three
// whole days left, or a warning of this threshold (or a later one) already
// given for this expiry. Days left are whole days: under 24 hours left is
// the last day (threshold 0, "today").
std::optional<ExpiryWarning> DueExpiryWarning(const api::Subscription& sub,
                                              const std::map<std::string, std::int64_t>& notified, WallTime now);

// How often one error code is sent to the service at most.
inline constexpr std::chrono::minutes kErrorReportInterval{10};

// Whether an error code may be sent now, given when each was last sent;
// records now for it when so.
bool AdmitErrorReport(std::map<std::string, WallTime>& sent, const std::string& code, WallTime now);

// A version text reduced for the diagnostics: the leading numbers of
// "^v?([0-9]{1,4}(\.[0-9]{1,4}){0,3})", or "0".
std::string DiagnosticVersion(std::string_view text);

}  // namespace qorv::app
