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
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/gui_options.h"
#include "shell/linux/open_as_user.h"
#include "shell/linux/tray_indicator.h"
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
  if (auto plan = linux_open::PlanLaunch(CurrentEnvironment(), ::geteuid(), linux_open::SystemAccount); plan && plan->as) {
    bridge->SetSaveOwner(fs::Owner{plan->as->uid, plan->as->gid});
  }

  auto service = app::Service::New(o);
  if (!service) {
    Fatal("Не удалось открыть данные приложения: " + service.error().Text());
    return 1;
  }
  bridge->SetService(*service);

  LinuxTray tray(*bridge, *service);
  bridge->SetTrayQuit([&tray] { tray.Quit(); });
  std::thread trayThread([&tray] { tray.Run(); });

  HostOptions h = WindowOptions(bridge, o);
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
