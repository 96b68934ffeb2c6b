/*
 * Keeps a list of attempt events in memory, mirrored to a store, and sends the finished ones in
 * batches. Begin adds a pending event and returns its id, Candidate adds results to it, and Finish
 * closes it and spawns Flush. loadLocked fills the list from the store on first use and prunes it
 * on later calls too, so it runs before the list is read or extended. mu_ guards the list and the
 * map of running attempts; upload_ keeps uploads from overlapping and is taken before mu_.
 */
#include "autoselect/diagnostics.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/time_text.h"

namespace qorv::autoselect {

using namespace std::chrono_literals;
namespace rc = selection::codes;

namespace {

// Negative durations become 0 and long ones stop at the limit: 200 s is 200000 ms and comes out as
// 120000.
std::int64_t ClampMs(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::clamp<std::int64_t>(ms, 0, Diagnostics::kMaxDurationMs);
}

// Cuts the time down to the full hour: 14:59:59 becomes 14:00:00.
std::string HourOf(WallTime t) {
  const auto hours = std::chrono::floor<std::chrono::hours>(t.time_since_epoch());
  return FormatUtc(WallTime(std::chrono::duration_cast<WallTime::duration>(hours)));
}

std::string MapCode(const std::string& code) {
  if (code == rc::kVerified) return "ok";
  if (code == rc::kVerifiedBackup) return "backup_ok";
  if (code == rc::kDns || code == rc::kTls || code == rc::kTimeout || code == rc::kCancelled ||
      code == rc::kInterrupted || code == rc::kHashMismatch) {
    return code;
  }
  if (code == rc::kIncompleteBody) return "short_body";
  if (code == rc::kBodyInterrupted || code == rc::kTransportFailed) return "io";
  if (code == rc::kProbeCoreFailed) return "core_start_failed";
  return "unknown";
}

}  // namespace

api::AutoDiagnosticCandidate DiagnosticCandidate(const std::string& id, const std::string& code,
                                                 std::chrono::nanoseconds duration, std::int64_t downloaded,
                                                 const std::string& phase) {
  api::AutoDiagnosticCandidate c;
  c.locationId = id;
  c.stage = (code == rc::kVerified || code == rc::kVerifiedBackup) ? "verified"
            : code == rc::kProbeCoreFailed                         ? "core_start"
                                                                   : "https_download";
  c.code = MapCode(code);
  c.uploadBytes = code == rc::kVerified ? 16384 : 0;
  c.downloadBytes = downloaded;
  c.durationMs = ClampMs(duration);
  c.phase = phase;
  return c;
}

// clock_ is taken from deps_, not from the parameter, which has been moved from by then; this
// needs deps_ to be declared before clock_.
Diagnostics::Diagnostics(DiagnosticsDeps deps) : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : SystemClock()) {}

// The caller holds mu_. What is pruned or closed here changes only memory; the store follows with
// the next writeLocked.
void Diagnostics::loadLocked() {
  if (!loaded_) {
    loaded_ = true;
    if (deps_.load) {
      if (auto v = deps_.load(); v && v->IsArray()) {
        for (const json::Value& item : v->AsArray()) {
          const json::Value* e = item.IsObject() ? item.Find("event") : nullptr;
          if (e == nullptr) continue;
          auto ev = api::DecodeAutoDiagnosticEvent(*e);
          // No attempt survives a restart: what it recorded goes out as
          // interrupted.
          if (ev) events_.push_back({std::move(*ev), false});
        }
      }
    }
  }
  const WallTime now = clock_.Now();
  const SteadyTime steady = clock_.Steady();
  std::vector<Stored> kept;
  kept.reserve(events_.size());
  for (Stored& s : events_) {
    auto at = ParseRfc3339(s.event.occurredAt);
    // Age counts from the cut hour, so an event can go up to an hour before its seven days are
    // over. One with an unreadable time goes too.
    if (!at || now - *at > kMaxAge) continue;
    if (s.pending) {
      auto it = active_.find(s.event.eventId);
      // Steady time is used, so a change of the wall clock does not make an attempt stale. With
      // the id out of active_, a later Candidate or Finish for it returns early.
      if (it != active_.end() && steady - it->second > kStale) {
        active_.erase(it);
        s.pending = false;
        s.event.outcome = "interrupted";
        s.event.durationMs = kMaxDurationMs;
        s.event.selectedLocationId.reset();
        if (s.event.recovery) {
          s.event.recovery->outcome = "interrupted";
          s.event.recovery->durationMs = kMaxDurationMs;
        }
      }
    }
    kept.push_back(std::move(s));
  }
  // Oldest ready events go first when the cap is reached; a running
  // attempt's event is kept.
  const std::size_t cap = deps_.maxEvents ? deps_.maxEvents : kMaxEvents;
  while (kept.size() > cap) {
    // New events are appended, so the first ready one is the oldest. If all that are left are
    // pending, the list stays above the cap.
    auto it = std::find_if(kept.begin(), kept.end(), [](const Stored& s) { return !s.pending; });
    if (it == kept.end()) break;
    kept.erase(it);
  }
  events_ = std::move(kept);
}

void Diagnostics::writeLocked() {
  if (!deps_.save) return;
  json::Value list = json::Value::MakeArray();
  for (const Stored& s : events_) {
    json::Value item = json::Value::MakeObject();
    // The pending flag is written but not read back: loadLocked takes in stored events as ended.
    item.Append("event", api::ToJson(s.event));
    item.Append("pending", s.pending);
    list.Push(std::move(item));
  }
  deps_.save(list);
}

std::string Diagnostics::Begin(const std::string& networkType, bool recovery) {
  if (!deps_.allowed || !deps_.allowed()) return {};
  std::lock_guard lock(mu_);
  loadLocked();
  auto uuid = NewUuidV4();
  if (!uuid) return {};  // an attempt without an id is not recorded
  api::AutoDiagnosticEvent e;
  e.eventId = *uuid;
  e.attemptId = e.eventId;
  e.occurredAt = HourOf(clock_.Now());
  e.appVersion = deps_.appVersion;
  e.coreVersion = deps_.coreVersion;
  e.algorithmVersion = "2";
  e.networkType = networkType;
  // Set from the start, so an attempt cut off by a restart is already stored with the right
  // outcome.
  e.outcome = "interrupted";
  if (recovery) e.recovery = api::AutoDiagnosticRecovery{true, "interrupted", 0};
  const std::string id = e.eventId;
  events_.push_back({std::move(e), true});
  active_[id] = clock_.Steady();
  writeLocked();
  return id;
}

void Diagnostics::Candidate(const std::string& id, std::int64_t traffic, bool cacheHit,
                            const api::AutoDiagnosticCandidate& record) {
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  if (!active_.contains(id) || !deps_.allowed || !deps_.allowed()) return;
  loadLocked();
  for (Stored& s : events_) {
    // loadLocked may have just closed this attempt as stale, so pending is tested as well as the
    // id.
    if (!s.pending || s.event.eventId != id) continue;
    auto& list = s.event.candidates;
    // One record is kept per location and phase; a repeat replaces the earlier one and moves to
    // the end. Its traffic is still added to the total below.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const api::AutoDiagnosticCandidate& c) {
                                return c.locationId == record.locationId && c.phase == record.phase;
                              }),
               list.end());
    list.push_back(record);
    // With 10 records the first goes, leaving the newest 9. attemptsCount thus counts kept
    // records, not calls.
    if (list.size() > kMaxCandidates) list.erase(list.begin(), list.end() - kMaxCandidates);
    s.event.attemptsCount = static_cast<std::int64_t>(list.size());
    s.event.cacheHit = cacheHit;
    s.event.probeTrafficBytes = std::clamp<std::int64_t>(s.event.probeTrafficBytes + traffic, 0, kMaxTraffic);
  }
  writeLocked();
}

void Diagnostics::Finish(const std::string& id, const std::string& outcome, std::chrono::nanoseconds duration,
                         const std::string& winner) {
  if (id.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (!active_.contains(id) || !deps_.allowed || !deps_.allowed()) return;
    // With the id gone from active_, loadLocked leaves this event pending however long it ran, and
    // a second Finish returns early above.
    active_.erase(id);
    loadLocked();
    for (Stored& s : events_) {
      if (s.event.eventId != id) continue;
      s.pending = false;
      s.event.outcome = outcome;
      s.event.durationMs = ClampMs(duration);
      if (!winner.empty()) s.event.selectedLocationId = winner;
      if (s.event.recovery) {
        s.event.recovery->outcome = outcome;
        s.event.recovery->durationMs = s.event.durationMs;
      }
    }
    writeLocked();
  }
  // mu_ is released by now, because Flush locks it. The task holds this, so the object must
  // outlive the tasks it spawns.
  if (deps_.spawn) deps_.spawn([this] { Flush(deps_.lifetime); });
}

void Diagnostics::Flush(const Token& token) {
  std::unique_lock upload(upload_, std::try_to_lock);
  if (!upload.owns_lock()) return;
  if (!deps_.allowed || !deps_.allowed() || !deps_.send) return;
  std::vector<api::AutoDiagnosticEvent> batch;
  {
    std::lock_guard lock(mu_);
    loadLocked();
    for (const Stored& s : events_) {
      if (s.pending) continue;
      // Copied, so that the upload below can run without mu_.
      batch.push_back(s.event);
      if (batch.size() == kBatch) break;
    }
  }
  if (batch.empty()) return;
  CancelSource limit = CancelSource::WithTimeout(token, 5s);
  auto answer = deps_.send(limit.GetToken(), batch);
  // On failure the events stay in the list and go out again with a later Flush.
  if (!answer) return;
  std::vector<std::string> done;
  for (const auto& e : batch) {
    const bool accepted = std::find(answer->acceptedEventIds.begin(), answer->acceptedEventIds.end(), e.eventId) !=
                          answer->acceptedEventIds.end();
    // A rejected batch is dropped whole. Otherwise an event goes only if its id was acknowledged;
    // foreign ids in the answer have no effect, as the loop runs over the batch.
    if (answer->rejected || accepted) done.push_back(e.eventId);
  }
  std::lock_guard lock(mu_);
  // Matched by id rather than by position, since other threads may have changed the list during
  // the upload.
  events_.erase(std::remove_if(events_.begin(), events_.end(),
                               [&](const Stored& s) {
                                 return !s.pending &&
                                        std::find(done.begin(), done.end(), s.event.eventId) != done.end();
                               }),
                events_.end());
  writeLocked();
}

void Diagnostics::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  // Counts the store as read, so that a later loadLocked does not bring events back from it.
  loaded_ = true;
  active_.clear();
  if (deps_.remove) deps_.remove();
}

std::vector<api::AutoDiagnosticEvent> Diagnostics::Events() {
  std::lock_guard lock(mu_);
  loadLocked();
  std::vector<api::AutoDiagnosticEvent> out;
  for (const Stored& s : events_) out.push_back(s.event);
  return out;
}

}  // namespace qorv::autoselect
