// Selection diagnostics: with the user's consent, every automatic attempt is
// one anonymous event (the hour it began, the kind of network, the
// candidates tried and how each did, the probe traffic, the winner), kept in
// the sealed record "auto-events" until the service acknowledges it, and
// uploaded in batches after each attempt.
//
// Diagnostics never fail an attempt: store and upload errors are ignored.
// Threading: any thread; the lock is held while the record is written (so
// writes follow the order of changes) but never while uploading.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/token.h"
#include "selection/selection.h"

namespace qorv::autoselect {

// A candidate record from a probe or race result.
api::AutoDiagnosticCandidate DiagnosticCandidate(const std::string& id, const std::string& code,
                                                 std::chrono::nanoseconds duration, std::int64_t downloaded,
                                                 const std::string& phase);

struct DiagnosticsDeps {
  const Clock* clock = nullptr;
  Token lifetime;
  std::function<bool(std::function<void()>)> spawn;
  // Signed in and the user's "diagnostics" setting on.
  std::function<bool()> allowed;
  // The sealed record: read, write, remove.
  std::function<std::optional<json::Value>()> load;
  std::function<void(const json::Value&)> save;
  std::function<void()> remove;
  std::function<Result<api::AutoDiagnosticsResult>(const Token&, const std::vector<api::AutoDiagnosticEvent>&)> send;
  // The versions as events carry them ("1.2.3"; the caller reduces them).
  std::string appVersion, coreVersion;
  // The most events kept; 0: kMaxEvents.
  std::size_t maxEvents = 0;
};

class Diagnostics {
 public:
  static constexpr std::size_t kMaxCandidates = 9;
  static constexpr std::size_t kBatch = 20;
  // Mend: a connection that keeps dropping adds an event every minute or
  // so; a week of those would make every write rewrite a large file.
  static constexpr std::size_t kMaxEvents = 200;
  static constexpr auto kMaxAge = std::chrono::hours(24 * 7);
  static constexpr auto kStale = std::chrono::minutes(2);
  static constexpr std::int64_t kMaxDurationMs = 120000;
  static constexpr std::int64_t kMaxTraffic = 4 * 1024 * 1024;

  explicit Diagnostics(DiagnosticsDeps deps);

  // A new attempt's id; empty when diagnostics are not allowed.
  std::string Begin(const std::string& networkType, bool recovery);
  void Candidate(const std::string& id, std::int64_t traffic, bool cacheHit, const api::AutoDiagnosticCandidate& record);
  // Ends the attempt and starts an upload in the background.
  void Finish(const std::string& id, const std::string& outcome, std::chrono::nanoseconds duration,
              const std::string& winner);
  // Uploads what is ready, at most one upload at a time.
  void Flush(const Token& token);
  // Forgets everything and removes the record.
  void Clear();

  // For tests and the report: the kept events, oldest first.
  std::vector<api::AutoDiagnosticEvent> Events();

 private:
  struct Stored {
    api::AutoDiagnosticEvent event;
    bool pending = false;
  };
  void loadLocked();
  void writeLocked();

  const DiagnosticsDeps deps_;
  const Clock& clock_;
  std::mutex upload_;
  std::mutex mu_;
  std::vector<Stored> events_;                  // guarded by mu_
  bool loaded_ = false;                         // guarded by mu_
  std::map<std::string, SteadyTime> active_;    // guarded by mu_
};

}  // namespace qorv::autoselect
