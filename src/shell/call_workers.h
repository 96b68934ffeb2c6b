// The threads on which a window host runs the page's calls. A call can take
// long (a connect runs up to 90 s), so none runs on the UI thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qorv::shell {

class CallWorkers {
 public:
  static constexpr int kThreads = 4;

  // One thread keeps the jobs in their order (the tray's clicks).
  explicit CallWorkers(int threads = kThreads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~CallWorkers() { Stop(); }
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  // Work posted after Stop is dropped.
  void Post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (!stopping_) jobs_.push_back(std::move(job));
    cv_.notify_one();
  }
  // Runs what is queued, then ends the threads. Any thread but a worker.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace qorv::shell
