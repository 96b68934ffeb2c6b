#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

#include "base/time_text.h"
#include "tunnellog/internal.h"
#include "tunnellog/tunnellog.h"

namespace qorv::tunnellog {
namespace {

constexpr std::array<std::string_view, 4> kNames = {"Error", "Warning", "Info", "Debug"};

bool Digit(char c) { return c >= '0' && c <= '9'; }

int Num(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool EqualsCaseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "[Warning] rest" in any letter case, one optional blank after the bracket.
bool MatchLevel(std::string_view s, Severity& sev, std::string_view& rest) {
  if (s.empty() || s[0] != '[') return false;
  const std::size_t close = s.find(']', 1);
  if (close == std::string_view::npos || close > 8) return false;
  const std::string_view name = s.substr(1, close - 1);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (EqualsCaseless(name, kNames[i])) {
      sev = static_cast<Severity>(i);
      rest = s.substr(close + 1);
      if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
      return true;
    }
  }
  return false;
}

// "Qorv[core]: rest" or "Qorv[net]: rest", exact case.
bool MatchOwnPrefix(std::string_view s, std::string_view& source, std::string_view& rest) {
  if (s.starts_with("Qorv[core]: ")) {
    source = kSourceCore;
    rest = s.substr(12);
    return true;
  }
  if (s.starts_with("Qorv[net]: ")) {
    source = kSourceNetwork;
    rest = s.substr(11);
    return true;
  }
  return false;
}

// Lower-cases ASCII, Latin-1 letters and the Cyrillic capitals in UTF-8 text:
// the scripts that messages in these files are written in. Other bytes pass
// through unchanged, so invalid UTF-8 cannot break the search.
void AppendLower(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
      continue;
    }
    if (i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      unsigned cp = ((c & 0x1Fu) << 6) | (d & 0x3Fu);
      if ((c & 0xE0) == 0xC0 && (d & 0xC0) == 0x80) {
        if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x410 && cp <= 0x42F)) {
          cp += 0x20;
        } else if (cp >= 0x400 && cp <= 0x40F) {
          cp += 0x50;
        }
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool ContainsAsciiCaseless(std::string_view text, std::string_view q) {
  if (q.size() > text.size()) return false;
  const char first = AsciiLower(q[0]);
  const char firstUpper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 32) : first;
  for (std::size_t i = 0; i + q.size() <= text.size(); ++i) {
    if (text[i] != first && text[i] != firstUpper) continue;
    std::size_t k = 1;
    while (k < q.size() && AsciiLower(text[i + k]) == AsciiLower(q[k])) ++k;
    if (k == q.size()) return true;
  }
  return false;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view String(Severity s) {
  const auto i = static_cast<std::size_t>(s);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

json::Value ToJson(const Line& line) {
  json::Value v = json::Value::MakeObject();
  v.Append("time", FormatLocalNano(line.time));
  v.Append("level", line.level);
  v.Append("source", line.source);
  v.Append("text", line.text);
  return v;
}

bool Filter::Matches(const Line& line) const {
  if (!source.empty() && source != line.source) return false;
  if (!AtLeast(line.severity, minimum)) return false;
  const std::string_view q = TrimSpace(query);
  if (q.empty()) return true;
  if (std::all_of(q.begin(), q.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // An ASCII query can only match ASCII letters, so the text needs no
    // lower-cased copy; this is the common case and runs over every line.
    return ContainsAsciiCaseless(line.text, q);
  }
  std::string lq, lt;
  AppendLower(lq, q);
  AppendLower(lt, line.text);
  return lt.find(lq) != std::string::npos;
}

namespace internal {

std::string ToLower(std::string_view s) {
  std::string out;
  AppendLower(out, s);
  return out;
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

bool MatchStamp(std::string_view s, Stamp& out) {
  // "YYYY/MM/DD HH:MM:SS." then 1-9 digits and a blank.
  if (s.size() < 22) return false;
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd.";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !Digit(s[i]) : s[i] != kShape[i]) return false;
  }
  std::size_t pos = kShape.size();
  const std::size_t start = pos;
  while (pos < s.size() && Digit(s[pos]) && pos - start < 10) ++pos;
  const std::size_t digits = pos - start;
  if (digits < 1 || digits > 9 || pos >= s.size() || s[pos] != ' ') return false;
  out.year = Num(s, 0, 4);
  out.month = Num(s, 5, 2);
  out.day = Num(s, 8, 2);
  out.hour = Num(s, 11, 2);
  out.minute = Num(s, 14, 2);
  out.second = Num(s, 17, 2);
  long nanos = 0;
  for (std::size_t i = start; i < start + 9; ++i) nanos = nanos * 10 + (i < pos ? s[i] - '0' : 0);
  out.nanos = nanos;
  out.rest = s.substr(pos + 1);
  return true;
}

bool LocalSeconds(const Stamp& st, std::int64_t& out) {
  using namespace std::chrono;
  if (st.month < 1 || st.month > 12 || st.day < 1 || st.hour > 23 || st.minute > 59 || st.second > 59) return false;
  const year_month_day ymd{year{st.year}, month{static_cast<unsigned>(st.month)}, day{static_cast<unsigned>(st.day)}};
  if (!ymd.ok()) return false;
  out = sys_days{ymd}.time_since_epoch().count() * 86400LL + st.hour * 3600LL + st.minute * 60LL + st.second;
  return true;
}

bool ZoneCache::FromLocal(std::int64_t localSeconds, std::int64_t& utcSeconds) {
  // Zone offsets only change on minute boundaries, so one conversion per
  // minute serves every line stamped within it.
  const std::int64_t minute = localSeconds >= 0 ? localSeconds / 60 : (localSeconds - 59) / 60;
  if (!valid_ || minute != minute_) {
    std::int64_t utc = 0;
    ok_ = zone_.FromLocal(minute * 60, utc);
    delta_ = utc - minute * 60;
    minute_ = minute;
    valid_ = true;
  }
  utcSeconds = localSeconds + delta_;
  return ok_;
}

bool StampTime(const Stamp& st, ZoneCache& zone, WallTime& out) {
  std::int64_t local = 0, utc = 0;
  if (!LocalSeconds(st, local) || !zone.FromLocal(local, utc)) return false;
  // WallTime holds nanoseconds in 64 bits: about 1678..2261.
  if (utc < -9'000'000'000LL || utc > 9'000'000'000LL) return false;
  out = WallTime(std::chrono::seconds(utc)) + std::chrono::nanoseconds(st.nanos);
  return true;
}

}  // namespace internal

Zone Zone::Local() { return Zone(true, std::chrono::seconds(0)); }
Zone Zone::Fixed(std::chrono::seconds offsetEastOfUtc) { return Zone(false, offsetEastOfUtc); }

std::int64_t Zone::ToLocal(std::int64_t utcSeconds) const {
  if (!local_) return utcSeconds + offset_.count();
  const std::time_t tt = static_cast<std::time_t>(utcSeconds);
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &tt) != 0) return utcSeconds;
#else
  if (localtime_r(&tt, &tm) == nullptr) return utcSeconds;
#endif
  internal::Stamp st{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  std::int64_t local = 0;
  return internal::LocalSeconds(st, local) ? local : utcSeconds;
}

bool Zone::FromLocal(std::int64_t localSeconds, std::int64_t& utcSeconds) const {
  if (!local_) {
    utcSeconds = localSeconds - offset_.count();
    return true;
  }
  using namespace std::chrono;
  const sys_days d{days{localSeconds >= 0 ? localSeconds / 86400 : (localSeconds - 86399) / 86400}};
  const year_month_day ymd{d};
  const std::int64_t secOfDay = localSeconds - d.time_since_epoch().count() * 86400LL;
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(secOfDay / 3600);
  tm.tm_min = static_cast<int>(secOfDay / 60 % 60);
  tm.tm_sec = static_cast<int>(secOfDay % 60);
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  utcSeconds = static_cast<std::int64_t>(t);
  return true;
}

struct Parser::State {
  State(std::string_view source, const Zone& zone, Sink s)
      : defaultSource(source), cache(zone), sink(std::move(s)) {}
  std::string defaultSource;
  internal::ZoneCache cache;
  Sink sink;
  Line pending;
  bool hasPending = false;
};

Parser::Parser(std::string_view defaultSource, const Zone& zone, Sink sink)
    : state_(std::make_unique<State>(defaultSource, zone, std::move(sink))) {}
Parser::~Parser() = default;

void Parser::Feed(std::string_view s) {
  State& st = *state_;
  if (internal::IsBlank(s)) return;
  internal::Stamp stamp;
  if (internal::MatchStamp(s, stamp)) {
    if (st.hasPending) st.sink(st.pending);
    Line& line = st.pending;
    if (!internal::StampTime(stamp, st.cache, line.time)) line.time = WallTime{};
    std::string_view rest = stamp.rest;
    std::string_view source = st.defaultSource;
    Severity sev = Severity::kInfo;
    std::string_view after;
    if (MatchLevel(rest, sev, after)) rest = after;
    if (MatchOwnPrefix(rest, source, after)) rest = after;
    line.severity = sev;
    line.level.assign(String(sev));
    line.source.assign(source);
    line.text.assign(rest);
    st.hasPending = true;
    return;
  }
  if (st.hasPending) {
    st.pending.text += '\n';
    st.pending.text += s;
    return;
  }
  st.pending.time = WallTime{};
  st.pending.severity = Severity::kInfo;
  st.pending.level.assign(String(Severity::kInfo));
  st.pending.source.assign(st.defaultSource);
  st.pending.text.assign(s);
  st.hasPending = true;
}

void Parser::Finish() {
  State& st = *state_;
  if (st.hasPending) st.sink(st.pending);
  st.hasPending = false;
}

std::vector<Line> Parse(const std::vector<std::string_view>& raw, std::string_view defaultSource, const Zone& zone) {
  std::vector<Line> out;
  Parser parser(defaultSource, zone, [&out](Line& line) { out.push_back(std::move(line)); });
  for (std::string_view s : raw) parser.Feed(s);
  parser.Finish();
  return out;
}

}  // namespace qorv::tunnellog
