// The tray on Linux: an AppIndicator (StatusNotifierItem over D-Bus) with the
// tray menu, and desktop notifications through the notification service.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/bridge.h"
#include "shell/tray.h"

namespace qorv::shell {

class LinuxTray final : public ShellTray {
 public:
  explicit LinuxTray(Bridge& bridge, std::shared_ptr<app::Service> service);
  ~LinuxTray() override;
  // The tray thread's body: builds the indicator (on the GTK thread), follows
  // the Views and runs menu clicks until Quit.
  void Run() override;
  // Ends Run; any thread, any number of times.
  void Quit() override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Writes the tray's own icons ("<TrayIconName>.svg") into a new folder under
// `parent` that the desktop's tray host can read (it may run as another user
// than this program), and gives that folder. The caller removes it.
Result<std::string> WriteTrayIcons(const std::string& parent);

}  // namespace qorv::shell
