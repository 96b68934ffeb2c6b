#include "shell/gui.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include <glib-unix.h>
#include <unistd.h>

extern char** environ;

#include "app/service.h"
#include "entry/entry.h"
#include "killswitch/platform.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/linux/open_as_user.h"
#include "shell/linux/tray_indicator.h"
#include "shell/open_url.h"
#include "shell/single_instance.h"
#include "shell/webview_host.h"
#include "sysinfo/sysinfo.h"
#include "tunnel/tunnel.h"

namespace qorv::shell {
namespace {

void Fatal(const std::string& message) {
  std::cerr << "Qorv VPN: " << message << "\n";
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                        message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), "Qorv VPN");
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

bool HasArg(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

int RunGui(int argc, char** argv) { return RunGui(argc, argv, GuiTestHooks{}); }

int RunGui(int argc, char** argv, const GuiTestHooks& hooks) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool autostart = HasArg(args, "--autostart");
  auto bridge = std::make_shared<Bridge>(autostart);

  // The lock comes before the data: a second start must not open the store
  // that the first one is using.
  auto lock = SingleInstance::Acquire(kInstanceId, args, [bridge](const std::vector<std::string>& forwarded) {
    if (!HasArg(forwarded, "--autostart")) bridge->Show();
  });
  if (!lock) {
    Fatal(lock.error().Text());
    return 1;
  }
  if (!*lock) return 0;  // the running instance has our arguments

  const auto system = sysinfo::NewSystem();
  // This build's service, unless the command line names another (the demo
  // world's, a staging one); the engine probes the same one.
  api::Config client = entry::ClientConfig();
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (entry::ApplyServiceOption(args[i], args[i + 1], client)) ++i;
  }
  // The tunnel's core runs in a child process: the lean core beside us.
  app::Options o = entry::BaseOptions(entry::NewEngine(client), system.get());
  o.API = client;
  o.OpenURL = OpenURL;
  o.Autostart = autostart;
  o.SetAutostart = entry::AutostartSetter(entry::WindowExecutable(true).value_or(""));
  o.ReadClipboard = [bridge] { return bridge->ReadClipboard(); };
  o.Notify = ShowNotification;
  // The rules go with this process: the table is owned by its socket.
  if (auto fw = killswitch::NewPlatformFirewall()) o.Firewall = *fw;
  entry::InstallOwnResolver();
  if (auto plan = linux_open::PlanLaunch(CurrentEnvironment(), ::geteuid(), linux_open::SystemAccount); plan && plan->as) {
    bridge->SetSaveOwner(fs::Owner{plan->as->uid, plan->as->gid});
  }
  o.SaveFile = [bridge](const std::string& name, const std::string& bytes) { return bridge->SaveFile(name, bytes); };

  auto service = app::Service::New(o);
  if (!service) {
    Fatal("Не удалось открыть данные приложения: " + service.error().Text());
    return 1;
  }
  bridge->SetService(*service);

  LinuxTray tray(*bridge, *service);
  bridge->SetTrayQuit([&tray] { tray.Quit(); });
  std::thread trayThread([&tray] { tray.Run(); });

  HostOptions h;
  h.title = "Qorv VPN";
  h.width = 1180;
  h.height = 760;
  h.minWidth = 380;
  h.minHeight = 620;
  h.background = kStartBackground;
  h.startHidden = autostart;
  h.assets = hooks.pages ? hooks.pages(EmbeddedPages()) : EmbeddedPages();
  h.onStartup = [bridge](Window& w) {
    bridge->Startup(w);
    // A polite end on SIGTERM/SIGINT: the same path as the tray's quit.
    auto quit = +[](gpointer p) -> gboolean {
      static_cast<Bridge*>(p)->Quit();
      return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGTERM, quit, bridge.get());
    g_unix_signal_add(SIGINT, quit, bridge.get());
  };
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

  auto ran = RunHost(h);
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
