/*
 * Runs the notification area icon on one thread that owns a hidden window and its message loop.
 * The controller may change state, tooltip and titles from any thread: the change is stored under
 * a mutex and a refresh message makes the tray thread read it and update the shell. Clicks travel
 * the other way, from the window procedure to a single worker that calls the controller, so a slow
 * command does not stall the loop. Notifications use the same icon through a global window handle,
 * which is set only while the icon is up.
 */
#include "shell/windows/tray_win.h"

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <map>
#include <mutex>

#include "base/wide.h"
#include "shell/call_workers.h"
#include "shell/windows/resource_ids.h"
#include "shell/windows/win_util.h"

namespace qorv::shell {
namespace {

constexpr wchar_t kTrayClass[] = L"QorvVpnTray";
// Window and id together name the icon to the shell, so adding, updating, deleting and balloons
// must all use this id.
constexpr UINT kIconId = 100;
// The private messages start at WM_APP + 2 because kRunQueued in ui_queue.h is WM_APP + 1.
constexpr UINT kIconMessage = WM_APP + 2;
constexpr UINT kRefresh = WM_APP + 3;
constexpr UINT kQuitTray = WM_APP + 4;

// The tray's window while its icon is up; balloons go through it.
std::mutex gTrayMu;
HWND gTrayWindow = nullptr;  // guarded by gTrayMu

// N is deduced from the array, so each field passes its own size: 128 units for szTip, 64 for
// szInfoTitle.
template <std::size_t N>
void CopyField(wchar_t (&field)[N], const std::string& text) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  CopyUtf16(std::span<char16_t>(reinterpret_cast<char16_t*>(field), N), text);
}

int IconResource(TrayState state) {
  switch (state) {
    case TrayState::kConnected:
      return QORV_IDI_TRAY_CONNECTED;
    case TrayState::kConnecting:
      return QORV_IDI_TRAY_CONNECTING;
    case TrayState::kDisconnected:
      break;
  }
  return QORV_IDI_TRAY_DISCONNECTED;
}

}  // namespace

struct WindowsTray::Impl final : TrayIcon {
  Bridge& bridge;
  std::shared_ptr<app::Service> service;
  CallWorkers clicks{1};  // menu commands run off the tray thread, in order
  TrayController controller;

  std::mutex mu;
  HWND hwnd = nullptr;                         // guarded by mu
  bool quit = false;                           // guarded by mu
  TrayState state = TrayState::kDisconnected;  // guarded by mu
  std::string tooltip = "Qorv VPN";            // guarded by mu
  std::map<TrayEntry, std::string> titles;     // guarded by mu
  std::map<TrayEntry, bool> visible;           // guarded by mu

  // Tray thread only.
  std::map<TrayState, HICON> icons;
  UINT taskbarCreated = 0;

  Impl(Bridge& b, std::shared_ptr<app::Service> s) : bridge(b), service(std::move(s)), controller(b, *this) {}

  // TrayIcon: from the controller, any thread.
  void SetIcon(TrayState s) override {
    update([&] { state = s; });
  }
  void SetTooltip(const std::string& text) override {
    update([&] { tooltip = text; });
  }
  void SetTitle(TrayEntry e, const std::string& title) override {
    update([&] { titles[e] = title; });
  }
  void SetVisible(TrayEntry e, bool v) override {
    update([&] { visible[e] = v; });
  }

  // Stores the change first and then posts, so the refresh finds it. Before the window exists
  // nothing is posted; the first apply in Run picks the values up. PostMessageW does not wait for
  // the tray thread, so it can be called under the lock.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mu);
    change();
    if (hwnd) PostMessageW(hwnd, kRefresh, 0, 0);
  }

  HICON iconFor(TrayState s) {
    auto it = icons.find(s);
    if (it != icons.end()) return it->second;
    HICON icon = nullptr;
    // The size the shell wants at this monitor's scale, from the icon's images.
    if (FAILED(LoadIconMetric(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IconResource(s)), LIM_SMALL, &icon))) {
      icon = nullptr;
    }
    // A failed load is cached as null too, so it is not retried until Run clears the map.
    icons[s] = icon;
    return icon;
  }

  NOTIFYICONDATAW record(HWND w) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w;
    nid.uID = kIconId;
    return nid;
  }

  // Adds the icon, or brings it up to date.
  bool apply(HWND w, bool add) {
    NOTIFYICONDATAW nid = record(w);
    TrayState s;
    {
      // Copies what it needs and releases mu before calling the shell, so other threads are not
      // held up by Explorer.
      std::lock_guard lock(mu);
      s = state;
      CopyField(nid.szTip, tooltip);
    }
    // Under version 4 the shell shows the plain tooltip only when NIF_SHOWTIP is given.
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = iconFor(s);
    if (!add) return Shell_NotifyIconW(NIM_MODIFY, &nid);
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) return false;
    // The version does not survive a new NIM_ADD, so it is set after each one. handle depends on
    // version 4: the event is in the low word of lParam and the position is in wParam.
    nid.uVersion = NOTIFYICON_VERSION_4;
    return Shell_NotifyIconW(NIM_SETVERSION, &nid);
  }

  void showMenu(HWND w, POINT at) {
    // Ids start at 1 because TrackPopupMenuEx returns 0 when the menu is dismissed.
    enum : UINT { kToggle = 1, kPause5, kPause15, kPause60, kPauseCancel, kOpen, kQuit };
    HMENU menu = CreatePopupMenu();
    HMENU pause = CreatePopupMenu();
    {
      // The lock must end before the menu is tracked: tracking dispatches messages on this thread,
      // and a kRefresh would lock mu again in apply.
      std::lock_guard lock(mu);
      auto title = [&](TrayEntry e) { return base::Widen(titles[e]); };
      AppendMenuW(menu, MF_STRING, kToggle, title(TrayEntry::kToggle).c_str());
      AppendMenuW(pause, MF_STRING, kPause5, title(TrayEntry::kPause5).c_str());
      AppendMenuW(pause, MF_STRING, kPause15, title(TrayEntry::kPause15).c_str());
      AppendMenuW(pause, MF_STRING, kPause60, title(TrayEntry::kPause60).c_str());
      // Win32 menus have no hidden entries: a hidden entry is left out.
      if (visible[TrayEntry::kPause]) {
        AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(pause), title(TrayEntry::kPause).c_str());
        pause = nullptr;  // the menu owns it now
      }
      if (visible[TrayEntry::kPauseCancel]) {
        AppendMenuW(menu, MF_STRING, kPauseCancel, title(TrayEntry::kPauseCancel).c_str());
      }
      AppendMenuW(menu, MF_STRING, kOpen, title(TrayEntry::kOpen).c_str());
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(menu, MF_STRING, kQuit, title(TrayEntry::kQuit).c_str());
    }
    // The menu closes on a click elsewhere only when our window is in front.
    SetForegroundWindow(w);
    // TPM_RETURNCMD gives the chosen id as the result instead of sending WM_COMMAND to the window.
    const UINT cmd = static_cast<UINT>(
        TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, w, nullptr));
    // An empty message after tracking keeps the next menu from closing as soon as it opens.
    PostMessageW(w, WM_NULL, 0, 0);
    DestroyMenu(menu);
    // Still set only when the submenu was not attached; DestroyMenu(menu) already took an attached
    // one with it.
    if (pause) DestroyMenu(pause);
    static const std::map<UINT, TrayEntry> kEntries{
        {kToggle, TrayEntry::kToggle},   {kPause5, TrayEntry::kPause5},           {kPause15, TrayEntry::kPause15},
        {kPause60, TrayEntry::kPause60}, {kPauseCancel, TrayEntry::kPauseCancel}, {kOpen, TrayEntry::kOpen},
        {kQuit, TrayEntry::kQuit}};
    if (auto it = kEntries.find(cmd); it != kEntries.end()) click(it->second);
  }

  void click(TrayEntry e) {
    // The job holds a plain this, so the destructor stops the workers while impl_ is still alive.
    clicks.Post([this, e] { controller.Click(e); });
  }

  LRESULT handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    // The number is known only at run time, so it cannot be a case label. The zero check matters
    // because showMenu posts WM_NULL, which is 0, and a failed registration also gives 0.
    if (msg == taskbarCreated && taskbarCreated != 0) {
      apply(w, true);  // Explorer restarted: the icon must be added again
      return 0;
    }
    switch (msg) {
      case kRefresh:
        apply(w, false);
        return 0;
      case kQuitTray:
        PostQuitMessage(0);
        return 0;
      case kIconMessage:
        switch (LOWORD(lp)) {
          case NIN_SELECT:
          case NIN_KEYSELECT:
          case WM_LBUTTONDBLCLK:
            click(TrayEntry::kOpen);
            return 0;
          case WM_CONTEXTMENU:
            // Screen coordinates are signed: on a monitor left of the main one the low word 0xFF38
            // means -200, not 65336.
            showMenu(w, POINT{static_cast<short>(LOWORD(wp)), static_cast<short>(HIWORD(wp))});
            return 0;
          default:
            return 0;
        }
      default:
        break;
    }
    return DefWindowProcW(w, msg, wp, lp);
  }
};

namespace {

LRESULT CALLBACK TrayProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  // The pointer passed to CreateWindowExW arrives here. Messages sent earlier in the creation find
  // no pointer and take the default path.
  if (msg == WM_NCCREATE) {
    SetWindowLongPtrW(w, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  }
  auto* impl = reinterpret_cast<WindowsTray::Impl*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  if (!impl) return DefWindowProcW(w, msg, wp, lp);
  try {
    return impl->handle(w, msg, wp, lp);
  } catch (...) {
    return 0;  // nothing may unwind through the system's frames
  }
}

}  // namespace

WindowsTray::WindowsTray(Bridge& bridge, std::shared_ptr<app::Service> service)
    : impl_(std::make_shared<Impl>(bridge, std::move(service))) {}

WindowsTray::~WindowsTray() {
  Quit();
  // Queued clicks use the Impl, so the worker is stopped before impl_ is released.
  impl_->clicks.Stop();
}

void WindowsTray::Run() {
  Impl& t = *impl_;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = TrayProc;
  wc.hInstance = instance;
  wc.lpszClassName = kTrayClass;
  // The class stays registered after Run ends, so a second Run in the same process finds it there.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
  t.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // A hidden top-level window (not message-only): only those hear
  // "TaskbarCreated" when Explorer restarts.
  HWND w = CreateWindowExW(0, kTrayClass, L"Qorv VPN", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, &t);
  if (!w) return;
  {
    std::lock_guard lock(t.mu);
    // Checked under the same lock that publishes hwnd: an earlier Quit is seen here, and a later
    // one finds the window and posts to it.
    if (t.quit) {
      DestroyWindow(w);
      return;
    }
    t.hwnd = w;
  }
  if (t.apply(w, true)) {
    {
      std::lock_guard lock(gTrayMu);
      gTrayWindow = w;
    }
    // Subscribes before reading the current View, so a change between the two steps is not lost;
    // at worst a View is applied twice. The captured shared pointer keeps the Impl alive for as
    // long as the callback is held.
    t.service->OnChange([impl = impl_](const json::Value& view) { impl->controller.Apply(view); });
    t.controller.Apply(t.service->View());
    t.bridge.SetTrayReady(true);

    MSG msg;
    // Ends on WM_QUIT, which returns 0, and on an error, which returns -1.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Closing the window now quits the program: there is no tray to go to.
  t.bridge.SetTrayReady(false);
  {
    // Cleared before the icon goes, so ShowNotification reports that the tray is not ready. Its
    // lock also makes this wait for a balloon being sent.
    std::lock_guard lock(gTrayMu);
    gTrayWindow = nullptr;
  }
  NOTIFYICONDATAW nid = t.record(w);
  Shell_NotifyIconW(NIM_DELETE, &nid);
  {
    std::lock_guard lock(t.mu);
    // From here update and Quit post nothing, so no message is aimed at a destroyed window.
    t.hwnd = nullptr;
  }
  DestroyWindow(w);
  // LoadIconMetric hands over ownership, so the icons are destroyed here, after the shell has
  // dropped the tray icon.
  for (auto& [state, icon] : t.icons) {
    if (icon) DestroyIcon(icon);
  }
  t.icons.clear();
}

void WindowsTray::Quit() {
  std::lock_guard lock(impl_->mu);
  // The flag covers a Quit that comes before Run has a window; the message covers a loop already
  // running.
  impl_->quit = true;
  if (impl_->hwnd) PostMessageW(impl_->hwnd, kQuitTray, 0, 0);
}

Result<void> ShowNotification(const std::string& title, const std::string& body) {
  std::lock_guard lock(gTrayMu);
  if (!gTrayWindow) return Fail(codes::kWindowNotReady, "tray icon is not ready");
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = gTrayWindow;
  nid.uID = kIconId;
  // Only the balloon fields are marked valid, so the icon and tooltip stay as apply left them.
  nid.uFlags = NIF_INFO;
  CopyField(nid.szInfoTitle, title);
  CopyField(nid.szInfo, body);
  // The tray icon's own picture, large, and silent during quiet time.
  nid.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON | NIIF_RESPECT_QUIET_TIME;
  if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) return win::SystemError(codes::kWindowFailed, "Shell_NotifyIconW");
  return {};
}

}  // namespace qorv::shell
