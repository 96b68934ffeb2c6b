/*
 * Runs the tunnel's core process and measures connections through it. Start replaces the running
 * core and hands out a run id, which later stops and exit reports must match to take effect. The
 * current process, its id and the last traffic figures are shared under mu_, while slow calls on a
 * process are made outside that lock. Data checks, races and speed tests build a proxy client for
 * a probe inbound and release it afterwards; a race launches a separate core that never becomes
 * the current one.
 */
#include <algorithm>

#include "sysinfo/sysinfo.h"
#include "tunnel/tunnel.h"

namespace qorv::tunnel {

std::string DefaultProbeURL() { return QORV_API_BASE; }
// Joined without a separator, so the base must end with its own slash.
std::string DefaultSpeedURL() { return std::string(QORV_API_BASE) + "speedtest"; }

ProcessEngine::ProcessEngine() = default;

ProcessEngine::~ProcessEngine() { (void)stopAny(); }

// An id of 0 needs its own test because currentId_ is also 0 while nothing runs and would match
// it.
void ProcessEngine::onExit(RunId id, Error cause) {
  std::lock_guard lock(mu_);
  // Only the tunnel's own process reports; one that was replaced or stopped
  // meanwhile is no news.
  if (id == 0 || id != currentId_) return;
  (void)exited_.TryPut(ExitReport{id, TunnelError(kCoreStopped, std::move(cause))});
}

// The old run is stopped before the queue is emptied. In the reverse order its last report could
// still slip in, and the full queue would then drop the new run's own report.
Result<RunId> ProcessEngine::Start(const Token& token, const std::string& coreConfig, const coreconf::Probe& probe,
                                   bool verify) {
  (void)stopAny();
  (void)exited_.TryTake();
  RunId id;
  {
    // Current before the child exists: a crash right after its "ok" must
    // find itself current when its report arrives.
    std::lock_guard lock(mu_);
    id = ++nextId_;
    currentId_ = id;
  }
  auto launched = Launch(token, Executable, coreConfig, limits, [this, id](Error cause) { onExit(id, cause); });
  if (!launched) {
    std::lock_guard lock(mu_);
    if (currentId_ == id) currentId_ = 0;
    return std::unexpected(launched.error());
  }
  {
    std::lock_guard lock(mu_);
    // Set only after a successful launch. Until then Counters sees an id without a process and
    // returns the adapter's figures alone.
    current_ = std::move(*launched);
  }
  if (verify) {
    auto probed = ProbeNode(token, probe);
    if (!probed) {
      (void)Stop(id);
      // A cancelled caller gets the token's error, so that an aborted probe is not taken for an
      // unreachable node.
      if (token.Cancelled()) return std::unexpected(token.Err());
      return std::unexpected(TunnelError(kNodeUnreachable, probed.error()));
    }
  }
  return id;
}

Result<void> ProcessEngine::Stop(RunId run) {
  std::shared_ptr<ProcessHandle> process;
  {
    std::lock_guard lock(mu_);
    if (run == 0 || run != currentId_) return {};
    process = std::move(current_);
    // Cleared before the process is stopped, so onExit ignores the end that this stop causes.
    // Stopping outside the lock lets onExit and Counters take mu_ meanwhile.
    currentId_ = 0;
  }
  if (!process) return {};
  return process->Stop();
}

// Does the same as Stop for whichever run is current, for Start and the destructor, which have no
// id to name.
Result<void> ProcessEngine::stopAny() {
  std::shared_ptr<ProcessHandle> process;
  {
    std::lock_guard lock(mu_);
    process = std::move(current_);
    currentId_ = 0;
  }
  if (!process) return {};
  return process->Stop();
}

sysinfo::System& ProcessEngine::machine() {
  std::call_once(machineOnce_, [this] {
    // An injected system must be set before the first use, because the choice is made once and
    // kept.
    machine_ = system ? system : std::shared_ptr<sysinfo::System>(sysinfo::NewSystem());
  });
  return *machine_;
}

CounterReading ProcessEngine::Counters() {
  CounterReading out;
  if (auto c = machine().InterfaceCounters(sysinfo::kOwnAdapter)) {
    out.rx = c->received;
    out.tx = c->sent;
    out.present = true;
  }
  std::shared_ptr<ProcessHandle> process;
  RunId run = 0;
  {
    std::lock_guard lock(mu_);
    // The shared copy keeps the handle alive during the unlocked Stats call, even if a stop takes
    // current_ away.
    process = current_;
    run = currentId_;
  }
  if (!process) return out;
  const auto node = process->Stats(limits.stats);
  if (node) {
    out.nodeRx = node->received;
    out.nodeTx = node->sent;
    out.nodeKnown = true;
  }
  std::lock_guard lock(mu_);
  if (node && node->trafficKnown) {
    trafficRun_ = run;
    trafficRx_ = node->trafficReceived;
    trafficTx_ = node->trafficSent;
  }
  // Also holds when this Stats call brought no traffic figures but an earlier one for the same run
  // did. If the core last reported 500 bytes received, rx stays 500 and does not jump to the
  // adapter's different count.
  if (trafficRun_ == run) {
    out.rx = trafficRx_;
    out.tx = trafficTx_;
    out.fromCore = true;
  }
  return out;
}

Result<void> ProcessEngine::ProbeNode(const Token& token, const coreconf::Probe& probe) {
  return Probe(token, probe, ProbeURL.empty() ? DefaultProbeURL() : ProbeURL, ProbeTLS);
}

selection::Result ProcessEngine::CheckData(const Token& token, const coreconf::Probe& probe,
                                           const std::vector<std::string>& urls, std::chrono::nanoseconds limit,
                                           std::int64_t size, bool busyCountsAsFailure) {
  auto client = selection::ProxyClient(probe.port, probe.user, probe.password, limit, ProbeTLS.value_or(selection::TlsConfig{}));
  struct ReleaseOnExit {
    std::shared_ptr<selection::HttpClient>& c;
    // Runs on each way out, including an exception from a probe.
    ~ReleaseOnExit() { selection::Release(c); }
  } release{client};
  const auto& sites = blockedSites.empty() ? selection::BlockedSites() : blockedSites;
  return selection::ProbeEndpoints(
      token, urls, limit, selection::BackupCheck([&](const Token& t) { return selection::BlockedSiteRace(t, *client, sites); }),
      busyCountsAsFailure, [&](const Token& t, const std::string& url) {
        return selection::DataProbe(t, *client, url, size);
      });
}

int ProcessEngine::Race(const Token& token, const RaceSpec& input,
                        const std::function<void(int, const selection::Result&)>& report) {
  using namespace std::chrono;
  CancelSource raceSource(token, input.Deadline);
  const Token raceToken = raceSource.GetToken();
  // Without an exit callback this core reports nothing to the exit queue, so a race can run beside
  // the tunnel.
  auto launched = Launch(raceToken, Executable, input.Config, limits, nullptr);
  if (!launched) {
    if (report) report(-1, selection::Result{std::string(selection::codes::kProbeCoreFailed)});
    return -1;
  }
  // Stopped on every way out, also when a report throws.
  struct StopOnExit {
    std::unique_ptr<ProcessHandle>& p;
    // Declared after launched and so destroyed before it, which means the handle still exists when
    // it is stopped.
    ~StopOnExit() { (void)p->Stop(); }
  } stopper{*launched};

  const auto left = [&] { return duration_cast<nanoseconds>(input.Deadline - steady_clock::now()); };
  // Launching may use up the whole deadline; this ends the race without a report, unlike a failed
  // launch.
  if (left() <= nanoseconds(0)) return -1;
  const auto& sites = blockedSites.empty() ? selection::BlockedSites() : blockedSites;
  const int count = static_cast<int>(input.Slots.size());
  return selection::HedgedRace(
      raceToken, count, left(),
      [&](const Token& t, int i) {
        // With 5 s left a slot gets 2800 ms, with 900 ms left it gets 900, and past the deadline 1
        // ms, so the limit is never zero or negative.
        const auto limit = std::clamp<nanoseconds>(left(), milliseconds(1), milliseconds(2800));
        const coreconf::Probe& slot = input.Slots[static_cast<std::size_t>(i)];
        auto client = selection::ProxyClient(slot.port, slot.user, slot.password, limit, ProbeTLS.value_or(selection::TlsConfig{}));
        selection::Result r = selection::ProbeEndpoints(
            t, input.URLs, limit, selection::BackupCheck([&](const Token& bt) { return selection::BlockedSiteRace(bt, *client, sites); }),
            true, [&](const Token& et, const std::string& url) {
              return selection::DataProbe(et, *client, url, 131072);
            });
        selection::Release(client);
        return r;
      },
      [&](int i, const selection::Result& r) {
        if (report) report(i, r);
      },
      [&](int i) {
        // Start notices use the same callback as outcomes, so the receiver must tell kStarted from
        // a final result.
        if (report) report(i, selection::Result{std::string(selection::codes::kStarted)});
      });
}

Result<SpeedResult> ProcessEngine::SpeedTest(const Token& token, const coreconf::Probe& probe,
                                                  const std::function<void(std::int64_t)>& progress) {
  selection::ProxyClientOptions o;
  // Far longer than the 2.8 s cap of a race slot, as this client carries a whole speed test.
  o.timeout = std::chrono::seconds(60);
  o.tls = ProbeTLS.value_or(selection::TlsConfig{});
  o.keepAlive = true;
  o.tryHttp2 = true;
  o.decompress = false;
  auto client = selection::ProxyClient(probe.port, probe.user, probe.password, o);
  auto out = speedTest(token, *client, SpeedURL.empty() ? DefaultSpeedURL() : SpeedURL, 5'000'000, progress);
  selection::Release(client);
  return out;
}

}  // namespace qorv::tunnel
