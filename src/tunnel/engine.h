// The tunnel engine as the Service uses it: the interface, its records and
// the exit reports of a running core. The process engine (tunnel.h)
// implements it; FakeEngine (fake_engine.h) stands in for it in tests.
//
// Every Start makes a new run with its own RunId. Stop names the run it
// stops, so a stop that arrives late for an old run can never end a newer
// one, and every exit report names the run it is about.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/token.h"
#include "coreconf/coreconf.h"
#include "selection/selection.h"

namespace qorv::tunnel {

// 0 names no run.
using RunId = std::uint64_t;

// An unexpected end of a run's core process ("core_stopped").
struct ExitReport {
  RunId run = 0;
  Error cause;
};

// One waiting report of an unexpected end of the tunnel's core process. Put
// never blocks: a report that finds one waiting is dropped, so the process
// watcher that puts can never stall on a Service that is busy.
class ExitQueue {
 public:
  // False when a report was already waiting (this one is dropped).
  bool TryPut(ExitReport report) {
    std::lock_guard lock(mu_);
    if (report_) return false;
    report_ = std::move(report);
    cv_.notify_all();
    return true;
  }
  std::optional<ExitReport> TryTake() {
    std::lock_guard lock(mu_);
    std::optional<ExitReport> out = std::move(report_);
    report_.reset();
    return out;
  }
  // Waits for a report or the token's end (then nothing).
  std::optional<ExitReport> Take(const Token& token) {
    // Registered before the lock is taken: an already cancelled token runs
    // the callback at once on this thread.
    auto reg = token.OnCancel([this] {
      std::lock_guard inner(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return report_.has_value() || token.Cancelled(); });
    std::optional<ExitReport> out = std::move(report_);
    report_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ExitReport> report_;  // guarded by mu_
};

// The input of a race: one race core config with a probe inbound per slot.
struct RaceSpec {
  std::string Config;  // one line of JSON
  std::vector<coreconf::Probe> Slots;
  std::vector<std::string> IDs;
  std::vector<std::string> URLs;  // data-check endpoints
  SteadyTime Deadline{};
};

struct SpeedResult {
  std::int64_t Bytes = 0;
  std::chrono::nanoseconds Elapsed{0};
  std::int64_t PingMs = 0;
  // Megabits (10^6 bits) per second; 0 without a positive elapsed time.
  double Mbps() const {
    if (Elapsed.count() <= 0) return 0;
    return static_cast<double>(Bytes) * 8.0 / std::chrono::duration<double>(Elapsed).count() / 1e6;
  }
};

struct CounterReading {
  // The tunnel's cumulative byte counters: the programs' traffic as the core
  // counts it when it runs the adapter (the adapter's own counters see each
  // TCP packet of our core twice, once each way), else the adapter's.
  // present is false when the adapter is missing.
  std::uint64_t rx = 0, tx = 0;
  bool present = false;
  bool fromCore = false;  // rx and tx are the core's count
  // Cumulative bytes the running core received from and sent to its proxy
  // servers. The core answers the adapter's connection attempts itself, so
  // only these prove that the node still carries traffic. nodeKnown is false
  // when the core could not say.
  std::uint64_t nodeRx = 0, nodeTx = 0;
  bool nodeKnown = false;
};

// Start and Stop are called one at a time (the caller serialises them); the
// probing operations may run beside them and beside each other.
class Engine {
 public:
  virtual ~Engine() = default;
  // Data check of a running tunnel through its probe inbound.
  virtual selection::Result CheckData(const Token& token, const coreconf::Probe& probe,
                                      const std::vector<std::string>& urls, std::chrono::nanoseconds limit,
                                      std::int64_t size, bool busyCountsAsFailure) = 0;
  // Byte counters of the tunnel adapter and of the current run's core.
  virtual CounterReading Counters() = 0;
  // Unexpected ends of the current core process ("core_stopped").
  virtual ExitQueue& Exited() = 0;
  // Reachability of the node behind a running core's probe inbound.
  virtual Result<void> ProbeNode(const Token& token, const coreconf::Probe& probe) = 0;
  // Races the slots of the input in one temporary core; the winning slot or -1.
  // report may be called from other threads.
  virtual int Race(const Token& token, const RaceSpec& input,
                   const std::function<void(int slot, const selection::Result&)>& report) = 0;
  virtual Result<SpeedResult> SpeedTest(const Token& token, const coreconf::Probe& probe,
                                        const std::function<void(std::int64_t received)>& progress) = 0;
  // Replaces any running core with one for this configuration; with verify,
  // the node is probed through probe before Start returns. Gives the new
  // run's identity.
  virtual Result<RunId> Start(const Token& token, const std::string& coreConfig, const coreconf::Probe& probe,
                              bool verify) = 0;
  // Stops the run when it is still the current one; otherwise does nothing.
  virtual Result<void> Stop(RunId run) = 0;
};

}  // namespace qorv::tunnel
