// The GUI mode on Windows: the lock, the Service, the tray on its own
// thread, the WebView2 window, and a message box for what stops them.
#include <windows.h>

#include "base/wide.h"
#include "shell/gui.h"
#include "shell/gui_options.h"
#include "shell/windows/tray_win.h"

namespace qorv::shell {
namespace {

class WindowsGui final : public GuiPlatform {
 public:
  // A modal box with no owner: the window may not exist (yet, or any more).
  void Fatal(const std::string& message) override {
    MessageBoxW(nullptr, base::Widen(message).c_str(), L"Qorv VPN", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  }
  std::unique_ptr<ShellTray> MakeTray(Bridge& bridge, std::shared_ptr<app::Service> service) override {
    return std::make_unique<WindowsTray>(bridge, std::move(service));
  }
};

}  // namespace

int RunGui(const std::vector<std::string>& args, const GuiTestHooks& hooks) {
  WindowsGui platform;
  return RunGuiWith(args, platform, hooks);
}

}  // namespace qorv::shell
