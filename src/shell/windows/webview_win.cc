// The window on WebView2: a top-level window hosting one WebView2 controller.
// The pages come from the embedded assets through WebResourceRequested under
// an origin that never resolves; the bound call and the events travel as web
// messages in the page channel's format; every WebView2 call is made on the
// UI thread, which other threads reach through the UI queue.
#include <windows.h>

#include <dwmapi.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "base/wide.h"
#include "shell/assets.h"
#include "shell/call_workers.h"
#include "shell/page_channel.h"
#include "shell/webview_host.h"
#include "shell/windows/com.h"
#include "shell/windows/resource_ids.h"
#include "shell/windows/ui_queue.h"
#include "shell/windows/webview2.h"
#include "shell/windows/win_util.h"

namespace qorv::shell {
namespace {

using namespace std::chrono_literals;
using base::Narrow;
using base::Widen;
using win::Com;

constexpr wchar_t kWindowClass[] = L"QorvVpnWindow";
// DWMWA_USE_IMMERSIVE_DARK_MODE (Windows 10 20H1 and later).
constexpr DWORD kDwmDarkMode = 20;
constexpr wchar_t kRuntimeDownload[] = L"https://developer.microsoft.com/microsoft-edge/webview2/";

// Shared by RunHost, the window handle, the WebView2 handlers and the queued tasks through a
// shared_ptr, so a callback that arrives late still finds live memory. The opts, workers and
// handle pointers own nothing: they point at objects that live as long as RunHost runs.
struct State {
  const HostOptions* opts = nullptr;
  HWND hwnd = nullptr;
  win::UiQueue ui;
  CallWorkers* workers = nullptr;
  Window* handle = nullptr;
  Com<wv2::ICoreWebView2Environment> env;
  // Empty until ControllerReady. The window takes messages before that, so WindowProc and
  // ApplyBackground check it first.
  Com<wv2::ICoreWebView2Controller> controller;
  Com<wv2::ICoreWebView2> webview;
  Rgba background;
  WindowTheme theme = WindowTheme::kDark;
  // Gates onBeforeClose and onShutdown: a window closed while WebView2 is still loading ends
  // without either callback.
  bool started = false;          // UI thread: the start-up callback ran
  // Set just before the callback runs, by WM_ENDSESSION or by RunHost after its loop, whichever
  // comes first, so the callback runs at most once.
  bool shutDown = false;         // UI thread: the shut-down callback ran
  std::optional<Error> failure;  // UI thread: why the window could not run
};

// Light apps per the user's setting; dark when it cannot be read.
bool SystemPrefersDark() {
  DWORD light = 0, size = sizeof light;
  // RRF_RT_REG_DWORD refuses a value of another type, which then counts as unreadable, so dark.
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS) {
    return true;
  }
  return light == 0;
}

// Needs s.hwnd. The result is ignored: where the attribute is not known, the frame keeps its usual
// look.
void ApplyFrameTheme(State& s) {
  const BOOL dark = s.theme == WindowTheme::kDark || (s.theme == WindowTheme::kSystem && SystemPrefersDark());
  DwmSetWindowAttribute(s.hwnd, kDwmDarkMode, &dark, sizeof dark);
}

// Can run before the controller exists; then just the window's own brush changes, and
// ControllerReady calls it again to bring the page area in line.
void ApplyBackground(State& s) {
  if (s.controller) {
    Com<wv2::ICoreWebView2Controller2> c2;
    // The background colour belongs to a later controller interface, so it is asked for; without
    // it the view keeps its default colour.
    if (SUCCEEDED(s.controller->QueryInterface(wv2::kIidController2, reinterpret_cast<void**>(c2.put())))) {
      c2->put_DefaultBackgroundColor(wv2::Color{s.background.a, s.background.r, s.background.g, s.background.b});
    }
  }
  // Asks for an erase, so WM_ERASEBKGND repaints with the new colour.
  InvalidateRect(s.hwnd, nullptr, TRUE);
}

// UI thread only. The message must already be JSON text; one that comes before the web view exists
// is dropped.
void PostToPage(State& s, const std::string& message) {
  if (s.webview) s.webview->PostWebMessageAsJson(Widen(message).c_str());
}

// Ends the message loop with an error that RunHost returns.
void EndWithError(State& s, Error e) {
  // The first failure is kept, as later ones tend to follow from it. RunHost looks at this field,
  // not at the exit code.
  if (!s.failure) s.failure = std::move(e);
  PostQuitMessage(1);
}

bool SetClipboardText(HWND owner, const std::string& text) {
  // Converted before the clipboard is opened, so an exception here cannot leave it open.
  const std::wstring w = Widen(text);
  if (!OpenClipboard(owner)) return false;
  // Makes the owner window the clipboard's owner, which SetClipboardData needs.
  EmptyClipboard();
  bool ok = false;
  // Sized with the terminator: "abc" takes 4 wchar_t, 8 bytes. SetClipboardData wants movable
  // memory.
  if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t))) {
    if (void* p = GlobalLock(mem)) {
      memcpy(p, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
      GlobalUnlock(mem);
      ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
    }
    if (!ok) GlobalFree(mem);  // the clipboard owns it only on success
  }
  CloseClipboard();
  return ok;
}

// Gives empty text both when the clipboard cannot be opened and when it holds no text. The handle
// stays the clipboard's: it is unlocked but not freed, and the text is copied out before the
// clipboard closes.
std::string ClipboardText(HWND owner) {
  if (!OpenClipboard(owner)) return {};
  std::string text;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      text = Narrow(p);
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return text;
}

// The modal save dialog; empty text when cancelled.
Result<std::string> RunSaveDialog(HWND owner, const std::string& defaultName, const std::vector<FileFilter>& filters) {
  Com<IFileSaveDialog> dialog;
  // Needs COM on this thread, which RunHost has initialised.
  HRESULT hr = CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                reinterpret_cast<void**>(dialog.put()));
  if (FAILED(hr)) return win::HresultError(codes::kSaveFailed, "the save dialog", hr);
  // The specs below hold raw pointers into these strings. Both vectors are filled before the first
  // pointer is taken, since a growing vector may move its strings and leave the pointers dangling.
  std::vector<std::wstring> names, patterns;
  for (const auto& f : filters) {
    names.push_back(Widen(f.displayName));
    patterns.push_back(Widen(f.pattern));
  }
  std::vector<COMDLG_FILTERSPEC> specs;
  for (std::size_t i = 0; i < filters.size(); ++i) specs.push_back({names[i].c_str(), patterns[i].c_str()});
  if (!specs.empty()) dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
  // Added to a name typed without an extension: "log" is saved as "log.txt" unless a chosen file
  // type changes it.
  dialog->SetDefaultExtension(L"txt");
  dialog->SetFileName(Widen(defaultName).c_str());
  // Read first, so that the new flags are added to the dialog's defaults instead of replacing
  // them. FOS_FORCEFILESYSTEM makes sure the chosen item has the file system path asked for below.
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_OVERWRITEPROMPT | FOS_NOREADONLYRETURN);
  // Blocks until the dialog closes but pumps messages meanwhile, so WindowProc and queued tasks go
  // on running inside this call.
  hr = dialog->Show(owner);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(hr)) return win::HresultError(codes::kSaveFailed, "the save dialog", hr);
  Com<IShellItem> item;
  if (FAILED(hr = dialog->GetResult(item.put()))) return win::HresultError(codes::kSaveFailed, "the save dialog", hr);
  LPWSTR path = nullptr;
  if (FAILED(hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
    return win::HresultError(codes::kSaveFailed, "the chosen file", hr);
  }
  return Narrow(win::TakeCoString(path));
}

// The handle given to the host's callbacks. Each method packs its work into a task for the UI
// thread; most return before it has run, while ReadClipboard and SaveFileDialog wait for their
// answer.
class WinWindow final : public Window {
 public:
  explicit WinWindow(std::shared_ptr<State> s) : s_(std::move(s)) {}

  void Emit(std::string_view name, const json::Value& value) override {
    // The message is built on the calling thread, because value is a reference that may be gone by
    // the time the task runs.
    onUi([message = EventMessage(name, value)](State& s) { PostToPage(s, message); });
  }
  void Show() override {
    onUi([](State& s) {
      ShowWindow(s.hwnd, SW_SHOW);
      SetForegroundWindow(s.hwnd);
    });
  }
  void Hide() override {
    onUi([](State& s) { ShowWindow(s.hwnd, SW_HIDE); });
  }
  void Unminimise() override {
    onUi([](State& s) {
      // The check matters: SW_RESTORE on a maximised window would shrink it to its normal size.
      if (IsIconic(s.hwnd)) ShowWindow(s.hwnd, SW_RESTORE);
    });
  }
  void SetTheme(WindowTheme theme) override {
    onUi([theme](State& s) {
      // Stored as well as applied, so that a later WM_SETTINGCHANGE knows whether to follow the
      // system.
      s.theme = theme;
      ApplyFrameTheme(s);
    });
  }
  void SetBackground(Rgba colour) override {
    onUi([colour](State& s) {
      s.background = colour;
      ApplyBackground(s);
    });
  }
  std::string ReadClipboard() override {
    // Shared because the caller may stop waiting before the task sets the value, and because
    // std::function needs a copyable capture, which a promise alone is not.
    auto done = std::make_shared<std::promise<std::string>>();
    auto fut = done->get_future();
    onUi([done](State& s) { done->set_value(ClipboardText(s.hwnd)); }, [done] { done->set_value(""); });
    // A UI thread that is busy for 5 seconds looks to the caller like an empty clipboard.
    if (fut.wait_for(5s) != std::future_status::ready) return {};
    return fut.get();
  }
  Result<std::string> SaveFileDialog(const std::string& defaultName, const std::vector<FileFilter>& filters) override {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto fut = done->get_future();
    // An empty path stands for both a cancelled dialog and a window that has gone; neither is an
    // error.
    onUi([done, defaultName, filters](State& s) { done->set_value(RunSaveDialog(s.hwnd, defaultName, filters)); },
         [done] { done->set_value(std::string()); });
    // The user may take their time; the window's end answers it first.
    return fut.get();
  }
  void Quit() override {
    onUi([](State&) { PostQuitMessage(0); });
  }

 private:
  // The task holds its own reference to the State and none to this object, so it can still run
  // after the WinWindow is destroyed. ifGone is the answer for callers that wait when the window
  // is no longer there.
  void onUi(std::function<void(State&)> fn, std::function<void()> ifGone = {}) {
    s_->ui.Post([s = s_, fn = std::move(fn)] { fn(*s); }, std::move(ifGone));
  }
  std::shared_ptr<State> s_;
};

// Answers one request under the origin, on the UI thread and before the event returns. An unknown
// path gets a 404 without a body. An early return sets no response, so the request goes on to the
// network, where the origin does not resolve.
void ServeAsset(State& s, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<wv2::ICoreWebView2WebResourceRequest> req;
  if (FAILED(args->get_Request(req.put())) || !req) return;
  LPWSTR raw = nullptr;
  if (FAILED(req->get_Uri(&raw))) return;
  const std::string uri = Narrow(win::TakeCoString(raw));
  std::optional<Asset> asset;
  if (auto path = AssetPathOf(uri, kWebView2Origin); path && s.opts->assets) asset = s.opts->assets(*path);
  Com<IStream> body;
  std::wstring headers;
  int status = 404;
  const wchar_t* reason = L"Not Found";
  if (asset) {
    // The stream gets its own copy of the bytes, so it stays good after asset goes out of scope.
    body.attach(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(asset->data.data()), static_cast<UINT>(asset->data.size())));
    // Headers go in as one string parted by CRLF. With nosniff the browser keeps to the given
    // type, so a wrong mimeType stops scripts and styles from loading.
    headers = L"Content-Type: " + Widen(asset->mimeType) + L"\r\nX-Content-Type-Options: nosniff";
    status = 200;
    reason = L"OK";
  }
  Com<wv2::ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(s.env->CreateWebResourceResponse(body.get(), status, reason, headers.c_str(), response.put()))) {
    args->put_Response(response.get());
  }
}

// Takes one message from the page. Clipboard writes and marks are done and answered here on the UI
// thread; a call goes to a worker, and its reply comes back through the UI queue. Replies can
// therefore overtake each other, and the id is what ties each to its request.
void OnPageMessage(const std::shared_ptr<State>& sp, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  State& s = *sp;
  LPWSTR raw = nullptr;
  if (FAILED(args->get_Source(&raw))) return;
  const std::string source = Narrow(win::TakeCoString(raw));
  // Only our own pages reach the bound call; anything else gets no answer.
  if (!IsAssetURI(source, kWebView2Origin)) return;
  if (FAILED(args->get_WebMessageAsJson(&raw))) return;
  const PageRequest req = DecodePageRequest(Narrow(win::TakeCoString(raw)));
  if (!req.id) return;  // nothing to answer to
  const std::int64_t id = *req.id;
  switch (req.kind) {
    case PageRequest::Kind::kInvalid:
      PostToPage(s, RefusalMessage(id, "refused"));
      return;
    case PageRequest::Kind::kClipboard:
      PostToPage(s, ReplyMessage(id, SetClipboardText(s.hwnd, req.text)));
      return;
    case PageRequest::Kind::kMark:
      OutputDebugStringW(Widen("qorv-mark " + req.text + "\n").c_str());
      PostToPage(s, ReplyMessage(id, true));
      return;
    case PageRequest::Kind::kCall:
      break;
  }
  // Without a call handler the page still gets an answer, so its request does not stay open.
  if (!s.opts->call) {
    PostToPage(s, RefusalMessage(id, "refused"));
    return;
  }
  // The method and arguments are copied because req ends with this function. The call may be slow,
  // so it must not hold up the UI thread.
  s.workers->Post([sp, id, method = req.method, a = req.args] {
    std::string envelope = sp->opts->call(method, a);
    // Back to the UI thread, the one place where the web view may be used. PostToPage drops the
    // reply if the web view has been released by then.
    sp->ui.Post([sp, id, envelope = std::move(envelope)] { PostToPage(*sp, ReplyMessage(id, json::Value(envelope))); });
  });
}

// Navigation inside the window stays within our pages.
HRESULT GuardNavigation(wv2::ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR raw = nullptr;
  // A target that cannot be read is cancelled too.
  if (FAILED(args->get_Uri(&raw))) return args->put_Cancel(TRUE);
  const std::string uri = Narrow(win::TakeCoString(raw));
  if (!IsAssetURI(uri, kWebView2Origin)) args->put_Cancel(TRUE);
  return S_OK;
}

// The caller owns one reference to the new object and must release it once it has been handed to
// WebView2.
template <class I, class A, class B>
I* MakeCallback(const GUID& iid, std::function<HRESULT(A, B)> fn) {
  return new win::Callback<I, A, B>(iid, std::move(fn));
}

// Registers an event handler; the WebView keeps its own reference.
template <class I, class A, class B, class Add>
void Subscribe(Add add, const GUID& iid, std::function<HRESULT(A, B)> fn) {
  I* h = MakeCallback<I, A, B>(iid, std::move(fn));
  // The token is not kept, so handlers are not removed one by one; they stay until the web view
  // goes.
  wv2::EventToken token{};
  add(h, &token);
  h->Release();
}

// Last step of the start-up chain: RunHost asks for the environment, EnvironmentReady for the
// controller, and this sets up the view. Settings, handlers and the resource filter are put in
// place before the shim's completion handler starts the first navigation; an earlier one could
// miss the asset handler and the navigation guard.
void ControllerReady(const std::shared_ptr<State>& sp, wv2::ICoreWebView2Controller* controller) {
  State& s = *sp;
  // The parameter is lent for the length of the callback, so the state takes its own reference.
  s.controller.share(controller);
  if (FAILED(controller->get_CoreWebView2(s.webview.put())) || !s.webview) {
    EndWithError(s, Error(codes::kWindowFailed, s.opts->runtimeTexts.mustUpdate));
    return;
  }
  Com<wv2::ICoreWebView2Settings> settings;
  if (SUCCEEDED(s.webview->get_Settings(settings.put())) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    // Leaves web messages as the page's way into the program, so every request passes the source
    // check in OnPageMessage.
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(s.opts->zoomControl ? TRUE : FALSE);
    // The page channel rests on this: with it off, no WebMessageReceived event would come.
    settings->put_IsWebMessageEnabled(TRUE);
  }
  ApplyBackground(s);
  // WM_SIZE messages that came before the controller existed were skipped, so the view is given
  // its first size here.
  RECT bounds{};
  GetClientRect(s.hwnd, &bounds);
  controller->put_Bounds(bounds);

  // A raw pointer is enough: the lambdas that use it run at once inside Subscribe.
  wv2::ICoreWebView2* wv = s.webview.get();
  using namespace wv2;
  Subscribe<IWebResourceRequested, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>(
      [wv](auto* h, auto* t) { return wv->add_WebResourceRequested(h, t); }, kIidWebResourceRequested,
      std::function<HRESULT(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*)>(
          [sp](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* a) {
            ServeAsset(*sp, a);
            return S_OK;
          }));
  // WebResourceRequested fires only for addresses that match a filter, so the handler above does
  // nothing without this one.
  const std::wstring filter = Widen(std::string(kWebView2Origin) + "/*");
  wv->AddWebResourceRequestedFilter(filter.c_str(), kResourceContextAll);

  // One guard serves both events, so a frame is held to the same origin as the top page.
  const std::function<HRESULT(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*)> guard =
      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) { return GuardNavigation(a); };
  Subscribe<INavigationStarting, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
      [wv](auto* h, auto* t) { return wv->add_NavigationStarting(h, t); }, kIidNavigationStarting, guard);
  Subscribe<INavigationStarting, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
      [wv](auto* h, auto* t) { return wv->add_FrameNavigationStarting(h, t); }, kIidNavigationStarting, guard);
  Subscribe<INewWindowRequested, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
      [wv](auto* h, auto* t) { return wv->add_NewWindowRequested(h, t); }, kIidNewWindowRequested,
      std::function<HRESULT(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*)>(
          // Handled without a new window: nothing opens.
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) { return a->put_Handled(TRUE); }));
  Subscribe<IWebMessageReceived, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
      [wv](auto* h, auto* t) { return wv->add_WebMessageReceived(h, t); }, kIidWebMessageReceived,
      std::function<HRESULT(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*)>(
          [sp](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) {
            OnPageMessage(sp, a);
            return S_OK;
          }));
  Subscribe<IProcessFailed, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
      [wv](auto* h, auto* t) { return wv->add_ProcessFailed(h, t); }, kIidProcessFailed,
      std::function<HRESULT(ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*)>(
          [sp](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* a) {
            // If the kind cannot be read it stays -1, which is treated like a lost page process:
            // reload.
            int kind = -1;
            a->get_ProcessFailedKind(&kind);
            if (kind != kBrowserProcessExited) {
              // A page process went: the browser makes a new one on reload.
              sender->Reload();
              return S_OK;
            }
            // With the browser process gone the web view cannot be used again, so there is nothing
            // to reload. The user is told, and then RunHost returns the error.
            const RuntimeTexts& t = sp->opts->runtimeTexts;
            MessageBoxW(sp->hwnd, Widen(t.processCrashed).c_str(), Widen(t.titleError).c_str(), MB_OK | MB_ICONERROR);
            EndWithError(*sp, Error(codes::kWindowFailed, t.processCrashed));
            return S_OK;
          }));

  // The first page loads once the shim is in place, so the page never
  // starts without window.qorv.
  auto* added = MakeCallback<IScriptAdded, HRESULT, LPCWSTR>(
      kIidScriptAdded, std::function<HRESULT(HRESULT, LPCWSTR)>([sp](HRESULT hr, LPCWSTR) {
        // The outcome of installing the shim arrives here later, through the message loop. The
        // check after AddScriptToExecuteOnDocumentCreated covers just a request that was refused
        // at once.
        if (FAILED(hr)) {
          EndWithError(*sp, Error(codes::kWindowFailed,
                                  "the page bridge could not be installed (" + win::HresultText(hr) + ")"));
          return S_OK;
        }
        sp->webview->Navigate(Widen(std::string(kWebView2StartURI)).c_str());
        return S_OK;
      }));
  const HRESULT hr = s.webview->AddScriptToExecuteOnDocumentCreated(Widen(std::string(WebView2Shim())).c_str(), added);
  added->Release();
  if (FAILED(hr)) {
    EndWithError(s,
                 Error(codes::kWindowFailed, "the page bridge could not be installed (" + win::HresultText(hr) + ")"));
    return;
  }

  // Set before the callback, so a close or session end that arrives while it runs still gets its
  // own callbacks. Started does not mean the page has loaded: navigation begins in the script
  // callback above.
  s.started = true;
  if (s.opts->onStartup) s.opts->onStartup(*s.handle);
}

// Second step of the start-up chain. Like the others it reports failure through EndWithError,
// since no caller is waiting for a result.
void EnvironmentReady(const std::shared_ptr<State>& sp, HRESULT hr, wv2::ICoreWebView2Environment* env) {
  State& s = *sp;
  if (FAILED(hr) || !env) {
    EndWithError(s, Error(codes::kWindowFailed, s.opts->runtimeTexts.mustUpdate + " (" + win::HresultText(hr) + ")"));
    return;
  }
  // Kept because ServeAsset needs the environment to create its responses.
  s.env.share(env);
  auto* done = MakeCallback<wv2::IControllerCompleted, HRESULT, wv2::ICoreWebView2Controller*>(
      wv2::kIidControllerCompleted,
      std::function<HRESULT(HRESULT, wv2::ICoreWebView2Controller*)>(
          [sp](HRESULT result, wv2::ICoreWebView2Controller* controller) {
            if (FAILED(result) || !controller) {
              EndWithError(*sp, Error(codes::kWindowFailed,
                                      sp->opts->runtimeTexts.mustUpdate + " (" + win::HresultText(result) + ")"));
              return S_OK;
            }
            ControllerReady(sp, controller);
            return S_OK;
          }));
  // Returns at once, with the controller arriving in the callback. A failure can show up in either
  // place, so both end the loop.
  hr = env->CreateCoreWebView2Controller(s.hwnd, done);
  done->Release();
  if (FAILED(hr))
    EndWithError(s, Error(codes::kWindowFailed, s.opts->runtimeTexts.mustUpdate + " (" + win::HresultText(hr) + ")"));
}

// Turns a size meant for 96 DPI into pixels: 800 at 144 DPI gives 800 * 144 / 96 = 1200. MulDiv
// rounds to the nearest whole number and does not overflow in between.
int Scale(int px, UINT dpi) { return MulDiv(px, static_cast<int>(dpi), 96); }

// Finds its State through a pointer to a shared_ptr that RunHost allocates and frees after
// DestroyWindow. Handlers use the hwnd parameter where they can run during creation, because
// s.hwnd is not set until CreateWindowExW returns.
LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* sp = reinterpret_cast<std::shared_ptr<State>*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    sp = static_cast<std::shared_ptr<State>*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(sp));
  }
  // Some messages, such as WM_GETMINMAXINFO, arrive before WM_NCCREATE has stored the pointer;
  // they get default handling.
  if (!sp) return DefWindowProcW(hwnd, msg, wp, lp);
  State& s = **sp;
  try {
    switch (msg) {
      // Where tasks from other threads run. It is also reached while a modal dialog pumps
      // messages, so a task may run in the middle of another.
      case win::kRunQueued:
        s.ui.RunQueued();
        return 0;
      case WM_SIZE:
        // The controller does not follow its parent's size by itself.
        if (s.controller) {
          RECT r{};
          GetClientRect(hwnd, &r);
          s.controller->put_Bounds(r);
        }
        return 0;
      case WM_MOVE:
      case WM_MOVING:
        // Lets the browser place things drawn in windows of their own, such as drop-down lists,
        // after the parent has moved.
        if (s.controller) s.controller->NotifyParentWindowPositionChanged();
        break;
      case WM_SETFOCUS:
        // Hands the keyboard on to the page; otherwise keys would stay with the frame window.
        if (s.controller) s.controller->MoveFocus(0);
        return 0;
      case WM_GETMINMAXINFO: {
        const UINT dpi = GetDpiForWindow(hwnd);
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        // The limits are 96-DPI sizes: a minimum of 400 becomes 800 on a 200% display (192 DPI).
        // If the DPI cannot be read, 96 leaves them as they are.
        info->ptMinTrackSize.x = Scale(s.opts->minWidth, dpi ? dpi : 96);
        info->ptMinTrackSize.y = Scale(s.opts->minHeight, dpi ? dpi : 96);
        return 0;
      }
      case WM_DPICHANGED: {
        // The system proposes a rectangle for the new DPI. Taking it leads to a WM_SIZE, which
        // resizes the view.
        const auto* r = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_ERASEBKGND: {
        RECT r{};
        GetClientRect(hwnd, &r);
        HBRUSH brush = CreateSolidBrush(RGB(s.background.r, s.background.g, s.background.b));
        FillRect(reinterpret_cast<HDC>(wp), &r, brush);
        DeleteObject(brush);
        // Nonzero says the background is done, so the default erase does not paint over it.
        return 1;
      }
      case WM_SETTINGCHANGE:
        // Sent for all sorts of settings, so the theme is simply read again; a fixed light or dark
        // theme ignores it.
        if (s.theme == WindowTheme::kSystem) ApplyFrameTheme(s);
        break;
      case WM_CLOSE:
        // A true result from onBeforeClose keeps the window open.
        if (s.started && s.opts->onBeforeClose && s.opts->onBeforeClose(*s.handle)) return 0;
        PostQuitMessage(0);  // the window goes after the shut-down callback
        return 0;
      case WM_ENDSESSION:
        // The session ends: the process may be ended as soon as we return,
        // so the orderly end (the tunnel closed, the state saved) runs now.
        if (wp && s.started && !s.shutDown) {
          s.shutDown = true;
          if (s.opts->onShutdown) s.opts->onShutdown(*s.handle);
        }
        return 0;
      default:
        break;
    }
  } catch (...) {
    // Nothing may unwind through the system's frames.
  }
  // Also where WM_NCCREATE ends up: its result must be true or the window is not created.
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// On success the module handle passes to the caller, and RunHost frees it; on failure nothing
// stays loaded.
Result<wv2::Loader> LoadLoader() {
  wv2::Loader l;
  // Only from the program's own folder: never the current folder or PATH.
  l.module = LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  if (!l.module) {
    return std::unexpected(
        Error(codes::kWindowFailed, "WebView2Loader.dll is missing beside the program (" + win::LastErrorText() + ")"));
  }
  l.createEnvironment = reinterpret_cast<wv2::CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(l.module, "CreateCoreWebView2EnvironmentWithOptions")));
  l.browserVersion = reinterpret_cast<wv2::BrowserVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(l.module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (!l.createEnvironment || !l.browserVersion) {
    FreeLibrary(l.module);
    return std::unexpected(Error(codes::kWindowFailed, "WebView2Loader.dll lacks its entry points"));
  }
  return l;
}

// True when a runtime is installed; otherwise offers the download page.
bool RuntimePresent(const wv2::Loader& loader, const RuntimeTexts& t) {
  LPWSTR version = nullptr;
  const HRESULT hr = loader.browserVersion(nullptr, &version);
  // Read before the string is freed on the next line. A successful call with no version text still
  // counts as no runtime.
  const bool present = SUCCEEDED(hr) && version && *version;
  if (version) CoTaskMemFree(version);
  if (present) return true;
  const std::wstring text = Widen(t.mustInstall + "\n\n" + t.openDownloadPage);
  if (MessageBoxW(nullptr, text.c_str(), Widen(t.titleMissing).c_str(), MB_YESNO | MB_ICONWARNING) == IDYES) {
    // The download page in the user's browser; the installer is theirs to run.
    ShellExecuteW(nullptr, L"open", kRuntimeDownload, nullptr, nullptr, SW_SHOWNORMAL);
  }
  // False even after the page was opened: this run ends, and the program must be started again
  // once the runtime is there.
  return false;
}

}  // namespace

// Runs the window on the calling thread and returns when it has ended. The options are used by
// reference all the way through, also from worker calls. Failures before the loop return directly;
// once the window exists they go through EndWithError, so that the same teardown runs for them.
Result<HostExit> RunHost(const HostOptions& o) {
  const HRESULT coInit = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(coInit)) return win::HresultError(codes::kWindowFailed, "COM", coInit);
  // Locals are destroyed in reverse order, so COM is closed after the loader is unloaded and after
  // this function's hold on the State is gone.
  struct CoUninit {
    ~CoUninit() { CoUninitialize(); }
  } coUninit;

  auto loader = LoadLoader();
  if (!loader) return std::unexpected(loader.error());
  struct FreeLoader {
    HMODULE m;
    ~FreeLoader() { FreeLibrary(m); }
  } freeLoader{loader->module};
  if (!RuntimePresent(*loader, o.runtimeTexts)) return Fail(codes::kWindowFailed, o.runtimeTexts.notInstalled);

  auto sp = std::make_shared<State>();
  State& s = *sp;
  s.opts = &o;
  s.background = o.background;
  s.theme = o.startTheme;
  CallWorkers workers;
  s.workers = &workers;
  WinWindow handle(sp);
  s.handle = &handle;

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(QORV_IDI_APP));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(QORV_IDI_APP), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.lpszClassName = kWindowClass;
  // The class stays registered when RunHost returns, so a second run in the same process finds it
  // there and goes on.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Fail(codes::kWindowFailed, "cannot register the window class: " + win::LastErrorText());
  }
  // No window exists yet to ask, so the system's DPI sizes it: a width of 1000 at 120 DPI becomes
  // 1250.
  const UINT dpi = GetDpiForSystem();
  // The window's own reference to the State. WindowProc reads it until the window is destroyed, so
  // it is deleted after DestroyWindow, or at once if creation fails.
  auto* param = new std::shared_ptr<State>(sp);
  s.hwnd = CreateWindowExW(0, kWindowClass, Widen(o.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           Scale(o.width, dpi), Scale(o.height, dpi), nullptr, nullptr, instance, param);
  if (!s.hwnd) {
    delete param;
    return Fail(codes::kWindowFailed, "cannot create the window: " + win::LastErrorText());
  }
  s.ui.Open(s.hwnd);
  ApplyFrameTheme(s);
  if (!o.startHidden) ShowWindow(s.hwnd, SW_SHOWNORMAL);

  auto* envDone = MakeCallback<wv2::IEnvironmentCompleted, HRESULT, wv2::ICoreWebView2Environment*>(
      wv2::kIidEnvironmentCompleted, std::function<HRESULT(HRESULT, wv2::ICoreWebView2Environment*)>(
                                         [sp](HRESULT hr, wv2::ICoreWebView2Environment* env) {
                                           EnvironmentReady(sp, hr, env);
                                           return S_OK;
                                         }));
  const std::wstring userData = Widen(o.userDataDir);
  // An empty userDataDir is passed as null, which leaves WebView2 to its default folder.
  const HRESULT envHr =
      loader->createEnvironment(nullptr, userData.empty() ? nullptr : userData.c_str(), nullptr, envDone);
  envDone->Release();
  if (FAILED(envHr)) {
    // No return here: the quit message ends the loop below and the normal teardown follows.
    EndWithError(s, Error(codes::kWindowFailed, o.runtimeTexts.mustUpdate + " (" + win::HresultText(envHr) + ")"));
  }

  MSG msg;
  // The test is for more than 0 because GetMessageW gives 0 on quit and -1 on an error; both end
  // the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  // Skipped if start-up never finished or WM_ENDSESSION has already done it. It comes before the
  // workers and the queue are stopped.
  if (s.started && !s.shutDown) {
    s.shutDown = true;
    if (o.onShutdown) o.onShutdown(handle);
  }
  // Calls still running finish; their answers meet a closed queue.
  workers.Stop();
  s.ui.Close();
  // Must come before the window goes. The web view holds handlers that hold the State, which in
  // turn holds the web view; closing the controller and dropping the pointers breaks that ring so
  // the memory can be freed.
  if (s.controller) s.controller->Close();
  s.webview.reset();
  s.controller.reset();
  s.env.reset();
  // Still sends messages to WindowProc, which reads param, hence the delete comes after.
  DestroyWindow(s.hwnd);
  delete param;
  if (s.failure) return std::unexpected(*s.failure);
  return HostExit{};
}

}  // namespace qorv::shell
