/*
 * Turns wall-clock times into RFC 3339 text and back, in UTC or with the local offset. Formatting
 * splits a time into calendar fields through ToCivil; local output first shifts the time by the
 * offset from ToLocal. The default WallTime is special on both sides: it prints as kZeroText, and
 * that text parses back to it.
 */
#include "base/time_text.h"

#include <cstdio>
#include <ctime>

namespace qorv {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  long nanos;
};

// Rounds down to the day, so the remainder is never negative, even before 1970: one second before
// the epoch gives 1969-12-31 and 86399 seconds, which is 23:59:59.
Civil ToCivil(WallTime t) {
  auto dayPoint = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{dayPoint};
  auto rest = t - dayPoint;
  auto secs = std::chrono::duration_cast<seconds>(rest);
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(secs.count() / 3600),
               static_cast<unsigned>(secs.count() / 60 % 60),
               static_cast<unsigned>(secs.count() % 60),
               static_cast<long>((rest - secs).count())};
}

// Reads the fields as if they were UTC. Counting whole dates keeps the difference right across
// midnight: local 01:00 on the 2nd against UTC 23:00 on the 1st gives 90000 - 82800 = 7200
// seconds.
std::int64_t CivilSeconds(const std::tm& x) {
  auto d = std::chrono::sys_days{std::chrono::year{x.tm_year + 1900} / (x.tm_mon + 1) / x.tm_mday};
  return d.time_since_epoch().count() * std::int64_t{86400} + x.tm_hour * 3600L + x.tm_min * 60L + x.tm_sec;
}

// Takes digits only, no sign or space. On false, out may hold a partial value.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// The offset comes from the C library's broken-down times: the portable way
// without a time-zone database.
LocalTime ToLocal(WallTime t) {
  LocalTime out;
  const std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm utc{};
#ifdef _WIN32
  if (localtime_s(&out.tm, &tt) != 0 || gmtime_s(&utc, &tt) != 0) return out;
#else
  if (localtime_r(&tt, &out.tm) == nullptr || gmtime_r(&tt, &utc) == nullptr) return out;
#endif
  out.offset = static_cast<long>(CivilSeconds(out.tm) - CivilSeconds(utc));
  return out;
}

std::string FormatUtc(WallTime t) {
  if (t == WallTime{}) return std::string(kZeroText);
  Civil c = ToCivil(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02uZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

std::string FormatLocalNano(WallTime t) {
  if (t == WallTime{}) return std::string(kZeroText);
  const long offset = ToLocal(t).offset;
  Civil c = ToCivil(t + seconds(offset));
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  std::string out(buf, static_cast<std::size_t>(n));
  // Trailing zeros go, so 120000000 prints as .12; the loop stops because a nonzero digit must
  // remain.
  if (c.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", c.nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first, or the minutes would come out negative too: -12600 gives a =
    // 12600, hence 3 and 210 % 60 = 30, printed as -03:30.
    const long a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

Result<WallTime> ParseRfc3339(std::string_view s) {
  auto bad = [&] { return Fail(codes::kInvalidTime, "not an RFC 3339 time: \"" + std::string(s.substr(0, 64)) + "\""); };
  int year, month, day, hour, minute, second;
  // Twenty is the 19 fixed characters plus at least one for the zone; testing it first keeps the
  // fixed indexes in range.
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  std::size_t pos = 19;
  long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit is worth 100 million nanoseconds, so .12 adds 100000000 and 20000000. After
    // nine digits scale is 0, and further ones are accepted but add nothing.
    long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and rolls
  // over in the sum, so 23:59:60 becomes the next midnight.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  // Must come before the range check, which would refuse year 1.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && nanos == 0 && offset == 0) {
    return WallTime{};
  }
  // A 64-bit count of nanoseconds reaches about 292 years either side of 1970; these are the whole
  // years inside that.
  if (year < 1678 || year > 2261) return Fail(codes::kInvalidTime, "time out of range");
  WallTime t = std::chrono::sys_days{ymd} + std::chrono::hours(hour) + std::chrono::minutes(minute) +
               seconds(second) + nanoseconds(nanos) - seconds(offset);
  return t;
}

// Truncates toward zero, unlike ToCivil: 1.5 ms before the epoch gives -1.
std::int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace qorv
