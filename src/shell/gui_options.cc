#include "shell/gui_options.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/service.h"
#include "entry/entry.h"
#include "killswitch/platform.h"
#include "shell/assets.h"
#include "shell/gui.h"
#include "shell/open_url.h"
#include "shell/single_instance.h"
#include "sysinfo/sysinfo.h"

namespace qorv::shell {

bool HasArg(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

void OnForwardedStart(Bridge& bridge, const std::vector<std::string>& args) {
  if (!HasArg(args, "--autostart")) bridge.Show();
}

app::Options GuiOptions(const std::vector<std::string>& args, const std::shared_ptr<Bridge>& bridge,
                        const sysinfo::System* system) {
  // This build's service, unless the command line names another (the demo
  // world's, a staging one); the engine probes the same one.
  api::Config client = entry::ClientConfig();
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (entry::ApplyServiceOption(args[i], args[i + 1], client)) ++i;
  }
  // The tunnel's core runs in a child process: the lean core beside us.
  app::Options o = entry::BaseOptions(entry::NewEngine(client), system);
  o.API = client;
  o.OpenURL = OpenURL;
  o.Autostart = HasArg(args, "--autostart");
  o.SetAutostart = entry::AutostartSetter(entry::WindowExecutable(true).value_or(""));
  o.ReadClipboard = [bridge] { return bridge->ReadClipboard(); };
  o.Notify = ShowNotification;
  // The rules go with this process (an owned table on Linux, a dynamic
  // session on Windows).
  if (auto fw = killswitch::NewPlatformFirewall()) o.Firewall = *fw;
  entry::InstallOwnResolver();
  o.SaveFile = [bridge](const std::string& name, const std::string& bytes) { return bridge->SaveFile(name, bytes); };
  return o;
}

HostOptions WindowOptions(const std::shared_ptr<Bridge>& bridge, const app::Options& o, const GuiTestHooks& hooks) {
  HostOptions h;
  h.title = "Qorv VPN";
  h.width = 1180;
  h.height = 760;
  h.minWidth = 380;
  h.minHeight = 620;
  h.background = kStartBackground;
  h.startHidden = o.Autostart;
  h.assets = hooks.pages ? hooks.pages(EmbeddedPages()) : EmbeddedPages();
  h.onStartup = [bridge](Window& w) { bridge->Startup(w); };
  h.onBeforeClose = [bridge](Window& w) { return bridge->BeforeClose(w); };
  h.onShutdown = [bridge](Window& w) { bridge->Shutdown(w); };
  h.call = [bridge, own = hooks.call](std::string_view method, std::string_view a) {
    if (own) {
      if (auto answer = own(method, a)) return *answer;
    }
    return bridge->Call(method, a);
  };
  h.userDataDir = (std::filesystem::path(o.DataDir) / "WebView2").string();
  h.startTheme = WindowTheme::kDark;
  h.runtimeTexts = RuntimeTextsFor(o.Language);
  return h;
}

int RunGuiWith(const std::vector<std::string>& args, GuiPlatform& platform, const GuiTestHooks& hooks) {
  auto bridge = std::make_shared<Bridge>(HasArg(args, "--autostart"));

  // The lock comes before the data: a second start must not open the store
  // that the first one is using.
  auto lock = SingleInstance::Acquire(
      kInstanceId, args, [bridge](const std::vector<std::string>& forwarded) { OnForwardedStart(*bridge, forwarded); });
  if (!lock) {
    platform.Fatal(lock.error().Text());
    return 1;
  }
  if (!*lock) return 0;  // the running instance has our arguments

  const auto system = sysinfo::NewSystem();
  app::Options o = GuiOptions(args, bridge, system.get());
  platform.Adjust(*bridge, o);
  auto service = app::Service::New(o);
  if (!service) {
    platform.Fatal("Не удалось открыть данные приложения: " + service.error().Text());
    return 1;
  }
  bridge->SetService(*service);

  std::unique_ptr<ShellTray> tray = platform.MakeTray(*bridge, *service);
  bridge->SetTrayQuit([&tray] { tray->Quit(); });
  std::thread trayThread([&tray] { tray->Run(); });

  HostOptions h = WindowOptions(bridge, o, hooks);
  platform.Adjust(bridge, h);
  auto ran = RunHost(h);
  tray->Quit();
  trayThread.join();
  if (!ran) {
    (*service)->Shutdown();
    platform.Fatal(ran.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace qorv::shell
