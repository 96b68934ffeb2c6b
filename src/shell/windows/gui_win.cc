// The GUI mode on Windows: the lock, the Service, the tray on its own
// thread, the WebView2 window, and a message box for what stops them.
#include <windows.h>

#include <thread>

#include "app/service.h"
#include "base/wide.h"
#include "shell/bridge.h"
#include "shell/gui.h"
#include "shell/gui_options.h"
#include "shell/single_instance.h"
#include "shell/webview_host.h"
#include "shell/windows/tray_win.h"
#include "sysinfo/sysinfo.h"

namespace qorv::shell {
namespace {

// A modal box with no owner: the window may not exist (yet, or any more).
void Fatal(const std::string& message) {
  MessageBoxW(nullptr, base::Widen(message).c_str(), L"Qorv VPN", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace

int RunGui(const std::vector<std::string>& args) {
  auto bridge = std::make_shared<Bridge>(HasArg(args, "--autostart"));

  // The lock comes before the data: a second start must not open the store
  // that the first one is using.
  auto lock = SingleInstance::Acquire(kInstanceId, args, [bridge](const std::vector<std::string>& forwarded) {
    OnForwardedStart(*bridge, forwarded);
  });
  if (!lock) {
    Fatal(lock.error().Text());
    return 1;
  }
  if (!*lock) return 0;  // the running instance has our arguments

  const auto system = sysinfo::NewSystem();
  app::Options o = GuiOptions(args, bridge, system.get());
  auto service = app::Service::New(o);
  if (!service) {
    Fatal("Не удалось открыть данные приложения: " + service.error().Text());
    return 1;
  }
  bridge->SetService(*service);

  WindowsTray tray(*bridge, *service);
  bridge->SetTrayQuit([&tray] { tray.Quit(); });
  std::thread trayThread([&tray] { tray.Run(); });

  auto ran = RunHost(WindowOptions(bridge, o));
  tray.Quit();
  trayThread.join();
  if (!ran) {
    (*service)->Shutdown();
    Fatal(ran.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace qorv::shell
