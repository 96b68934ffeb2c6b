// The Bridge: the one object the page reaches, and the owner of the window's
// lifecycle. The page's (and the tray's) commands go through Call to the
// Service; every new View goes back to the page as the event "state", after
// the window frame has taken the View's theme.
//
// Threading: Call runs on the host's worker threads and on the tray thread;
// the listener on whichever Service thread made the change. `mu_` guards only
// the window pointer; `pushMu_` orders pushes so the page and the frame never
// see an older View after a newer one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/service.h"
#include "base/fs.h"
#include "shell/webview_host.h"

namespace qorv::shell {

// Lets a View through only when its revision is not lower than the last one
// let through: the Service calls listeners outside its lock, so two pushes
// can overtake each other on their way here.
class RevisionGate {
 public:
  bool Admit(const json::Value& view);

 private:
  bool any_ = false;
  std::uint64_t last_ = 0;
};

// The window frame's look for a View: theme and, when it changes, background.
struct FrameLook {
  WindowTheme theme = WindowTheme::kDark;
  std::optional<Rgba> background;  // nullopt: leave as it is
};
FrameLook FrameLookFor(std::string_view theme, bool amoled);

inline constexpr Rgba kStartBackground{12, 13, 16, 255};

// How long a hidden start waits for the tray icon before it shows the window.
struct BridgeTiming {
  std::chrono::milliseconds watchdogLimit{5000};
  std::chrono::milliseconds watchdogTick{100};
};

class Bridge {
 public:
  using Timing = BridgeTiming;
  // `hidden`: the window starts hidden (a logon start).
  explicit Bridge(bool hidden, Timing timing = Timing());
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Set before the window and the tray start.
  void SetService(std::shared_ptr<app::Service> service);
  // How the tray's loop is ended by the shut-down (at most once).
  void SetTrayQuit(std::function<void()> quit);

  // The page's one operation: the envelope text of the command's answer, or
  // empty text when it cannot be encoded.
  std::string Call(std::string_view method, std::string_view args);

  // The host's callbacks.
  void Startup(Window& window);
  bool BeforeClose(Window& window);
  void Shutdown(Window& window);

  void Show();
  void Quit();

  // For Options: the clipboard through the window (empty before start-up),
  // and a text file saved where the user chooses.
  std::string ReadClipboard();
  Result<std::string> SaveFile(const std::string& fileName, const std::string& bytes);
  // While we run as root for someone at the desktop, saved files are theirs:
  // written only into a folder of theirs and handed to them. Set before the
  // window starts.
  void SetSaveOwner(fs::Owner owner) { saveOwner_ = owner; }

  void SetTrayReady(bool ready) { trayReady_.store(ready); }
  bool TrayReady() const { return trayReady_.load(); }
  bool Quitting() const { return quitting_.load(); }

 private:
  Window* window();
  void push(const json::Value& view);
  void applyTheme(Window& w, const json::Value& view);  // under pushMu_
  void watchdog();

  const bool hidden_;
  const Timing timing_;
  std::shared_ptr<app::Service> service_;
  std::optional<fs::Owner> saveOwner_;
  std::function<void()> trayQuit_;
  std::once_flag trayQuitOnce_;

  std::mutex mu_;
  Window* window_ = nullptr;  // guarded by mu_; null before start-up and after shut-down

  std::mutex pushMu_;
  RevisionGate gate_;      // guarded by pushMu_
  std::string lastTheme_;  // guarded by pushMu_

  std::atomic<bool> trayReady_{false};
  std::atomic<bool> quitting_{false};

  std::mutex watchMu_;
  std::condition_variable watchCv_;
  bool watchStop_ = false;  // guarded by watchMu_
  std::thread watchdog_;
};

}  // namespace qorv::shell
