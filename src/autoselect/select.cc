/*
 * Runs one automatic connection attempt as a loop of races. Run orders the candidates, resolves
 * their hosts once, races those still left in one core, and hands the winner to startNode, which
 * starts the node's own core and has verify check data through it. A winner that fails is removed
 * and the rest race again, until a node passes, no candidate or race is left, or the token ends.
 * Race callbacks arrive while the engine runs and share a locked RaceBook, from which the
 * diagnostics are written after the race. CheckSession is separate: a single data check for a
 * session that already runs.
 */
#include "autoselect/select.h"

#include <algorithm>
#include <mutex>

#include "autoselect/diagnostics.h"
#include "autoselect/internal.h"
#include "base/error_codes.h"

namespace qorv::autoselect {

using namespace std::chrono_literals;
using connection::Progress;
using connection::Stage;
using selection::Candidate;
using selection::Result;
namespace rc = selection::codes;

namespace {

// The first race's time counts from the start of the attempt, so preparation uses it up, but at
// least kMinRace remains. Later races get the full time from their own start.
constexpr auto kRaceTime = 7s;
constexpr auto kMinRace = 1s;
constexpr int kMaxRaces = 3;

std::int64_t Ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// One race's notices and results, written by the race's threads.
struct RaceBook {
  std::mutex mu;
  std::map<int, Result> results;          // by slot; -1 is the race core
  // Needed to give a duration to a slot whose last notice is still "started" when the race ends.
  std::map<int, SteadyTime> startedAt;   // by slot
};

class Attempt {
 public:
  // Keeps references to its arguments, so they must outlive the attempt. The clock may be null,
  // which selects the system clock.
  Attempt(const SelectDeps& deps, const Token& token, const AttemptInput& in, connection::Launch& launch)
      : d_(deps), clock_(deps.clock ? *deps.clock : SystemClock()), token_(token), in_(in), launch_(launch) {}

  qorv::Result<Chosen> Run();

 private:
  // The log, progress, stage and report hooks are optional, and these wrappers skip one that is
  // not set. The engine and newProbe are called without such a check and must be set.
  void log(bool warning, const std::string& text) const {
    if (d_.log) d_.log(warning, text);
  }
  void progress(const std::function<void(Progress&, std::int64_t)>& change) const {
    if (d_.progress) d_.progress(change);
  }
  void stage(Stage s) const {
    if (d_.setStage) d_.setStage(s);
  }
  void report(std::int64_t traffic, const api::AutoDiagnosticCandidate& record) const {
    if (d_.report) d_.report(traffic, record);
  }
  // The traffic is download plus upload, while the diagnostic record carries the download alone.
  void reportResult(const std::string& id, const Result& r, const std::string& phase) const {
    report(r.downloaded + r.Uploaded(), DiagnosticCandidate(id, r.code, r.duration, r.downloaded, phase));
  }
  qorv::Result<Chosen> startNode(const Candidate& w);
  bool verify(const Candidate& w, const coreconf::Probe& probe);

  const SelectDeps& d_;
  const Clock& clock_;
  const Token& token_;
  const AttemptInput& in_;
  connection::Launch& launch_;
  // Filled once by Run and used for the race configs and the winner's config alike, so the node
  // starts with the same addresses it raced with.
  std::map<std::string, std::vector<std::string>> hosts_;
};

// Decides whether the running core carries data, with up to two checks: 3 seconds, a pause of 1
// second, then 2 seconds, so about 6 seconds at worst. Both checks are reported, as "live" and
// "live_retry", and the second one's verdict is final.
bool Attempt::verify(const Candidate& w, const coreconf::Probe& probe) {
  stage(Stage::kVerify);
  const auto& urls = in_.plan.probeUrls;
  Result first = d_.engine->CheckData(token_, probe, urls, 3s, 131072, true);
  reportResult(w.id, first, "live");
  if (first.Verified()) return true;
  // A hash mismatch is a definite failure and gets no second check, and a cancelled attempt has no
  // use for one. Other failures, a busy origin included, may pass and are tried again.
  if (first.code == rc::kHashMismatch || token_.Cancelled()) return false;
  log(true, "auto: " + w.name + " working core " + first.code + " in " + std::to_string(Ms(first.duration)) +
                " ms, checking again");
  if (clock_.SleepFor(token_, 1s)) return false;
  Result second = d_.engine->CheckData(token_, probe, urls, 2s, 131072, true);
  reportResult(w.id, second, "live_retry");
  return second.Verified();
}

// Starts the winner in its own core with a fresh probe, not the one it raced with. Any error
// returned here, including a config that cannot be prepared, makes Run drop the node and go on
// with the others unless the token has ended.
qorv::Result<Chosen> Attempt::startNode(const Candidate& w) {
  auto probe = d_.newProbe();
  if (!probe) return std::unexpected(probe.error());
  coreconf::PrepareOptions options = in_.options;
  options.probe = *probe;
  options.hosts = hosts_;
  auto built = coreconf::Prepare(w.coreConfig, options);
  if (!built) {
    report(0, DiagnosticCandidate(w.id, std::string(rc::kProbeCoreFailed), 0ns, 0, "live"));
    return std::unexpected(UserErr(codes::kIncompatibleConfig, built.error().Text()));
  }
  // Must come before the move below, which takes the config text out of built. The other fields of
  // built stay readable.
  if (d_.beforeStart) d_.beforeStart(built->json);
  connection::Prepared p;
  p.config = std::move(built->json);
  p.probe = *probe;
  p.dns = built->dns;
  p.locationName = w.name;
  p.transport = built->transportSummary;
  p.settingsHash = in_.settingsHash;
  p.isAuto = true;
  p.locationCode = w.code;
  p.locationFlag = w.flag;
  p.autoNode = w.id;
  p.autoSubscription = in_.plan.subscriptionId;
  p.probeUrls = in_.plan.probeUrls;

  // Tells a core that failed before verification from one that failed in it. verify has already
  // reported its own checks, so reporting again after it ran would count the node twice. The
  // callback refers to locals, so it has to run within Start.
  bool verifying = false;
  const SteadyTime began = clock_.Steady();
  auto started = launch_.Start(p, [&](const Token&, const coreconf::Probe& running) {
    verifying = true;
    return verify(w, running);
  });
  if (!started) {
    if (!verifying) {
      report(0, DiagnosticCandidate(w.id, std::string(rc::kProbeCoreFailed), clock_.Steady() - began, 0, "live"));
    }
    return std::unexpected(started.error());
  }
  return Chosen{std::move(p), w};
}

// races counts towards kMaxRaces, and a failed first race counts too. For example, race one has no
// winner (races 1), race two's winner carries no data (races 2), and race three is the last: if
// its winner fails as well, races is 3 and the attempt ends with kServerUnreachable.
qorv::Result<Chosen> Attempt::Run() {
  const std::string verifiedFp = [&] {
    auto it = in_.plan.verified.find(in_.networkKey);
    return it == in_.plan.verified.end() ? std::string() : it->second;
  }();
  std::vector<Candidate> left = Order(in_.plan.candidates, in_.failedNode, in_.lastSuccess, verifiedFp);
  progress([&](Progress& p, std::int64_t now) {
    p.isAuto = true;
    p.candidates.clear();
    for (const Candidate& c : left) p.candidates.push_back({c.id, c.name, c.code, c.flag, "waiting", now});
  });

  std::vector<std::string> names;
  for (const Candidate& c : left) {
    // Collects the host names without duplicates in the order first seen, so a host shared by
    // several nodes is passed on once.
    for (std::string& h : coreconf::NodeHostsOf(c.coreConfig)) {
      if (std::find(names.begin(), names.end(), h) == names.end()) names.push_back(std::move(h));
    }
  }
  if (d_.resolveHosts) hosts_ = d_.resolveHosts(token_, names);

  bool next = false;
  for (int races = 0;;) {
    if (left.empty() || races >= kMaxRaces) return std::unexpected(UserErr(codes::kServerUnreachable));
    if (token_.Cancelled()) return std::unexpected(token_.Err());
    // An expired plan is never used; the lifecycle retries with a new one.
    if (!(clock_.Now() < in_.plan.validUntil)) return std::unexpected(UserErr(codes::kAutoReselect, "plan expired"));

    // probes and configs run parallel to left, so one index means the same candidate in all three.
    // The indexes in race->accepted rely on this.
    std::vector<coreconf::Probe> probes;
    std::vector<std::string> configs;
    for (const Candidate& c : left) {
      auto probe = d_.newProbe();
      if (!probe) return std::unexpected(probe.error());
      probes.push_back(*probe);
      configs.push_back(c.coreConfig);
    }
    coreconf::PrepareOptions raceOptions = in_.options;
    raceOptions.hosts = hosts_;
    auto race = coreconf::PrepareRace(configs, probes, raceOptions);
    if (!race) return std::unexpected(UserErr(codes::kIncompatibleConfig, race.error().Text()));

    if (d_.beforeStart) d_.beforeStart(race->json);
    tunnel::RaceSpec input;
    input.Config = race->json;
    std::vector<const Candidate*> slots;
    // Maps race slots to candidates, as refused configs take no slot: with a, b, c left and 0 and
    // 2 accepted, slot 1 is c. The pointers lead into left, which must not change while they are
    // in use.
    for (int i : race->accepted) {
      if (i < 0 || static_cast<std::size_t>(i) >= left.size()) continue;
      slots.push_back(&left[static_cast<std::size_t>(i)]);
      input.Slots.push_back(probes[static_cast<std::size_t>(i)]);
      input.IDs.push_back(left[static_cast<std::size_t>(i)].id);
    }
    input.URLs = in_.plan.probeUrls;
    stage(next ? Stage::kNext : races == 0 ? Stage::kRace : Stage::kRaceSlow);
    progress([&](Progress& p, std::int64_t now) {
      p.verifyingId.clear();
      p.winnerId.clear();
      // Goes through the whole progress list, not just left, so nodes dropped after an earlier
      // race stay "failed" and refused ones become so.
      for (auto& c : p.candidates) {
        const bool racing = std::any_of(slots.begin(), slots.end(), [&](const Candidate* s) { return s->id == c.id; });
        p.Check(c.id, racing ? "waiting" : "failed", now);
      }
    });
    const SteadyTime now = clock_.Steady();
    // If the attempt began at 0 and the race is ready at 2 s, it ends at 7 s; if ready at 6.5 s,
    // it ends at 7.5 s.
    input.Deadline = races == 0 ? std::max(in_.started + kRaceTime, now + kMinRace) : now + kRaceTime;

    RaceBook book;
    // A later notice of a slot replaces the earlier one, so an entry still at "started" after the
    // race never finished. Progress is changed after the lock is released, and slot -1 is recorded
    // without showing there. It refers to locals of this round and must not be called once Race
    // has returned.
    auto onSlot = [&](int slot, const Result& r) {
      {
        std::lock_guard lock(book.mu);
        book.results[slot] = r;
        if (r.code == rc::kStarted) book.startedAt[slot] = clock_.Steady();
      }
      if (slot < 0 || static_cast<std::size_t>(slot) >= slots.size()) return;
      const std::string id = slots[static_cast<std::size_t>(slot)]->id;
      const char* check = (r.code == rc::kStarted || r.Verified()) ? "testing" : "failed";
      progress([&](Progress& p, std::int64_t at) { p.Check(id, check, at); });
    };
    const int won = d_.engine->Race(token_, input, onSlot);
    const SteadyTime ended = clock_.Steady();
    const Candidate* w = (won >= 0 && static_cast<std::size_t>(won) < slots.size()) ? slots[static_cast<std::size_t>(won)]
                                                                                     : nullptr;
    progress([&](Progress& p, std::int64_t at) {
      for (auto& c : p.candidates) {
        if (w && c.id == w->id) continue;
        if (c.check == "waiting" || c.check == "testing") p.Check(c.id, w ? "stopped" : "failed", at);
      }
    });

    // Accounting: every slot that reported, with the ones that began but
    // never finished closed by how the race ended.
    {
      std::lock_guard lock(book.mu);
      for (auto& [slot, r] : book.results) {
        if (slot < 0 || static_cast<std::size_t>(slot) >= slots.size()) continue;
        // The slot began but gave no result: another's win makes it cancelled, a race without a
        // winner makes it interrupted. Its duration runs from its start notice to the end of the
        // race.
        if (r.code == rc::kStarted) {
          r.code = std::string(w ? rc::kCancelled : rc::kInterrupted);
          r.duration = ended - book.startedAt[slot];
        }
        const Candidate& c = *slots[static_cast<std::size_t>(slot)];
        log(!r.Verified(), "auto round " + std::to_string(races + 1) + ": " + c.name + " " + r.code + " in " +
                               std::to_string(Ms(r.duration)) + " ms");
        report(r.downloaded + r.Uploaded(), DiagnosticCandidate(c.id, r.code, r.duration, r.downloaded, "race"));
      }
      if (!w) {
        if (auto it = book.results.find(-1); it != book.results.end()) {
          log(true, "auto round " + std::to_string(races + 1) + ": race core " + it->second.code);
        }
      }
    }
    // Checked after the accounting, so a cancelled attempt still leaves its race records.
    if (token_.Cancelled()) return std::unexpected(token_.Err());
    if (!w) {
      // A first race without a winner removes nobody: the same candidates race again with a full 7
      // seconds. A later race without a winner ends the attempt.
      if (races == 0) {
        races = 1;
        continue;
      }
      return std::unexpected(UserErr(codes::kServerUnreachable));
    }

    // A copy, because w points into left and the erase below moves or destroys what it points to.
    const Candidate winner = *w;
    progress([&](Progress& p, std::int64_t) { p.verifyingId = winner.id; });
    stage(Stage::kStart);
    auto chosen = startNode(winner);
    if (chosen) {
      progress([&](Progress& p, std::int64_t at) {
        p.Check(winner.id, "passed", at);
        p.verifyingId.clear();
        p.winnerId = winner.id;
      });
      return chosen;
    }
    // A node that failed because the attempt was cancelled is not marked as failed or logged as
    // carrying no data.
    if (token_.Cancelled()) return std::unexpected(token_.Err());
    log(true, "auto: " + winner.name + " started but carried no data, trying next");
    left.erase(std::remove_if(left.begin(), left.end(), [&](const Candidate& c) { return c.id == winner.id; }),
               left.end());
    progress([&](Progress& p, std::int64_t at) {
      p.Check(winner.id, "failed", at);
      p.verifyingId.clear();
    });
    next = true;
    ++races;
  }
}

}  // namespace

// Ranks 0 for what worked here, 1 for the rest and 2 for the lost node, which stays last even if
// its fingerprint matches. Empty arguments match nothing. The sort has to be stable to keep the
// given order within a rank.
std::vector<Candidate> Order(const std::vector<Candidate>& candidates, const std::string& failedNode,
                             const std::string& lastSuccess, const std::string& verified) {
  auto rank = [&](const Candidate& c) {
    if (!failedNode.empty() && c.id == failedNode) return 2;
    const std::string fp = selection::Fingerprint(c);
    if ((!lastSuccess.empty() && fp == lastSuccess) || (!verified.empty() && fp == verified)) return 0;
    return 1;
  };
  std::vector<Candidate> out = candidates;
  std::stable_sort(out.begin(), out.end(), [&](const Candidate& a, const Candidate& b) { return rank(a) < rank(b); });
  return out;
}

qorv::Result<Chosen> Select(const SelectDeps& deps, const Token& token, const AttemptInput& input,
                            connection::Launch& launch) {
  Attempt a(deps, token, input, launch);
  return a.Run();
}

// Makes one check of 5 seconds and 65536 bytes with no retry. The last argument is false, unlike
// in verify, so that a busy origin comes back as its own result and gives no verdict instead of a
// failure.
std::optional<bool> CheckSession(tunnel::Engine& engine, const Token& token, const coreconf::Probe& probe,
                                 const std::vector<std::string>& probeUrls) {
  const Result r = engine.CheckData(token, probe, probeUrls, 5s, 65536, false);
  if (r.Verified()) return true;
  if (r.Busy()) return std::nullopt;
  return false;
}

}  // namespace qorv::autoselect
