// An Engine for tests: no processes, every answer scripted, every call
// recorded. Thread-safe; Crash puts an exit report as a dying core would.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error_codes.h"
#include "tunnel/engine.h"

namespace qorv::tunnel {

class FakeEngine final : public Engine {
 public:
  // The next Start answers take these in turn; when none is left, Start
  // succeeds. A Start with verify also fails with probeResult's error.
  void QueueStart(Result<void> answer) {
    std::lock_guard lock(mu_);
    startAnswers_.push_back(std::move(answer));
  }
  // Called inside Start before it answers (outside the fake's lock), so a
  // test can hold a start in progress or act while it runs.
  void OnStart(std::function<void(const Token&)> hook) {
    std::lock_guard lock(mu_);
    onStart_ = std::move(hook);
  }
  void SetProbe(Result<void> r) {
    std::lock_guard lock(mu_);
    probe_ = std::move(r);
  }
  void SetCounters(CounterReading c) {
    std::lock_guard lock(mu_);
    counters_ = c;
  }
  void SetSpeed(std::function<Result<SpeedResult>(const Token&, const std::function<void(std::int64_t)>&)> fn) {
    std::lock_guard lock(mu_);
    speed_ = std::move(fn);
  }
  // Answers of the race and the data checks; without one a race has no
  // winner and a data check verifies.
  using RaceFn = std::function<int(const Token&, const RaceSpec&, const std::function<void(int, const selection::Result&)>&)>;
  using CheckFn = std::function<selection::Result(const Token&, const coreconf::Probe&, const std::vector<std::string>&,
                                                  std::chrono::nanoseconds, std::int64_t, bool)>;
  void SetRace(RaceFn fn) {
    std::lock_guard lock(mu_);
    race_ = std::move(fn);
  }
  void SetCheck(CheckFn fn) {
    std::lock_guard lock(mu_);
    check_ = std::move(fn);
  }
  // The current run's core ends by itself. False when nothing runs.
  bool Crash(std::string cause = "exit status 2") {
    RunId run;
    {
      std::lock_guard lock(mu_);
      run = current_;
      if (run == 0) return false;
      current_ = 0;
    }
    return exited_.TryPut(ExitReport{run, Error::Typed(ErrorDomain::kTunnel, codes::kCoreStopped, "", 0,
                                                       "core_stopped: " + cause)});
  }

  RunId Current() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  // Configs given to Start, in order; and the runs Stop ended.
  std::vector<std::string> Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<RunId> Stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  int Probes() const {
    std::lock_guard lock(mu_);
    return probes_;
  }

  selection::Result CheckData(const Token& token, const coreconf::Probe& probe, const std::vector<std::string>& urls,
                              std::chrono::nanoseconds limit, std::int64_t size, bool busyFails) override {
    CheckFn fn;
    {
      std::lock_guard lock(mu_);
      fn = check_;
    }
    if (!fn) return {.code = std::string(selection::codes::kVerified)};
    return fn(token, probe, urls, limit, size, busyFails);
  }
  CounterReading Counters() override {
    std::lock_guard lock(mu_);
    return counters_;
  }
  ExitQueue& Exited() override { return exited_; }
  Result<void> ProbeNode(const Token& token, const coreconf::Probe&) override {
    std::lock_guard lock(mu_);
    ++probes_;
    if (token.Cancelled()) return std::unexpected(token.Err());
    return probe_;
  }
  int Race(const Token& token, const RaceSpec& input,
           const std::function<void(int, const selection::Result&)>& report) override {
    RaceFn fn;
    {
      std::lock_guard lock(mu_);
      fn = race_;
    }
    if (!fn) return -1;
    return fn(token, input, report);
  }
  Result<SpeedResult> SpeedTest(const Token& token, const coreconf::Probe&,
                                const std::function<void(std::int64_t)>& progress) override {
    std::function<Result<SpeedResult>(const Token&, const std::function<void(std::int64_t)>&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = speed_;
    }
    if (!fn) return SpeedResult{};
    return fn(token, progress);
  }
  Result<RunId> Start(const Token& token, const std::string& coreConfig, const coreconf::Probe&,
                      bool verify) override {
    std::function<void(const Token&)> hook;
    {
      std::lock_guard lock(mu_);
      current_ = 0;
      starts_.push_back(coreConfig);
      hook = onStart_;
    }
    if (hook) hook(token);
    std::lock_guard lock(mu_);
    if (token.Cancelled()) return std::unexpected(token.Err());
    Result<void> answer;
    if (!startAnswers_.empty()) {
      answer = std::move(startAnswers_.front());
      startAnswers_.pop_front();
    }
    if (answer && verify && !probe_) {
      answer = std::unexpected(Error::Typed(ErrorDomain::kTunnel, codes::kNodeUnreachable));
    }
    if (!answer) return std::unexpected(answer.error());
    current_ = ++next_;
    return current_;
  }
  Result<void> Stop(RunId run) override {
    std::lock_guard lock(mu_);
    if (run == 0 || run != current_) return {};
    stops_.push_back(run);
    current_ = 0;
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::deque<Result<void>> startAnswers_;
  std::function<void(const Token&)> onStart_;
  RaceFn race_;
  CheckFn check_;
  std::function<Result<SpeedResult>(const Token&, const std::function<void(std::int64_t)>&)> speed_;
  Result<void> probe_;
  CounterReading counters_;
  RunId current_ = 0, next_ = 0;
  std::vector<std::string> starts_;
  std::vector<RunId> stops_;
  int probes_ = 0;
  ExitQueue exited_;
};

}  // namespace qorv::tunnel
