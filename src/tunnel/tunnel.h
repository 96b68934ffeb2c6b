// The tunnel engine of the GUI process: runs the proxy core in a child
// process ("--qorvs-core": the lean core program, or this one), hands it one
// config line on a pipe, watches it, stops it, asks it for its node counters,
// and probes through its local probe inbound.
//
// The config travels only on the child's standard input: never on its
// command line, in its environment or in a file, and no error text quotes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/error_codes.h"
#include "base/token.h"
#include "coreconf/coreconf.h"
#include "selection/probes.h"
#include "tunnel/engine.h"

namespace qorv::sysinfo {
class System;
}

namespace qorv::tunnel {

// The tunnel error codes, as Error::Typed(ErrorDomain::kTunnel, ...).
inline constexpr std::string_view kCoreStartFailed = codes::kCoreStartFailed;
inline constexpr std::string_view kCoreStopped = codes::kCoreStopped;
inline constexpr std::string_view kNodeUnreachable = codes::kNodeUnreachable;
// Its text is the code, then ": " and the cause's text when there is one.
Error TunnelError(std::string_view code, std::optional<Error> cause = std::nullopt);

// Time limits of a core process; tests shorten them.
struct Limits {
  std::chrono::nanoseconds answer{std::chrono::seconds(30)};  // for the first line
  std::chrono::nanoseconds stop{std::chrono::seconds(8)};     // after its input closed
  // For the answer to a counter request: Counters runs every second on the
  // health monitor's thread and must not hold it up.
  std::chrono::nanoseconds stats{std::chrono::milliseconds(200)};
};

// What a running core exchanged with its proxy servers, and, when it runs
// the adapter, the programs' own traffic through it (see core.h's Traffic).
struct NodeStats {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  bool trafficKnown = false;
  std::uint64_t trafficReceived = 0;
  std::uint64_t trafficSent = 0;
};

class Process;

// A started core process. Destroying the handle stops the child if it still
// runs and joins its threads.
class ProcessHandle {
 public:
  explicit ProcessHandle(std::shared_ptr<Process> p) : p_(std::move(p)) {}
  // Closes the child's input, waits for its end up to the stop limit, then
  // kills it ("core did not stop in 8s, killed").
  Result<void> Stop();
  bool Ended() const;
  // The core's node counters, or nothing when it did not answer within wait
  // (or a request it left unanswered is older than that).
  std::optional<NodeStats> Stats(std::chrono::nanoseconds wait);

 private:
  std::shared_ptr<Process> p_;
};

// Starts executable (empty: CoreExecutable()) in core mode and waits for its
// answer. onExit, when given, is called on the waiter thread if the child
// ends without a Stop after it answered "ok". Failures are "core_start_failed"
// typed errors; a cancellation gives the token's error unwrapped.
Result<std::unique_ptr<ProcessHandle>> Launch(const Token& token, const std::string& executable,
                                              const std::string& config, const Limits& limits,
                                              std::function<void(Error)> onExit);

// HEAD of target through the probe inbound: success only when the origin
// answered over TLS through the tunnel.
Result<void> Probe(const Token& token, const coreconf::Probe& probe, const std::string& target,
                   const std::optional<selection::TlsConfig>& tls);

// Latency (three empty requests, the first ignored) and one download of size
// bytes from endpoint through client.
Result<SpeedResult> speedTest(const Token& token, selection::HttpClient& client, const std::string& endpoint,
                                   std::int64_t size, const std::function<void(std::int64_t)>& progress);

// The address of this build's service whose answer proves traffic flows,
// and its speed-test endpoint.
std::string DefaultProbeURL();
std::string DefaultSpeedURL();

class ProcessEngine final : public Engine {
 public:
  ProcessEngine();
  ~ProcessEngine() override;

  std::string Executable;  // empty: the lean core beside this program, else this program
  std::string ProbeURL;    // empty: DefaultProbeURL()
  std::optional<selection::TlsConfig> ProbeTLS;
  std::string SpeedURL;  // empty: DefaultSpeedURL()
  Limits limits;
  // The backup check's sites; BlockedSites() when empty.
  std::vector<std::string> blockedSites;
  // Where adapter counters come from; the machine's own when empty.
  std::shared_ptr<sysinfo::System> system;

  selection::Result CheckData(const Token& token, const coreconf::Probe& probe, const std::vector<std::string>& urls,
                              std::chrono::nanoseconds limit, std::int64_t size, bool busyCountsAsFailure) override;
  CounterReading Counters() override;
  ExitQueue& Exited() override { return exited_; }
  Result<void> ProbeNode(const Token& token, const coreconf::Probe& probe) override;
  int Race(const Token& token, const RaceSpec& input,
           const std::function<void(int, const selection::Result&)>& report) override;
  Result<SpeedResult> SpeedTest(const Token& token, const coreconf::Probe& probe,
                                     const std::function<void(std::int64_t)>& progress) override;
  Result<RunId> Start(const Token& token, const std::string& coreConfig, const coreconf::Probe& probe,
                      bool verify) override;
  Result<void> Stop(RunId run) override;

 private:
  void onExit(RunId id, Error cause);
  // Stops whatever runs, current or not.
  Result<void> stopAny();

  // system, or the machine's own made once: Counters runs every second.
  sysinfo::System& machine();

  std::mutex mu_;
  RunId currentId_ = 0;                        // guarded by mu_; 0: none
  // Shared so Counters can wait for the core's answer outside mu_.
  std::shared_ptr<ProcessHandle> current_;     // guarded by mu_
  // The current run's last report of the programs' traffic, so a second in
  // which the core is slow to answer keeps its figures instead of falling
  // back to the adapter's.
  RunId trafficRun_ = 0;                       // guarded by mu_
  std::uint64_t trafficRx_ = 0, trafficTx_ = 0;  // guarded by mu_
  std::once_flag machineOnce_;
  std::shared_ptr<sysinfo::System> machine_;  // set once under machineOnce_
  RunId nextId_ = 0;                           // guarded by mu_
  ExitQueue exited_;
};

}  // namespace qorv::tunnel
