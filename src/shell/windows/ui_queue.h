// Work handed to a window's UI thread from any thread: queued here, and the
// window is nudged with kRunQueued to run it. Once the window is gone the
// queue is closed and late work runs its "gone" path on the caller's thread.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace qorv::shell::win {

inline constexpr UINT kRunQueued = WM_APP + 1;

class UiQueue {
 public:
  void Open(HWND hwnd) {
    std::lock_guard lock(mu_);
    hwnd_ = hwnd;
  }
  // Runs `fn` on the UI thread, or `ifGone` here when the window is gone.
  void Post(std::function<void()> fn, std::function<void()> ifGone = {}) {
    {
      std::lock_guard lock(mu_);
      if (hwnd_) {
        jobs_.push_back({std::move(fn), std::move(ifGone)});
        PostMessageW(hwnd_, kRunQueued, 0, 0);
        return;
      }
    }
    if (ifGone) ifGone();
  }
  // UI thread, on kRunQueued.
  void RunQueued() {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mu_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job.fn();
    }
  }
  // Closes the queue; what is left takes its "gone" path.
  void Close() {
    std::deque<Job> left;
    {
      std::lock_guard lock(mu_);
      hwnd_ = nullptr;
      left.swap(jobs_);
    }
    for (auto& j : left) {
      if (j.ifGone) j.ifGone();
    }
  }

 private:
  struct Job {
    std::function<void()> fn;
    std::function<void()> ifGone;
  };
  std::mutex mu_;
  HWND hwnd_ = nullptr;   // guarded by mu_; null: closed
  std::deque<Job> jobs_;  // guarded by mu_
};

}  // namespace qorv::shell::win
