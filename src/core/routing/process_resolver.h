// Finds the program behind a local connection for the routing's "process"
// rules without holding up the io threads.
//
// A lookup reads system tables (on Linux every process's descriptors), which
// takes milliseconds and grows with the number of processes; done on an io
// thread per connection, a flood of new connections would stall every other
// connection of that thread. Lookups run on one thread of their own instead,
// and whatever queued up while one ran is answered by the next batch; askers
// of the same connection share one lookup, and answers are kept briefly, as
// a program asking again from the same port within that time is the same
// program.
//
// Find may be called from any io thread. Stop (or destruction) must come
// while the askers' executors still exist: askers still waiting then get ""
// through their executors' queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/net.h"

namespace qorv::core {

// One connection whose program is asked for.
struct ProcessQuery {
  Network network = Network::kTcp;
  asio::ip::address address;
  std::uint16_t port = 0;
};

// The system's side (Linux: /proc). Blocking; called on the resolver's
// thread only.
class ProcessLookup {
 public:
  virtual ~ProcessLookup() = default;
  // The executable path of the process whose socket has this local source
  // address and port; empty when unknown.
  virtual std::string Find(const ProcessQuery& q) = 0;
  // The paths for several queries, in order. A system whose lookup walks
  // every process once for any number of sockets answers them in one walk.
  virtual std::vector<std::string> FindAll(std::span<const ProcessQuery> qs);
};
std::unique_ptr<ProcessLookup> MakeProcessLookup();

class ProcessResolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kKeep{2};
  static constexpr std::size_t kMaxKept = 4096;

  explicit ProcessResolver(std::unique_ptr<ProcessLookup> lookup, Clock now = nullptr);
  ~ProcessResolver();
  ProcessResolver(const ProcessResolver&) = delete;
  ProcessResolver& operator=(const ProcessResolver&) = delete;

  // The executable path ("" when unknown), resumed on `ex`.
  awaitable<std::string> Find(asio::any_io_executor ex, ProcessQuery q);
  // A kept answer, without asking the system.
  std::optional<std::string> Kept(const ProcessQuery& q);
  void Stop();

 private:
  struct Waiter;
  struct Entry {
    std::string path;
    std::chrono::steady_clock::time_point until;
  };
  static std::string Key(const ProcessQuery& q);
  void Run();
  void Answer(const std::string& key, const std::string& path);  // under mu_

  std::unique_ptr<ProcessLookup> lookup_;
  Clock now_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // started with the first question
  std::deque<std::pair<std::string, ProcessQuery>> queue_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>> waiting_;
  std::unordered_map<std::string, Entry> kept_;
};

}  // namespace qorv::core
