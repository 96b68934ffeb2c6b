#include "shell/linux/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/fs.h"
#include "embedded/tray_icons.h"
#include "shell/linux/ui_thread.h"

namespace qorv::shell {
namespace {

// Stock names for when our own icons could not be written.
constexpr char kStockNormal[] = "network-vpn-disconnected-symbolic";
constexpr char kStockConnected[] = "network-vpn-symbolic";

// Our icons go by their full path, never by an icon theme path: without a
// StatusNotifier host the library falls back to a GtkStatusIcon, and that
// fallback reads past the end of GTK's search path list whenever a theme path
// is set (a crash on desktops without a tray host). Hosts and the fallback
// both take a file path as the icon name.
std::string IconFor(TrayState state, const std::string& ownDir) {
  if (!ownDir.empty()) return ownDir + "/" + std::string(TrayIconName(state)) + ".svg";
  return state == TrayState::kConnected ? kStockConnected : kStockNormal;
}

// The folder of our icons while a tray runs; notifications use it too.
std::mutex gIconMu;
std::string gIconDir;  // guarded by gIconMu

// The indicator and its menu; touched only on the GTK thread.
struct Widgets {
  AppIndicator* indicator = nullptr;
  std::map<TrayEntry, GtkWidget*> items;
  std::string iconDir;  // empty: the stock icons stand in
};

}  // namespace

struct LinuxTray::Impl : TrayIcon, std::enable_shared_from_this<LinuxTray::Impl> {
  Bridge& bridge;
  std::shared_ptr<app::Service> service;
  std::unique_ptr<TrayController> controller;
  Widgets w;  // GTK thread only

  std::mutex mu;
  std::condition_variable cv;
  std::deque<TrayEntry> clicks;  // guarded by mu
  bool quit = false;             // guarded by mu

  Impl(Bridge& b, std::shared_ptr<app::Service> s) : bridge(b), service(std::move(s)) {}

  // TrayIcon: each change queued to the GTK thread, where the widgets live.
  void SetIcon(TrayState state) override {
    onUi([state](Widgets& w) {
      app_indicator_set_icon_full(w.indicator, IconFor(state, w.iconDir).c_str(), "Qorv VPN");
    });
  }
  void SetTooltip(const std::string& text) override {
    // Indicators have no tooltip of their own; hosts show the title instead.
    onUi([text](Widgets& w) { app_indicator_set_title(w.indicator, text.c_str()); });
  }
  void SetTitle(TrayEntry e, const std::string& title) override {
    onUi([e, title](Widgets& w) { gtk_menu_item_set_label(GTK_MENU_ITEM(w.items[e]), title.c_str()); });
  }
  void SetVisible(TrayEntry e, bool visible) override {
    onUi([e, visible](Widgets& w) { gtk_widget_set_visible(w.items[e], visible); });
  }

  void onUi(std::function<void(Widgets&)> fn) {
    linux_ui::Post([self = shared_from_this(), fn = std::move(fn)] {
      if (self->w.indicator) fn(self->w);
    });
  }

  void click(TrayEntry e) {
    std::lock_guard lock(mu);
    clicks.push_back(e);
    cv.notify_one();
  }

  void build() {
    GtkWidget* menu = gtk_menu_new();
    auto add = [&](GtkWidget* parent, TrayEntry e) {
      GtkWidget* item = gtk_menu_item_new_with_label("…");
      w.items[e] = item;
      struct Click {
        std::weak_ptr<Impl> self;
        TrayEntry e;
      };
      g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                              auto* c = static_cast<Click*>(p);
                              if (auto self = c->self.lock()) self->click(c->e);
                            }),
                            new Click{weak_from_this(), e},
                            [](gpointer p, GClosure*) { delete static_cast<Click*>(p); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(parent), item);
      gtk_widget_show(item);
      return item;
    };
    add(menu, TrayEntry::kToggle);
    GtkWidget* pause = add(menu, TrayEntry::kPause);
    GtkWidget* sub = gtk_menu_new();
    add(sub, TrayEntry::kPause5);
    add(sub, TrayEntry::kPause15);
    add(sub, TrayEntry::kPause60);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(pause), sub);
    add(menu, TrayEntry::kPauseCancel);
    add(menu, TrayEntry::kOpen);
    GtkWidget* sep = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), sep);
    gtk_widget_show(sep);
    add(menu, TrayEntry::kQuit);

    if (auto dir = WriteTrayIcons(g_get_tmp_dir())) {
      w.iconDir = *dir;
      std::lock_guard lock(gIconMu);
      gIconDir = *dir;
    }
    w.indicator = app_indicator_new("qorv-vpn", IconFor(TrayState::kDisconnected, w.iconDir).c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(w.indicator, "Qorv VPN");
    app_indicator_set_menu(w.indicator, GTK_MENU(menu));
    // The activate-on-middle-click entry stands in for the icon click that
    // indicators do not report.
    app_indicator_set_secondary_activate_target(w.indicator, w.items[TrayEntry::kOpen]);
    // The icon counts as up only while a host shows it; without one, closing
    // the window must end the program rather than leave nothing to click.
    g_signal_connect(w.indicator, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean up, gpointer p) {
                       static_cast<Bridge*>(p)->SetTrayReady(up);
                     }),
                     &bridge);
    app_indicator_set_status(w.indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  void teardown() {
    if (w.indicator) {
      app_indicator_set_status(w.indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(w.indicator);
      w.indicator = nullptr;
    }
    if (!w.iconDir.empty()) {
      {
        std::lock_guard lock(gIconMu);
        if (gIconDir == w.iconDir) gIconDir.clear();
      }
      std::error_code ec;
      std::filesystem::remove_all(w.iconDir, ec);
      w.iconDir.clear();
    }
  }
};

LinuxTray::LinuxTray(Bridge& bridge, std::shared_ptr<app::Service> service)
    : impl_(std::make_shared<Impl>(bridge, std::move(service))) {}

LinuxTray::~LinuxTray() { Quit(); }

void LinuxTray::Run() {
  auto impl = impl_;
  linux_ui::Post([impl] { impl->build(); });
  impl->controller = std::make_unique<TrayController>(impl->bridge, *impl);
  // The listener outlives this loop (listeners stay registered), so it holds
  // the tray's state, not the tray.
  impl->service->OnChange([impl](const json::Value& view) {
    std::lock_guard lock(impl->mu);
    if (!impl->quit && impl->controller) impl->controller->Apply(view);
  });
  impl->controller->Apply(impl->service->View());

  for (;;) {
    TrayEntry e;
    {
      std::unique_lock lock(impl->mu);
      impl->cv.wait(lock, [&] { return impl->quit || !impl->clicks.empty(); });
      if (impl->quit) break;
      e = impl->clicks.front();
      impl->clicks.pop_front();
    }
    impl->controller->Click(e);
  }
  impl->bridge.SetTrayReady(false);
  linux_ui::Post([impl] { impl->teardown(); });
}

void LinuxTray::Quit() {
  std::lock_guard lock(impl_->mu);
  impl_->quit = true;
  impl_->cv.notify_all();
}

Result<std::string> WriteTrayIcons(const std::string& parent) {
  std::string dir = (std::filesystem::path(parent) / "qorv-icons-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr)
    return Fail(codes::kTrayIconsFailed, std::string("mkdtemp: ") + std::strerror(errno));
  // Readable by the tray host, writable by us alone; the name is random and
  // the folder new, so nobody could have put anything in it first.
  if (::chmod(dir.c_str(), 0755) != 0) {
    const int err = errno;
    ::rmdir(dir.c_str());
    return Fail(codes::kTrayIconsFailed, std::string("chmod: ") + std::strerror(err));
  }
  for (TrayState state : {TrayState::kDisconnected, TrayState::kConnecting, TrayState::kConnected}) {
    const std::string name = std::string(TrayIconName(state)) + ".svg";
    const embedded::File* file = nullptr;
    for (const auto& f : embedded::tray_icons()) {
      if (f.path == name) file = &f;
    }
    Result<void> written = Fail(codes::kTrayIconsFailed, name + " is not embedded");
    const auto path = std::filesystem::path(dir) / name;
    if (file) written = fs::WriteFileAtomic(path, file->data);
    if (written && ::chmod(path.c_str(), 0644) != 0) {
      written = Fail(codes::kTrayIconsFailed, std::string("chmod: ") + std::strerror(errno));
    }
    if (!written) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      return std::unexpected(written.error());
    }
  }
  return dir;
}

Result<void> ShowNotification(const std::string& title, const std::string& body) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (!notify_is_initted() && !notify_init("Qorv VPN")) return Fail(codes::kNotifyFailed, "notifications unavailable");
  std::string icon = kStockConnected;
  {
    std::lock_guard iconLock(gIconMu);
    if (!gIconDir.empty()) icon = gIconDir + "/" + std::string(TrayIconName(TrayState::kConnected)) + ".svg";
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), icon.c_str());
  GError* err = nullptr;
  const gboolean ok = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!ok) {
    std::string why = err ? err->message : "notification service not answering";
    if (err) g_error_free(err);
    return Fail(codes::kNotifyFailed, why);
  }
  return {};
}

}  // namespace qorv::shell
