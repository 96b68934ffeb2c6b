// The tray on Windows: an icon in the notification area (Shell_NotifyIconW)
// with the tray menu, and the balloons that serve as notifications.
#pragma once

#include <memory>

#include "shell/bridge.h"
#include "shell/tray.h"

namespace qorv::shell {

class WindowsTray final : public ShellTray {
 public:
  WindowsTray(Bridge& bridge, std::shared_ptr<app::Service> service);
  ~WindowsTray() override;
  // The tray thread's body: adds the icon, follows the Views and answers
  // clicks until Quit. Clears the bridge's trayReady when it ends.
  void Run() override;
  // Ends Run; any thread, any number of times, also before Run.
  void Quit() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qorv::shell
