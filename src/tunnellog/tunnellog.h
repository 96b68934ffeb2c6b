// The connection log: the program's "app.log" and the proxy core's "core.log"
// and "access.log" in one logs folder.
//
// The Service appends its own lines with Write; the log screen, the exported
// log and the report read all three files back through Read, which parses the
// lines of both writers into one record form and merges them by time.
//
// Contract towards callers: nothing here fails. A line that cannot be written
// is lost, a file that cannot be read contributes nothing. Every method of
// Log may be called from any thread at any time; writers serialise on the
// Log's mutex, readers take no lock (each append is one whole line, and files
// are only ever replaced by a rename, so a reader sees the old or the new file).
//
// Secrets: every line that goes in (Write) or comes out (Read) passes through
// Redact, so tokens, passwords, sign-in codes and probe credentials never
// reach the files this program writes, the log screen or an export.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"

namespace qorv::tunnellog {

// A smaller number is more severe.
enum class Severity : int { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

// "Error", "Warning", "Info", "Debug": also what stands between brackets in
// the files.
std::string_view String(Severity s);
// True when s is at least as severe as min.
constexpr bool AtLeast(Severity s, Severity min) { return static_cast<int>(s) <= static_cast<int>(min); }

// Where a line came from. Writers pass kSourceCore for lines about the core
// process; everything else counts as network.
inline constexpr std::string_view kSourceCore = "core";
inline constexpr std::string_view kSourceNetwork = "network";

struct Line {
  WallTime time{};  // the unset time when the line had no time stamp
  Severity severity = Severity::kInfo;
  std::string level;   // String(severity)
  std::string source;  // "core" or "network"
  std::string text;    // may hold line breaks for multi-line entries
  friend bool operator==(const Line&, const Line&) = default;
};

// {"time","level","source","text"}; the time in RFC 3339 with the local offset.
json::Value ToJson(const Line& line);

struct Filter {
  std::string source;                 // empty: any source
  Severity minimum = Severity::kDebug;  // less severe lines do not match
  std::string query;                  // empty after trimming: any text
  bool Matches(const Line& line) const;
};

// How wall-clock readings in the files map to absolute time. The files hold
// local time without an offset; tests use a fixed offset so they do not
// depend on the machine's zone.
class Zone {
 public:
  static Zone Local();
  static Zone Fixed(std::chrono::seconds offsetEastOfUtc);

  // Local civil time (as seconds since 1970-01-01 00:00 of the local calendar)
  // for a moment, and back. FromLocal answers false for readings the zone
  // cannot map.
  std::int64_t ToLocal(std::int64_t utcSeconds) const;
  bool FromLocal(std::int64_t localSeconds, std::int64_t& utcSeconds) const;

 private:
  Zone(bool local, std::chrono::seconds offset) : local_(local), offset_(offset) {}
  bool local_;
  std::chrono::seconds offset_;
};

// Parses lines one at a time and hands each finished entry to the sink, so
// that a large file can be filtered without holding all of its entries. An
// entry is finished when the next stamped line arrives or at Finish. The sink
// may move from the line it is given.
class Parser {
 public:
  using Sink = std::function<void(Line&)>;
  Parser(std::string_view defaultSource, const Zone& zone, Sink sink);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  void Feed(std::string_view raw);
  void Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Parses raw lines of any of the three files. Lines without a time stamp
// continue the previous entry (or form an entry with the unset time at the
// start). defaultSource applies to lines that name no source of their own.
std::vector<Line> Parse(const std::vector<std::string_view>& raw, std::string_view defaultSource, const Zone& zone);

// Masks secrets in free text: values of secret-looking keys ("password=…",
// "\"refresh_token\":\"…\"", "code: …", "Authorization: Bearer …"), the
// password of credentials in addresses ("http://user:pass@host"), and every
// occurrence of the extra secrets given (values the caller knows are live,
// such as the probe password). Masked parts read "***".
std::string Redact(std::string_view text, const std::vector<std::string>& secrets = {});

inline constexpr std::string_view kAppLog = "app.log";
inline constexpr std::string_view kCoreLog = "core.log";
inline constexpr std::string_view kAccessLog = "access.log";
// app.log is halved before an append that finds it larger than this; the
// core's files before each core start.
inline constexpr std::uint64_t kMaxFileBytes = 4u << 20;
// Read looks at most this far back into each file, and skips longer lines.
inline constexpr std::uint64_t kTailBytes = 2u << 20;
inline constexpr std::uint64_t kMaxLineBytes = 1u << 20;

struct Options {
  fs::Path dir;  // the logs folder; created on the first write
  const Clock* clock = nullptr;  // nullptr: the system clock
  Zone zone = Zone::Local();
};

class Log {
 public:
  // Cheap: touches no file. A new Log is disabled with level Error until
  // SetLevel is called.
  static std::unique_ptr<Log> Open(fs::Path dir, const Clock& clock = SystemClock());
  static std::unique_ptr<Log> Open(Options options);

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const fs::Path& Dir() const { return dir_; }

  // Appends one line to app.log unless the log is disabled or the severity is
  // less severe than the level. Line breaks in text become blanks.
  void Write(Severity severity, std::string_view source, std::string_view text);
  void SetLevel(Severity level, bool enabled);

  // Values that must never appear in a line (live tokens, the probe
  // password). Empty and very short values are ignored, so that masking
  // cannot swallow ordinary text.
  void AddSecret(std::string value);
  void ForgetSecret(const std::string& value);

  // The matching lines of core.log, access.log and app.log merged by time,
  // oldest first; with limit > 0 only the newest limit lines.
  std::vector<Line> Read(const Filter& filter, std::size_t limit = 0) const;

  // Deletes the three files (truncates one that cannot be deleted).
  void Clear();

  // Removes content older than days calendar days. app.log always loses the
  // lines stamped before the cutoff. The core's files are pruned the same way
  // when no core runs; while one runs (it holds them open) a file is only
  // emptied when it was last written before the cutoff.
  void Prune(int days, bool coreRunning = false);

  // Halves core.log and access.log when they are over kMaxFileBytes; the
  // engine calls it before it starts a core, while neither file is open.
  void CapCoreLogs();

 private:
  explicit Log(Options options);
  std::vector<std::string> secretsSnapshot() const;

  const fs::Path dir_;
  const Clock& clock_;
  const Zone zone_;

  // Writers hold mu_ across their file work; readers never take it, so the
  // secrets have a lock of their own that Read can take briefly.
  std::mutex mu_;
  Severity level_ = Severity::kError;  // guarded by mu_
  bool enabled_ = false;              // guarded by mu_
  bool dirChecked_ = false;           // guarded by mu_
  mutable std::mutex secretsMu_;
  std::vector<std::string> secrets_;  // guarded by secretsMu_
};

// Halves a file so that it starts at a line boundary; exposed for the core
// files' cap and for tests. Failures leave the file as it was.
void TrimHalf(const fs::Path& path);

// The last lines of a file: at most maxBytes from its end, the cut first line
// dropped, lines longer than maxLine skipped. A missing file gives nothing.
std::vector<std::string> Tail(const fs::Path& path, std::uint64_t maxBytes = kTailBytes,
                              std::uint64_t maxLine = kMaxLineBytes);

}  // namespace qorv::tunnellog
