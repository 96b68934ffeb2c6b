// How stored settings read when shown or applied: the one place for the
// defaults and the fallbacks of values a user could have stored by hand.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "store/records.h"

namespace qorv::app {

// The accent colours; the first is the default.
inline constexpr std::array<std::string_view, 7> kAccents = {"#bfa0f6", "#f6b0a0", "#a0f6d8", "#a0bcf6",
                                                             "#f6a0d8", "#f6dca0", "#c8f2a0"};

// The log level in force: a known stored level; "" (off) for "off"; for
// anything else "warning" when the older core-log switch is on.
inline std::string EffectiveLogLevel(const store::Settings& s) {
  const std::string& l = s.logLevel;
  if (l == "error" || l == "warning" || l == "info" || l == "debug") return l;
  if (l == "off") return "";
  return s.coreLog ? "warning" : "";
}

// The selected location as one form: an empty stored choice is "auto", so
// picking Auto again is no change.
inline std::string LocationOrAuto(const std::string& id) { return id.empty() ? std::string("auto") : id; }

// Whether a start connects by itself once the account is refreshed: with
// auto-connect at every start, with connect-at-logon when the logon entry
// started the program, and in either case only with the disclosure accepted
// and a subscription chosen.
inline bool ConnectsAtStart(const store::Settings& s, bool startedAtLogon) {
  const bool asked = s.connection.autoConnect || (startedAtLogon && s.connection.connectAtLogon);
  return asked && s.disclosureAccepted && !s.subscriptionId.empty();
}

// Days of logs kept: 1, 3 or 7; anything else counts as 3.
inline int EffectiveRetention(const store::Settings& s) {
  return (s.logRetentionDays == 1 || s.logRetentionDays == 3 || s.logRetentionDays == 7) ? s.logRetentionDays : 3;
}

}  // namespace qorv::app
