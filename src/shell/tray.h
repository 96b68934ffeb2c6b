// The tray icon: its texts as pure functions of a View, the controller that
// turns Views into the smallest set of changes on a platform icon, and the
// platform icon interface itself.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "shell/bridge.h"

namespace qorv::shell {

inline constexpr std::array<int, 3> kPauseMinutes{5, 15, 60};
inline constexpr std::size_t kTooltipLimit = 127;  // characters, the platform's tip field less its zero

// Which of the tray's own icons shows.
enum class TrayState { kDisconnected, kConnecting, kConnected };

struct TrayText {
  std::string Toggle, Show, Quit, Pause, PauseCancel;
  std::array<std::string, 3> PauseFor;
  std::string Tooltip;
  bool Connected = false, CanPause = false, Paused = false;
  bool Connecting = false;  // the icon shows the attempt
  TrayState State() const {
    return Connected ? TrayState::kConnected : Connecting ? TrayState::kConnecting : TrayState::kDisconnected;
  }
  bool operator==(const TrayText&) const = default;
};

// The icon's name for a state: the file "<name>.svg" among the embedded icons.
std::string_view TrayIconName(TrayState state);

// "HH:MM" of a moment in the machine's local time.
std::string LocalClockText(WallTime t);

TrayText trayTexts(const json::Value& view, const std::function<std::string(WallTime)>& clockText = LocalClockText);
std::string minutesText(int minutes, std::string_view lang);
std::string formatRate(std::string_view lang, double bytesPerSecond);
// Keeps at most `limit` characters: longer texts become the first limit-1
// characters and "…". Characters are counted as UTF-16 units, the measure of
// the Windows tip field, and a cut never splits one.
std::string CutTooltip(std::string_view text, std::size_t limit = kTooltipLimit);

enum class TrayEntry { kToggle, kPause, kPause5, kPause15, kPause60, kPauseCancel, kOpen, kQuit };

// What a platform tray offers. Calls come from the controller, serialised by
// its lock; implementations marshal to their UI thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void SetIcon(TrayState state) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void SetTitle(TrayEntry entry, const std::string& title) = 0;
  virtual void SetVisible(TrayEntry entry, bool visible) = 0;
};

// Applies Views to a TrayIcon and turns clicks into commands.
class TrayController {
 public:
  TrayController(Bridge& bridge, TrayIcon& icon, std::function<std::string(WallTime)> clockText = LocalClockText);

  // The View listener. Views older than the last applied one are dropped.
  void Apply(const json::Value& view);
  // A click on a menu entry (or on the icon: kOpen). Runs the command
  // through the Bridge; call it off the UI thread, it may take a while.
  void Click(TrayEntry entry);

 private:
  Bridge& bridge_;
  TrayIcon& icon_;
  const std::function<std::string(WallTime)> clockText_;
  std::atomic<int> status_{0};  // 0 other, 1 connected or connecting

  std::mutex mu_;
  RevisionGate gate_;                // guarded by mu_
  std::optional<TrayText> applied_;  // guarded by mu_
};

// A platform's tray as the GUI start runs it: Run is the tray thread's body
// and returns once Quit was called (from any thread, any number of times,
// also before Run).
class ShellTray {
 public:
  virtual ~ShellTray() = default;
  virtual void Run() = 0;
  virtual void Quit() = 0;
};

// Shows a desktop notification; errors when none can be shown now.
using NotifyFunc = std::function<Result<void>(const std::string& title, const std::string& body)>;

// Copies `text` into a fixed UTF-16 field of dest.size() units (the
// Windows tip and balloon fields), always ending it with a zero unit. A text
// too long is cut at a character's boundary, so no half of a surrogate pair
// is left behind. Bytes that are not UTF-8 become U+FFFD.
void CopyUtf16(std::span<char16_t> dest, std::string_view text);

// The platform's notification: a balloon of the tray icon on Windows, the
// desktop's notification service on Linux. An error when none can be shown
// now (on Windows: before the tray icon is up).
Result<void> ShowNotification(const std::string& title, const std::string& body);

}  // namespace qorv::shell
