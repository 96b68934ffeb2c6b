// Everything the Service needs from the machine, injected by the program
// entry (or a test), so each can be replaced without touching the Service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/config.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/token.h"
#include "coreconf/coreconf.h"
#include "killswitch/firewall.h"
#include "selection/selection.h"

namespace qorv::api {
class HttpTransport;
}
namespace qorv::store {
class Sealer;
}
namespace qorv::sysinfo {
class System;
}

namespace qorv::app {

// One waiting report of an unexpected end of the tunnel's core process. Put
// never blocks: a report that finds one waiting is dropped, so the process
// watcher that puts can never stall on a Service that is busy.
class ExitQueue {
 public:
  // False when a report was already waiting (this one is dropped).
  bool TryPut(Error report) {
    std::lock_guard lock(mu_);
    if (report_) return false;
    report_ = std::move(report);
    cv_.notify_all();
    return true;
  }
  std::optional<Error> TryTake() {
    std::lock_guard lock(mu_);
    std::optional<Error> out = std::move(report_);
    report_.reset();
    return out;
  }
  // Waits for a report or the token's end (then nothing).
  std::optional<Error> Take(const Token& token) {
    // Registered before the lock is taken: an already cancelled token runs
    // the callback at once on this thread.
    auto reg = token.OnCancel([this] {
      std::lock_guard inner(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return report_.has_value() || token.Cancelled(); });
    std::optional<Error> out = std::move(report_);
    report_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> report_;  // guarded by mu_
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

// The tunnel engine as the Service uses it. The process engine implements it.
// Start and Stop are called one at a time (the Service serialises them);
// the probing operations may run beside them and beside each other.
class Engine {
 public:
  virtual ~Engine() = default;
  // Data check of a running tunnel through its probe inbound.
  virtual selection::Result CheckData(const Token& token, const coreconf::Probe& probe,
                                      const std::vector<std::string>& urls, std::chrono::nanoseconds limit,
                                      std::int64_t size, bool busyCountsAsFailure) = 0;
  struct CounterReading {
    std::uint64_t rx = 0, tx = 0;
    bool present = false;
  };
  // Byte counters of the tunnel adapter.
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
  // the node is probed through probe before Start returns.
  virtual Result<void> Start(const Token& token, const std::string& coreConfig, const coreconf::Probe& probe,
                             bool verify) = 0;
  virtual Result<void> Stop() = 0;
};

struct Device {
  std::string Model;
  std::string OSVersion;
};

struct Network {
  std::string Key;
  std::string Type;
};

struct Options {
  std::string Version;
  bool DevMode = false;
  std::string DataDir;
  api::Config API;
  std::shared_ptr<app::Engine> Engine;
  std::function<Result<void>(const std::string& url)> OpenURL;
  app::Device Device;
  std::string Language;
  std::function<std::string()> ReadClipboard;
  std::function<std::vector<std::string>()> SystemDNS;
  std::function<app::Network()> ActiveNetwork;
  bool Autostart = false;
  std::function<Result<void>(bool enable)> SetAutostart;
  std::string GeoDataURL;
  std::shared_ptr<api::HttpTransport> Transport;
  std::function<Result<void>(const std::string& title, const std::string& body)> Notify;
  std::shared_ptr<killswitch::Firewall> Firewall;
  std::function<Result<std::string>(const std::string& fileName, const std::string& bytes)> SaveFile;

  // Seams for tests and other platforms: the time source, the sealer of the
  // store and the system information (the platform's own when empty).
  const Clock* clock = nullptr;
  std::shared_ptr<store::Sealer> sealer;
  std::shared_ptr<sysinfo::System> system;
};

}  // namespace qorv::app
