// Starting, watching and stopping one core process.
//
// Each process has three threads of its own, all owned and joined by the
// Process: the writer (the config may be 16 MiB, so it never holds up the
// answer timer), the reader (first line, then the core's answers to counter
// requests; it drains everything else so the child can never block on a full
// pipe) and the waiter (notices the end).
#include <charconv>
#include <condition_variable>
#include <thread>

#include "tunnel/child_process.h"
#include "tunnel/tunnel.h"

namespace qorv::tunnel {

Error TunnelError(std::string_view code, std::optional<Error> cause) {
  Error e = Error::Typed(ErrorDomain::kTunnel, std::string(code), {}, 0, std::string(code));
  return cause ? e.WithCause(std::move(*cause)) : e;
}

namespace {

constexpr std::size_t kReadBuffer = 4096;
// A first line longer than this is no answer of ours; the rest is drained.
constexpr std::size_t kMaxAnswer = 64 * 1024;
// Lines after the answer longer than this are no counter report.
constexpr std::size_t kMaxReport = 128;

// "stats <received> <sent>", optionally followed by " <received> <sent>" of
// the adapter's traffic; all decimal.
std::optional<NodeStats> ParseStats(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("stats ")) return std::nullopt;
  line.remove_prefix(6);
  std::uint64_t n[4] = {};
  std::size_t count = 0;
  const char* at = line.data();
  const char* end = line.data() + line.size();
  while (count < 4) {
    auto [p, ec] = std::from_chars(at, end, n[count]);
    if (ec != std::errc()) return std::nullopt;
    ++count;
    if (p == end) break;
    if (*p != ' ') return std::nullopt;
    at = p + 1;
    if (count == 4) return std::nullopt;  // more than four numbers
  }
  if (count != 2 && count != 4) return std::nullopt;
  NodeStats out{n[0], n[1]};
  if (count == 4) {
    out.trafficKnown = true;
    out.trafficReceived = n[2];
    out.trafficSent = n[3];
  }
  return out;
}

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const std::size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string LimitText(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

class Process {
 public:
  Process(std::unique_ptr<ChildProcess> child, std::function<void(Error)> onExit, Limits limits)
      : child_(std::move(child)), onExit_(std::move(onExit)), limits_(limits) {}

  ~Process() {
    if (!Ended()) (void)Stop();
    child_->CloseInput();
    for (std::thread* t : {&writer_, &reader_, &waiter_}) {
      if (t->joinable()) t->join();
    }
  }

  void StartThreads(std::string line) {
    reader_ = std::thread([this] { ReadLoop(); });
    waiter_ = std::thread([this] { WaitLoop(); });
    writer_ = std::thread([this, line = std::move(line)] {
      auto written = child_->WriteInput(line);
      std::lock_guard lock(mu_);
      writeDone_ = true;
      if (!written) writeError_ = written.error();
      cv_.notify_all();
    });
  }

  // Waits for the answer, the token, a write failure or the answer limit.
  Result<void> AwaitAnswer(const Token& token) {
    auto reg = token.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    const auto until = std::chrono::steady_clock::now() + limits_.answer;
    std::unique_lock lock(mu_);
    const bool woke = cv_.wait_until(lock, until, [&] {
      return answer_.has_value() || token.Cancelled() || (writeDone_ && writeError_.has_value());
    });
    if (token.Cancelled()) {
      lock.unlock();
      (void)Stop();
      return std::unexpected(token.Err());
    }
    if (answer_) {
      const std::string answer = *answer_;
      if (answer == "ok") {
        armed_ = true;
        if (done_ && !stopping_) {
          // The child already died after its "ok": report it now.
          Error cause = exitCause_;
          lock.unlock();
          if (onExit_) onExit_(std::move(cause));
        }
        return {};
      }
      lock.unlock();
      (void)Stop();
      if (answer.empty()) {
        // An empty cause would read "core_start_failed: " in the log; say
        // what happened instead.
        return std::unexpected(
            TunnelError(kCoreStartFailed, Error("core_no_answer", "core ended without answering")));
      }
      std::string text = answer.rfind("error ", 0) == 0 ? answer.substr(6) : answer;
      return std::unexpected(TunnelError(kCoreStartFailed, Error("core_answer", std::move(text))));
    }
    if (woke) {
      Error cause = *writeError_;
      lock.unlock();
      (void)Stop();
      return std::unexpected(TunnelError(kCoreStartFailed, Error::Wrap("write config", std::move(cause))));
    }
    lock.unlock();
    (void)Stop();
    return std::unexpected(TunnelError(kCoreStartFailed, Error("core_no_answer", "core did not answer")));
  }

  Result<void> Stop() {
    stopping_ = true;
    child_->CloseInput();
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limits_.stop, [&] { return done_; })) return {};
    lock.unlock();
    child_->Kill();
    lock.lock();
    cv_.wait(lock, [&] { return done_; });
    return Fail("core_kill", "core did not stop in " + LimitText(limits_.stop) + ", killed");
  }

  bool Ended() {
    std::lock_guard lock(mu_);
    return done_;
  }

  // Asks the running core for its node counters and waits for the answer
  // until `wait` after the question. Only one question is ever open: a core
  // that stopped answering is not asked again, so its input cannot fill up,
  // and later calls give up at once instead of waiting each time.
  std::optional<NodeStats> Stats(std::chrono::nanoseconds wait) {
    std::unique_lock lock(mu_);
    // Before "ok" (or while the config is still being written) the core
    // reads no requests; after its end nobody answers.
    if (!armed_ || done_ || !writeDone_ || writeError_) return std::nullopt;
    if (!asked_) {
      asked_ = true;
      askedAt_ = std::chrono::steady_clock::now();
      lock.unlock();
      auto written = child_->WriteInput("stats\n");
      lock.lock();
      if (!written) {
        asked_ = false;
        return std::nullopt;
      }
    }
    cv_.wait_until(lock, askedAt_ + wait, [&] { return !asked_ || done_; });
    if (asked_) return std::nullopt;
    return stats_;
  }

 private:
  void ReadLoop() {
    char buf[kReadBuffer];
    std::string line;
    bool answered = false;
    bool overlong = false;  // inside a line too long to mean anything: dropped to its end
    for (;;) {
      const long n = child_->ReadOutput(buf, sizeof buf);
      if (n <= 0) break;
      std::string_view in(buf, static_cast<std::size_t>(n));
      while (!in.empty()) {
        const std::size_t lf = in.find('\n');
        if (!overlong) line.append(in.substr(0, lf));
        in.remove_prefix(lf == std::string_view::npos ? in.size() : lf + 1);
        if (lf == std::string_view::npos) {
          if (line.size() > (answered ? kMaxReport : kMaxAnswer)) {
            if (!answered) Answer(Trim(std::move(line)));
            answered = true;
            overlong = true;
            line.clear();
          }
          break;
        }
        if (!overlong) {
          if (!answered) {
            Answer(Trim(std::move(line)));
            answered = true;
          } else if (auto stats = ParseStats(line)) {
            Report(*stats);
          }
        }
        overlong = false;
        line.clear();
      }
    }
    // The output ended without a line feed: what came is the answer (often
    // nothing, which fails the launch with an empty cause).
    if (!answered) Answer(Trim(std::move(line)));
  }

  void Report(NodeStats stats) {
    std::lock_guard lock(mu_);
    stats_ = stats;
    asked_ = false;
    cv_.notify_all();
  }

  void Answer(std::string text) {
    std::lock_guard lock(mu_);
    if (!answer_) answer_ = std::move(text);
    cv_.notify_all();
  }

  void WaitLoop() {
    auto waited = child_->Wait();
    Error cause = waited ? Error("exited", "exited") : waited.error();
    bool report = false;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      exitCause_ = cause;
      // Before the answer nobody is told: the launch itself reports the end.
      report = armed_ && !stopping_;
      cv_.notify_all();
    }
    if (report && onExit_) onExit_(std::move(cause));
  }

  std::unique_ptr<ChildProcess> child_;
  std::function<void(Error)> onExit_;
  const Limits limits_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> answer_;  // guarded by mu_
  bool writeDone_ = false;             // guarded by mu_
  std::optional<Error> writeError_;    // guarded by mu_
  bool done_ = false;                  // guarded by mu_
  bool armed_ = false;                 // guarded by mu_: answered "ok"
  Error exitCause_;                    // guarded by mu_
  bool asked_ = false;                 // guarded by mu_: a counter request is open
  std::chrono::steady_clock::time_point askedAt_;  // guarded by mu_
  NodeStats stats_;                    // guarded by mu_: the latest report
  std::thread writer_, reader_, waiter_;
};

Result<void> ProcessHandle::Stop() { return p_->Stop(); }
bool ProcessHandle::Ended() const { return p_->Ended(); }
std::optional<NodeStats> ProcessHandle::Stats(std::chrono::nanoseconds wait) { return p_->Stats(wait); }

Result<std::unique_ptr<ProcessHandle>> Launch(const Token& token, const std::string& executable,
                                              const std::string& config, const Limits& limits,
                                              std::function<void(Error)> onExit) {
  if (config.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(
        TunnelError(kCoreStartFailed, Error("config_not_single_line", "config must be a single line")));
  }
  if (token.Cancelled()) return std::unexpected(token.Err());
  std::string program = executable;
  if (program.empty()) {
    auto core = CoreExecutable();
    if (!core) return std::unexpected(TunnelError(kCoreStartFailed, core.error()));
    program = *core;
  }
  auto child = SpawnChild(program, {"--qorvs-core"});
  if (!child) return std::unexpected(TunnelError(kCoreStartFailed, child.error()));
  auto process = std::make_shared<Process>(std::move(*child), std::move(onExit), limits);
  process->StartThreads(config + "\n");
  if (auto answered = process->AwaitAnswer(token); !answered) return std::unexpected(answered.error());
  return std::make_unique<ProcessHandle>(std::move(process));
}

}  // namespace qorv::tunnel
