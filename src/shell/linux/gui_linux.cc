// The GUI mode on Linux: a GTK message box, the AppIndicator tray, saved
// files handed to the desktop user, and SIGTERM/SIGINT as a quit.
#include "shell/gui.h"

#include <gtk/gtk.h>

#include <csignal>
#include <iostream>

#include <glib-unix.h>
#include <unistd.h>

extern char** environ;

#include "app/service.h"
#include "shell/bridge.h"
#include "shell/gui_options.h"
#include "shell/linux/open_as_user.h"
#include "shell/linux/tray_indicator.h"

namespace qorv::shell {
namespace {

void ShowFatal(const std::string& message) {
  std::cerr << "Qorv VPN: " << message << "\n";
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* d =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), "Qorv VPN");
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

class LinuxGui final : public GuiPlatform {
 public:
  void Fatal(const std::string& message) override { ShowFatal(message); }
  std::unique_ptr<ShellTray> MakeTray(Bridge& bridge, std::shared_ptr<app::Service> service) override {
    return std::make_unique<LinuxTray>(bridge, std::move(service));
  }
  void Adjust(Bridge& bridge, app::Options&) override {
    // Saved files belong to the desktop user we run for, not to root.
    if (auto plan = linux_open::PlanLaunch(CurrentEnvironment(), ::geteuid(), linux_open::SystemAccount);
        plan && plan->as) {
      bridge.SetSaveOwner(fs::Owner{plan->as->uid, plan->as->gid});
    }
  }
  void Adjust(const std::shared_ptr<Bridge>& bridge, HostOptions& h) override {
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
  }
};

}  // namespace

int RunGui(const std::vector<std::string>& args, const GuiTestHooks& hooks) {
  LinuxGui platform;
  return RunGuiWith(args, platform, hooks);
}

}  // namespace qorv::shell
