#include <algorithm>
#include <cstdio>
#include <system_error>

#include "tunnellog/internal.h"
#include "tunnellog/tunnellog.h"

namespace qorv::tunnellog {
namespace {

namespace stdfs = std::filesystem;

// Whole files are read only for pruning; anything larger than this is cut to
// its newest part first.
constexpr std::uint64_t kPruneReadLimit = 64u << 20;
constexpr std::size_t kMaxSecrets = 1024;

struct Source {
  std::string_view file;
  std::string_view defaultSource;
};
// The order in which Read merges: equal times keep this order.
constexpr Source kFiles[] = {{kCoreLog, kSourceCore}, {kAccessLog, kSourceNetwork}, {kAppLog, kSourceNetwork}};

// Reads the bytes of path from offset to the end (at most limit bytes). A
// link planted in the folder is never followed: it reads as unreadable.
bool ReadFrom(const fs::Path& path, std::uint64_t offset, std::uint64_t limit, std::string& out) {
  auto got = fs::ReadRange(path, offset, static_cast<std::size_t>(limit));
  if (!got) return false;
  out = std::move(*got);
  return true;
}

std::uint64_t SizeOf(const fs::Path& path, bool& exists) {
  auto size = fs::FileSize(path);
  exists = size.has_value();
  return size ? *size : 0;
}

// Keeps the newest part of a file: drops the first cut bytes, then the rest
// of the line they ended in, and replaces the file. Failures leave it alone.
void DropFront(const fs::Path& path, std::uint64_t size, std::uint64_t cut) {
  std::string rest;
  if (!ReadFrom(path, cut, size - cut, rest)) return;
  if (auto nl = rest.find('\n'); nl != std::string::npos) rest.erase(0, nl + 1);
  (void)fs::WriteFileAtomic(path, rest);
}

// Splits a buffer into lines at "\n" (dropping a "\r" before it), skipping
// lines longer than maxLine: one runaway line must not hide the lines after it.
void SplitLines(std::string_view buf, std::uint64_t maxLine, std::vector<std::string_view>& out) {
  std::size_t pos = 0;
  while (pos < buf.size()) {
    std::size_t nl = buf.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? buf.size() : nl;
    std::string_view line = buf.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= maxLine) out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// The newest maxBytes of a file starting at a line boundary.
bool TailBuffer(const fs::Path& path, std::uint64_t maxBytes, std::string& buf) {
  bool exists = false;
  const std::uint64_t size = SizeOf(path, exists);
  if (!exists) return false;
  if (size <= maxBytes) return ReadFrom(path, 0, size, buf);
  // One byte more than asked shows whether the cut falls on a line boundary;
  // only a line that really was cut is dropped.
  if (!ReadFrom(path, size - maxBytes - 1, maxBytes + 1, buf)) return false;
  const std::size_t nl = buf.find('\n');
  buf.erase(0, nl == std::string::npos ? buf.size() : nl + 1);
  return true;
}

std::string FormatStamp(WallTime t, const Zone& zone) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto micros = duration_cast<microseconds>(t - secs).count();
  const std::int64_t local = zone.ToLocal(secs.time_since_epoch().count());
  const std::int64_t dayNumber = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const year_month_day ymd{sys_days{days{dayNumber}}};
  const std::int64_t sod = local - dayNumber * 86400;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d/%02u/%02u %02d:%02d:%02d.%06d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60), static_cast<int>(micros));
  return buf;
}

bool StampedBefore(std::string_view line, internal::ZoneCache& zone, WallTime cutoff, bool& stamped) {
  internal::Stamp st;
  stamped = internal::MatchStamp(line, st);
  if (!stamped) return false;
  WallTime t;
  // A stamp whose date cannot be read is kept: it cannot be shown to be old.
  if (!internal::StampTime(st, zone, t)) return false;
  return t < cutoff;
}

// Prunes a file by the stamps of its lines. In app.log every entry is one
// line, so unstamped lines are debris and go; in the core's files they
// continue the entry above them and share its fate.
void PruneByLineTime(const fs::Path& path, const Zone& zone, WallTime cutoff, bool keepContinuations) {
  std::string buf;
  bool exists = false;
  const std::uint64_t size = SizeOf(path, exists);
  if (!exists) return;
  if (size > kPruneReadLimit) {
    if (!TailBuffer(path, kPruneReadLimit, buf)) return;
  } else if (!ReadFrom(path, 0, size, buf)) {
    return;
  }
  internal::ZoneCache cache(zone);
  std::string out;
  out.reserve(buf.size());
  bool keepingEntry = false;
  std::size_t pos = 0;
  while (pos < buf.size()) {
    const std::size_t nl = buf.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? buf.size() : nl;
    std::string_view line(buf.data() + pos, end - pos);
    pos = nl == std::string::npos ? buf.size() : nl + 1;
    bool stamped = false;
    const bool old = StampedBefore(line, cache, cutoff, stamped);
    bool keep = false;
    if (stamped) {
      keep = !old;
      keepingEntry = keep;
    } else {
      keep = keepContinuations && keepingEntry && !internal::IsBlank(line);
    }
    if (keep) {
      out.append(line);
      out.push_back('\n');
    }
  }
  if (out.size() == buf.size() && size <= kPruneReadLimit && out == buf) return;
  (void)fs::WriteFileAtomic(path, out);
}

}  // namespace

void TrimHalf(const fs::Path& path) {
  bool exists = false;
  const std::uint64_t size = SizeOf(path, exists);
  if (!exists) return;
  DropFront(path, size, size / 2);
}

std::vector<std::string> Tail(const fs::Path& path, std::uint64_t maxBytes, std::uint64_t maxLine) {
  std::string buf;
  if (!TailBuffer(path, maxBytes, buf)) return {};
  std::vector<std::string_view> views;
  SplitLines(buf, maxLine, views);
  return {views.begin(), views.end()};
}

Log::Log(Options options)
    : dir_(std::move(options.dir)),
      clock_(options.clock ? *options.clock : SystemClock()),
      zone_(options.zone) {}

std::unique_ptr<Log> Log::Open(fs::Path dir, const Clock& clock) {
  Options o;
  o.dir = std::move(dir);
  o.clock = &clock;
  return Open(std::move(o));
}

std::unique_ptr<Log> Log::Open(Options options) { return std::unique_ptr<Log>(new Log(std::move(options))); }

void Log::SetLevel(Severity level, bool enabled) {
  std::lock_guard lock(mu_);
  level_ = level;
  enabled_ = enabled;
}

void Log::AddSecret(std::string value) {
  if (value.empty()) return;
  std::lock_guard lock(secretsMu_);
  if (std::find(secrets_.begin(), secrets_.end(), value) != secrets_.end()) return;
  // Every tunnel start adds a few; the oldest go first, long after the logs
  // that could quote them were rotated.
  if (secrets_.size() >= kMaxSecrets) secrets_.erase(secrets_.begin());
  secrets_.push_back(std::move(value));
}

void Log::ForgetSecret(const std::string& value) {
  std::lock_guard lock(secretsMu_);
  std::erase(secrets_, value);
}

std::vector<std::string> Log::secretsSnapshot() const {
  std::lock_guard lock(secretsMu_);
  return secrets_;
}

void Log::Write(Severity severity, std::string_view source, std::string_view text) {
  const WallTime now = clock_.Now();
  std::lock_guard lock(mu_);
  if (!enabled_ || !AtLeast(severity, level_)) return;
  if (!dirChecked_) {
    // Checked once: a folder we made under a checked parent stays ours.
    if (!fs::MakePrivateDir(dir_)) return;
    dirChecked_ = true;
  }

  std::string message = Redact(text, secretsSnapshot());
  std::replace(message.begin(), message.end(), '\n', ' ');
  std::replace(message.begin(), message.end(), '\r', ' ');
  std::string line = FormatStamp(now, zone_);
  line += " [";
  line += String(severity);
  line += "] Qorv[";
  line += source == kSourceCore ? "core" : "net";
  line += "]: ";
  line += message;
  line += '\n';

  const fs::Path path = dir_ / kAppLog;
  bool exists = false;
  std::uint64_t size = SizeOf(path, exists);
  if (exists && size > kMaxFileBytes) {
    TrimHalf(path);
    size = SizeOf(path, exists);
  }
  // A line torn by a crash would otherwise swallow this entry as its text.
  std::string last;
  if (exists && size > 0 && ReadFrom(path, size - 1, 1, last) && last != "\n") line.insert(0, 1, '\n');
  // Created through the owner-only writer so that the file never exists with
  // wider rights, even for a moment.
  if (!exists && !fs::WriteFileAtomic(path, "")) return;
  (void)fs::AppendFile(path, line);
}

std::vector<Line> Log::Read(const Filter& filter, std::size_t limit) const {
  const std::vector<std::string> secrets = secretsSnapshot();
  std::vector<Line> kept;
  std::string buf;
  std::vector<std::string_view> raw;
  for (const Source& src : kFiles) {
    buf.clear();
    raw.clear();
    if (!TailBuffer(dir_ / src.file, kTailBytes, buf)) continue;
    SplitLines(buf, kMaxLineBytes, raw);
    Parser parser(src.defaultSource, zone_, [&](Line& line) {
      // Masked before matching, so a query cannot find what it may not see.
      line.text = Redact(line.text, secrets);
      if (filter.Matches(line)) kept.push_back(std::move(line));
    });
    for (std::string_view s : raw) parser.Feed(s);
    parser.Finish();
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Line& a, const Line& b) { return a.time < b.time; });
  if (limit > 0 && kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
  return kept;
}

void Log::Clear() {
  std::lock_guard lock(mu_);
  for (const Source& src : kFiles) {
    const fs::Path path = dir_ / src.file;
    std::error_code ec;
    stdfs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      (void)fs::TruncateFile(path);
    }
  }
}

void Log::Prune(int days, bool coreRunning) {
  if (days <= 0) return;
  using namespace std::chrono;
  const WallTime now = clock_.Now();
  const auto nowSecs = floor<seconds>(now);
  const auto frac = now - nowSecs;
  // Calendar days in the local reckoning: the cutoff keeps the clock time
  // across a daylight-saving change.
  const std::int64_t cutoffLocal = zone_.ToLocal(nowSecs.time_since_epoch().count()) - days * 86400LL;
  std::int64_t cutoffUtc = 0;
  if (!zone_.FromLocal(cutoffLocal, cutoffUtc)) cutoffUtc = nowSecs.time_since_epoch().count() - days * 86400LL;
  const WallTime cutoff = WallTime(seconds(cutoffUtc)) + frac;

  std::lock_guard lock(mu_);
  for (std::string_view name : {kCoreLog, kAccessLog}) {
    const fs::Path path = dir_ / name;
    if (coreRunning) {
      // The core holds the file open and appends to it; only emptying it in
      // place keeps its handle valid.
      std::error_code ec;
      const auto mtime = stdfs::last_write_time(path, ec);
      if (ec) continue;
      if (file_clock::to_sys(mtime) < cutoff) (void)fs::TruncateFile(path);
    } else {
      PruneByLineTime(path, zone_, cutoff, true);
    }
  }
  PruneByLineTime(dir_ / kAppLog, zone_, cutoff, false);
}

void Log::CapCoreLogs() {
  std::lock_guard lock(mu_);
  for (std::string_view name : {kCoreLog, kAccessLog}) {
    const fs::Path path = dir_ / name;
    bool exists = false;
    const std::uint64_t size = SizeOf(path, exists);
    if (!exists || size <= kMaxFileBytes) continue;
    // A core that logged far past the cap within one session is cut to the
    // size a halving of a file at the cap would leave.
    const std::uint64_t keep = std::min(size - size / 2, kMaxFileBytes / 2);
    DropFront(path, size, size - keep);
  }
}

}  // namespace qorv::tunnellog
