/*
 * Turns version texts, expiry dates and past moments into decisions, using nothing but the
 * arguments: the current time is passed in, and no clock or store is read. Version texts are
 * parsed into three numbers, compared, and written back in full form as advice, which a later rule
 * may hide after a dismissal. The error report rule is the one that changes its input, recording
 * the moment it admits a code. Unreadable versions or dates lead to no advice or no warning
 * instead of an error.
 */
#include "app/update_rules.h"

#include "base/time_text.h"

namespace qorv::app {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// 1 to 4 digits at pos; advances pos past them.
std::optional<int> Number(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < s.size() && Digit(s[pos])) ++pos;
  const std::size_t n = pos - start;
  // The whole run of digits is taken before its length is judged, so "10000" fails instead of
  // being read as 1000. The limit also keeps the value at 9999 or less, well inside an int.
  if (n < 1 || n > 4) return std::nullopt;
  int v = 0;
  for (std::size_t i = start; i < pos; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// 1 to 4 digits at pos, leaving any further digits where they are.
bool UpTo4(std::string_view s, std::size_t& pos) {
  // Unlike Number, this stops after four digits and succeeds: "12345" leaves pos at the "5".
  const std::size_t start = pos;
  while (pos < s.size() && pos - start < 4 && Digit(s[pos])) ++pos;
  return pos > start;
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Version::String() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<Version> ParseVersion(std::string_view text) {
  std::string_view s = Trim(text);
  // A text that starts with "-" is cut to nothing and then fails in Number.
  if (auto cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);
  int parts[3] = {0, 0, 0};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    auto n = Number(s, pos);
    if (!n) return std::nullopt;
    parts[i] = *n;
    // Success is possible only right after a number, so "1.2." goes round once more, finds no
    // digit and fails.
    if (pos == s.size()) return Version{parts[0], parts[1], parts[2]};
    if (s[pos] != '.') return std::nullopt;
    ++pos;
  }
  return std::nullopt;  // a fourth part, or a trailing dot
}

std::optional<UpdateAdvice> AdviseUpdate(std::string_view own, std::string_view minSupported,
                                         std::string_view recommended) {
  const auto self = ParseVersion(own);
  if (!self) return std::nullopt;
  const auto minimum = ParseVersion(minSupported);
  auto wanted = ParseVersion(recommended);
  if (!wanted && minimum) wanted = minimum;
  if (minimum && *self < *minimum) {
    // The comparisons are strict: a build equal to the minimum is not below it and gets no
    // required update.
    const Version target = wanted && *wanted > *minimum ? *wanted : *minimum;
    return UpdateAdvice{std::string(kUpdateRequired), target.String()};
  }
  if (wanted && *self < *wanted) return UpdateAdvice{std::string(kUpdateRecommended), wanted->String()};
  return std::nullopt;
}

// Versions are compared as text. That works because AdviseUpdate writes them through String(), so
// a policy of "1.3" and one of "1.3.0" both match a dismissed "1.3.0".
std::optional<UpdateAdvice> ShownUpdate(const std::optional<UpdateAdvice>& advice, std::string_view dismissedVersion,
                                        WallTime dismissedAt, WallTime now) {
  if (!advice) return std::nullopt;
  // A clock set back puts now before the dismissal: still within the week.
  if (advice->kind == kUpdateRecommended && advice->version == dismissedVersion && now - dismissedAt < kUpdateDeferral) {
    return std::nullopt;
  }
  return advice;
}

std::optional<ExpiryWarning> DueExpiryWarning(const api::Subscription& sub,
                                              const std::map<std::string, std::int64_t>& notified, WallTime now) {
  if (sub.expiresAt.empty()) return std::nullopt;
  if (sub.renewal && sub.renewal->enabled && sub.renewal->shortfallMinor == 0) return std::nullopt;
  const auto expires = ParseRfc3339(sub.expiresAt);
  if (!expires || *expires <= now) return std::nullopt;
  // The division drops the remainder: 30 hours left gives 1. The check above keeps the difference
  // positive.
  const std::int64_t days = (*expires - now) / std::chrono::hours(24);
  if (days > 3) return std::nullopt;
  // Days 3 and 2 share threshold 3, so a user warned at three days is not warned again at two.
  const int threshold = days >= 2 ? 3 : static_cast<int>(days);
  std::string key = sub.id + "|" + sub.expiresAt;
  // Thresholds fall as the expiry nears: a stored 3 lets threshold 1 through, while a stored 1 or
  // 0 blocks it.
  if (auto it = notified.find(key); it != notified.end() && it->second <= threshold) return std::nullopt;
  return ExpiryWarning{std::move(key), threshold, days};
}

bool AdmitErrorReport(std::map<std::string, WallTime>& sent, const std::string& code, WallTime now) {
  auto it = sent.find(code);
  // A last report that lies in the future, after the clock was set back, does not block the code.
  if (it != sent.end() && now - it->second < kErrorReportInterval && now >= it->second) return false;
  sent[code] = now;
  return true;
}

std::string DiagnosticVersion(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && text[pos] == 'v') ++pos;
  const std::size_t start = pos;
  if (!UpTo4(text, pos)) return "0";
  std::size_t end = pos;
  for (int i = 0; i < 3 && end < text.size() && text[end] == '.'; ++i) {
    std::size_t next = end + 1;
    // The dot is taken only together with digits after it, so "1." gives "1".
    if (!UpTo4(text, next)) break;
    end = next;
  }
  return std::string(text.substr(start, end - start));
}

}  // namespace qorv::app
