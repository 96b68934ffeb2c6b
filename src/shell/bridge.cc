#include "shell/bridge.h"

#include <filesystem>
#include <utility>

#include "app/envelope.h"
#include "base/token.h"

namespace qorv::shell {

bool RevisionGate::Admit(const json::Value& view) {
  const json::Value* r = view.Find("revision");
  const std::uint64_t rev = r ? r->AsUint64().value_or(0) : 0;
  if (any_ && rev < last_) return false;
  any_ = true;
  last_ = rev;
  return true;
}

FrameLook FrameLookFor(std::string_view theme, bool amoled) {
  if (theme == "light") return {WindowTheme::kLight, Rgba{246, 245, 249, 255}};
  if (theme == "system") return {WindowTheme::kSystem, std::nullopt};
  return {WindowTheme::kDark, amoled ? Rgba{0, 0, 0, 255} : kStartBackground};
}

Bridge::Bridge(bool hidden, Timing timing) : hidden_(hidden), timing_(timing) {}

Bridge::~Bridge() {
  {
    std::lock_guard lock(watchMu_);
    watchStop_ = true;
  }
  watchCv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

void Bridge::SetService(std::shared_ptr<app::Service> service) { service_ = std::move(service); }
void Bridge::SetTrayQuit(std::function<void()> quit) { trayQuit_ = std::move(quit); }

Window* Bridge::window() {
  std::lock_guard lock(mu_);
  return window_;
}

std::string Bridge::Call(std::string_view method, std::string_view args) {
  if (!service_) return {};
  // Commands carry their own deadline; the window adds no cancellation.
  return app::Envelope(service_->Dispatch(Token(), method, args)).Dump();
}

void Bridge::applyTheme(Window& w, const json::Value& view) {
  const json::Value* t = view.Find("theme");
  const json::Value* a = view.Find("amoled");
  const std::string theme = t && t->IsString() ? t->AsString() : std::string();
  const bool amoled = a && a->IsBool() && a->AsBool();
  std::string key = theme + (amoled ? "|true" : "|false");
  if (key == lastTheme_) return;
  lastTheme_ = std::move(key);
  const FrameLook look = FrameLookFor(theme, amoled);
  w.SetTheme(look.theme);
  if (look.background) w.SetBackground(*look.background);
}

void Bridge::push(const json::Value& view) {
  std::lock_guard lock(pushMu_);
  Window* w = window();
  if (!w || !gate_.Admit(view)) return;
  applyTheme(*w, view);
  w->Emit("state", view);
}

void Bridge::Startup(Window& w) {
  {
    std::lock_guard lock(mu_);
    window_ = &w;
  }
  if (service_) {
    {
      std::lock_guard lock(pushMu_);
      applyTheme(w, service_->View());
    }
    service_->OnChange([this](const json::Value& view) { push(view); });
    service_->Start();
  }
  if (hidden_) watchdog_ = std::thread([this] { watchdog(); });
}

void Bridge::watchdog() {
  const auto until = std::chrono::steady_clock::now() + timing_.watchdogLimit;
  std::unique_lock lock(watchMu_);
  while (!watchStop_) {
    if (trayReady_.load()) return;
    if (std::chrono::steady_clock::now() >= until) break;
    watchCv_.wait_for(lock, timing_.watchdogTick);
  }
  if (watchStop_) return;
  lock.unlock();
  // Neither window nor tray icon would leave the user with nothing to click.
  Show();
}

bool Bridge::BeforeClose(Window& w) {
  if (trayReady_.load() && !quitting_.load()) {
    w.Hide();
    return true;
  }
  return false;
}

void Bridge::Shutdown(Window&) {
  {
    std::lock_guard lock(watchMu_);
    watchStop_ = true;
  }
  watchCv_.notify_all();
  if (watchdog_.joinable() && watchdog_.get_id() != std::this_thread::get_id()) watchdog_.join();
  if (service_) service_->Shutdown();
  {
    // Hold pushMu_ so no push is half-way through the window as it goes.
    std::lock_guard push(pushMu_);
    std::lock_guard lock(mu_);
    window_ = nullptr;
  }
  std::call_once(trayQuitOnce_, [this] {
    if (trayQuit_) trayQuit_();
  });
}

void Bridge::Show() {
  if (Window* w = window()) {
    w->Unminimise();
    w->Show();
  }
}

void Bridge::Quit() {
  quitting_.store(true);
  if (Window* w = window()) w->Quit();
}

std::string Bridge::ReadClipboard() {
  Window* w = window();
  return w ? w->ReadClipboard() : std::string();
}

Result<std::string> Bridge::SaveFile(const std::string& fileName, const std::string& bytes) {
  Window* w = window();
  if (!w) return Fail(codes::kWindowNotReady, "the window has not started");
  auto path = w->SaveFileDialog(fileName, {FileFilter{"Text (*.txt)", "*.txt"}});
  if (!path) return std::unexpected(path.error());
  if (path->empty()) return std::string();
  if (auto r = fs::WriteUserFile(*path, bytes, saveOwner_ ? &*saveOwner_ : nullptr); !r) {
    return Fail(codes::kSaveFailed, "cannot save " + *path + ": " + r.error().Text());
  }
  return *path;
}

}  // namespace qorv::shell
