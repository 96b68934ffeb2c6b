// The window on WebKitGTK: the pages from the custom scheme, the bound call
// through a script message handler with reply, events by evaluating script.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/assets.h"
#include "shell/call_workers.h"
#include "shell/page_channel.h"
#include "shell/linux/ui_thread.h"
#include "shell/webview_host.h"

namespace qorv::shell {
namespace {

using namespace std::chrono_literals;

// The page posts to window.webkit.messageHandlers under this name. The registration and the signal
// detail in RunHost both use it and must agree, or no message reaches OnMessage.
constexpr char kHandlerName[] = "qorv";
// When set, the page's milestones ("first-view": the first View is on screen)
// are written to standard error, for the start-up benchmark. Otherwise they
// are dropped.
constexpr char kMarksEnv[] = "QORV_PAGE_MARKS";

// Everything the UI thread's callbacks reach. Shared with queued work so a
// late job finds `alive` false instead of freed widgets.
struct State {
  // Borrowed from RunHost's caller and read by worker threads too, so the workers have to stop
  // before RunHost returns.
  const HostOptions* opts = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // True from just before the first load until the workers have stopped. A queued job tests it
  // before it touches the window or the view.
  bool alive = false;  // UI thread only
  // GTK's dark preference as read before RunHost changes it; a theme that is neither dark nor
  // light goes back to this.
  gboolean initialDark = FALSE;
  // Points at an object on RunHost's stack; OnMessage hands it the page's calls.
  CallWorkers* workers = nullptr;
};

// The methods touch no widget themselves: each queues a job through onUi and so can be called off
// the UI thread. ReadClipboard and SaveFileDialog also block for the job's answer, so they must
// not be called on the UI thread: the job could not run while they wait, the first would give up
// after five seconds and the second would never return.
class GtkWindowHandle final : public Window {
 public:
  explicit GtkWindowHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}

  void Emit(std::string_view name, const json::Value& value) override {
    // The && test turns an event into a no-op while the page has not yet defined its receiver.
    // Such an event is lost, not kept for later.
    std::string script = "window.__qorvReceive && window.__qorvReceive(" + EventMessage(name, value) + ");";
    onUi([script = std::move(script)](State& s) {
      // With no callback given, the script's result and any exception it throws are dropped.
      webkit_web_view_evaluate_javascript(s.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  void Show() override {
    onUi([](State& s) { gtk_window_present(GTK_WINDOW(s.window)); });
  }
  void Hide() override {
    onUi([](State& s) { gtk_widget_hide(s.window); });
  }
  void Unminimise() override {
    onUi([](State& s) { gtk_window_deiconify(GTK_WINDOW(s.window)); });
  }
  void SetTheme(WindowTheme theme) override {
    onUi([theme](State& s) {
      const gboolean dark =
          theme == WindowTheme::kDark ? TRUE : theme == WindowTheme::kLight ? FALSE : s.initialDark;
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    });
  }
  void SetBackground(Rgba c) override {
    onUi([c](State& s) {
      // GdkRGBA takes channels from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2.
      const GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
      webkit_web_view_set_background_color(s.view, &rgba);
    });
  }
  std::string ReadClipboard() override {
    // Shared because the job can run after this call has timed out and returned; its late
    // set_value then still has a live promise to write to. std::function also needs a copyable
    // capture, which a bare promise is not.
    auto done = std::make_shared<std::promise<std::string>>();
    auto fut = done->get_future();
    onUi(
        [done](State&) {
          // Runs the main loop while it waits for the clipboard's owner, so other queued jobs can
          // run in the middle of this one. It gives null when the clipboard holds no text.
          gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
          done->set_value(text ? text : "");
          g_free(text);
        },
        [done] { done->set_value(""); });
    // A timeout, a clipboard without text and a closed window all give the same empty string; the
    // caller cannot tell them apart.
    if (fut.wait_for(5s) != std::future_status::ready) return {};
    return fut.get();
  }
  Result<std::string> SaveFileDialog(const std::string& defaultName, const std::vector<FileFilter>& filters) override {
    auto done = std::make_shared<std::promise<std::string>>();
    auto fut = done->get_future();
    onUi(
        [done, defaultName, filters](State& s) {
          GtkWidget* d = gtk_file_chooser_dialog_new(nullptr, GTK_WINDOW(s.window), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                     "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
                                                     nullptr);
          // GTK itself asks before an existing file is chosen, so a path returned from here has
          // already been confirmed for overwriting.
          gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), defaultName.c_str());
          for (const auto& f : filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.displayName.c_str());
            gtk_file_filter_add_pattern(filter, f.pattern.c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), filter);
          }
          std::string path;
          // This runs a nested main loop, so page messages and queued jobs go on being handled
          // while the dialog is open. Any response other than Save leaves the path empty, and that
          // empty string, not an error, is how a cancelled dialog is reported.
          if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
            gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            if (name) path = name;
            g_free(name);
          }
          gtk_widget_destroy(d);
          done->set_value(path);
        },
        [done] { done->set_value(""); });
    // The user may take their time; the host's end answers it when it comes first.
    return fut.get();
  }
  void Quit() override {
    // Makes gtk_main in RunHost return; the shut-down steps after it do the rest.
    onUi([](State&) { gtk_main_quit(); });
  }

 private:
  // Queues fn for the UI thread and decides only when the job runs whether the window is still
  // there. A caller that blocks on an answer must pass ifGone, or its future would never be filled
  // once `alive` is false. The job holds its own reference to the State, so it may outlive this
  // handle.
  void onUi(std::function<void(State&)> fn, std::function<void()> ifGone = {}) {
    linux_ui::Post([s = s_, fn = std::move(fn), ifGone = std::move(ifGone)] {
      if (s->alive) {
        fn(*s);
      } else if (ifGone) {
        ifGone();
      }
    });
  }
  std::shared_ptr<State> s_;
};

// Answers a request for the custom scheme from the asset lookup. A foreign address, an absent
// lookup function and an unknown path all end in the same "not found" error. The State comes as a
// raw pointer, kept valid by the reference RunHost holds.
void ServeAsset(WebKitURISchemeRequest* req, gpointer data) {
  auto* s = static_cast<State*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(req);
  std::optional<Asset> asset;
  if (uri && IsAssetURI(uri) && s->opts->assets) asset = s->opts->assets(webkit_uri_scheme_request_get_path(req));
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  // The embedded bytes live as long as the program: no copy, no free.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  const std::string type(asset->mimeType);
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// TRUE tells WebKit that the decision has been made here; FALSE leaves it to the default handling.
// New windows are refused whatever their address, and navigations go by IsAssetURI.
gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only our own pages may load in the window; everything else is a
    // document that must never reach the bound call.
    if (!uri || !IsAssetURI(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Called on a worker with the result of a call. It takes over the references to `reply` and `js`
// that OnMessage took and drops them on the UI thread in both branches, so it must run exactly
// once for each such pair.
void Reply(const std::shared_ptr<State>& s, WebKitScriptMessageReply* reply, JSCContext* js, std::string text) {
  linux_ui::Post([s, reply, js, text = std::move(text)] {
    if (s->alive) {
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      // An error reply rejects the page's promise, so the script is not left waiting.
      webkit_script_message_reply_return_error_message(reply, "the window has closed");
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
}

// Handles one message from the page on the UI thread. Clipboard writes and marks are answered at
// once; a call goes to the workers and is answered later through Reply. Each path returns TRUE,
// which tells WebKit that the reply is taken care of here.
gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto s = *static_cast<std::shared_ptr<State>*>(data);
  // The address is checked again for each message, before its text is decoded, so a message is
  // refused unless one of our own pages is loaded at that moment.
  const gchar* page = webkit_web_view_get_uri(s->view);
  if (!page || !IsAssetURI(page) || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  const PageRequest req = DecodePageRequest(raw ? raw : "");
  g_free(raw);
  switch (req.kind) {
    case PageRequest::Kind::kInvalid:
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    case PageRequest::Kind::kClipboard: {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), req.text.c_str(), -1);
      JSCValue* v = jsc_value_new_boolean(jsc_value_get_context(value), TRUE);
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      return TRUE;
    }
    case PageRequest::Kind::kMark: {
      // The page gets TRUE whether or not the mark is printed, so its behaviour does not depend on
      // the variable.
      if (std::getenv(kMarksEnv)) std::fprintf(stderr, "qorv-mark %s\n", req.text.c_str());
      JSCValue* v = jsc_value_new_boolean(jsc_value_get_context(value), TRUE);
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      return TRUE;
    }
    case PageRequest::Kind::kCall:
      break;
  }
  if (!s->opts->call) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  // WebKit lends both objects only for the length of this handler. The extra references keep them
  // alive until the worker is done and Reply releases them.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // The call runs off the UI thread, so a slow one does not freeze the window. Method and
  // arguments are copied because `req` ends with this function.
  s->workers->Post([s, reply, js, m = req.method, a = req.args] {
    Reply(s, reply, js, s->opts->call(m, a));
  });
  return TRUE;
}

}  // namespace

// Builds the window, runs the GTK loop on the calling thread and returns only after the window is
// gone. Failing to open the display is the one error reported. The State, the workers and the
// handle all live in this frame, so the order of the closing steps matters.
Result<HostExit> RunHost(const HostOptions& o) {
  if (!gtk_init_check(nullptr, nullptr)) return Fail(codes::kWindowFailed, "cannot open the display");

  auto s = std::make_shared<State>();
  s->opts = &o;
  CallWorkers workers;
  s->workers = &workers;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &s->initialDark, nullptr);
  GtkWindowHandle handle(s);

  // With "/home/u/app" the engine gets "/home/u/app/data" and "/home/u/app/cache". An empty
  // userDataDir selects the ephemeral manager, which keeps website data in memory only.
  std::string dataDir = o.userDataDir.empty() ? std::string() : o.userDataDir + "/data";
  std::string cacheDir = o.userDataDir.empty() ? std::string() : o.userDataDir + "/cache";
  WebKitWebsiteDataManager* data =
      o.userDataDir.empty() ? webkit_website_data_manager_new_ephemeral()
                            : webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                                              "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The pages run in a web process confined by bubblewrap: a flaw in the
  // engine reached through a page stays out of the user's files.
  webkit_web_context_set_sandbox_enabled(ctx, TRUE);
  const std::string scheme(kAssetScheme);
  // Registered before the first load, since the start page itself comes through this scheme.
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), ServeAsset, s.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx),
                                                        scheme.c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string shimText(WebKitShim());
  // Injected at document start so that the shim is in place before the page's own scripts run, and
  // into the top frame only, so subframes do not get it.
  WebKitUserScript* shim = webkit_user_script_new(shimText.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, shim);
  webkit_user_script_unref(shim);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  // The signal connection owns this heap copy of the pointer, and GLib deletes it together with
  // the closure. OnMessage takes its own copy from it.
  auto* keep = new std::shared_ptr<State>(s);
  g_signal_connect_data(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                        G_CALLBACK(OnMessage), keep,
                        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<State>*>(p); },
                        GConnectFlags(0));

  // The new view has a floating reference, which the window takes over when the view is added to
  // it; destroying the window therefore disposes of the view too.
  s->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(s->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, std::getenv("QORV_WEBVIEW_CONSOLE") != nullptr);
  g_signal_connect(s->view, "decide-policy", G_CALLBACK(DecidePolicy), nullptr);
  // Returning TRUE suppresses the engine's context menu.
  g_signal_connect(s->view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                           WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  const GdkRGBA bg{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0, o.background.a / 255.0};
  webkit_web_view_set_background_color(s->view, &bg);
  // The first load starts the web processes; they come up while the window
  // is built. Its requests and messages wait for the main loop below.
  s->alive = true;
  const std::string start(kStartURI);
  webkit_web_view_load_uri(s->view, start.c_str());

  s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s->window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(s->window), o.width, o.height);
  GdkGeometry geo{};
  geo.min_width = o.minWidth;
  geo.min_height = o.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(s->window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(s->window), GTK_WIDGET(s->view));
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               o.startTheme == WindowTheme::kDark ? TRUE : o.startTheme == WindowTheme::kLight ? FALSE : s->initialDark,
               nullptr);

  // Lives on the stack, which is enough because the window is destroyed before RunHost returns.
  struct CloseCtx {
    const HostOptions* o;
    Window* w;
  } close{&o, &handle};
  g_signal_connect(s->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* c = static_cast<CloseCtx*>(p);
                     // A true result keeps the window and the loop running, for instance when the
                     // callback has hidden the window instead.
                     if (c->o->onBeforeClose && c->o->onBeforeClose(*c->w)) return TRUE;
                     gtk_main_quit();
                     return TRUE;  // the window goes with the host's end, after the shut-down callback
                   }),
                   &close);

  // The view is shown even when the window starts hidden: Show later presents only the window, and
  // an unshown child would leave it blank.
  gtk_widget_show(GTK_WIDGET(s->view));
  if (!o.startHidden) gtk_widget_show(s->window);
  // Runs on the UI thread before the loop does, so what it asks of the handle is queued and takes
  // effect once gtk_main starts.
  if (o.onStartup) o.onStartup(handle);

  gtk_main();

  // `alive` is still true here but the loop has ended. Jobs queued by this callback wait for the
  // drain below, which finds `alive` false and skips their work.
  if (o.onShutdown) o.onShutdown(handle);
  // Calls still running finish and answer into a window that is going.
  workers.Stop();
  // Cleared after the workers stop and before the drain, so replies still in the queue turn into
  // "the window has closed" errors and release their references.
  s->alive = false;
  // Runs what is already queued without blocking and ends as soon as nothing is ready. The limit
  // of 1000 rounds keeps a source that is always ready from holding up the exit.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  gtk_widget_destroy(s->window);
  g_object_unref(ctx);
  // A second drain, for work that destroying the window and releasing the web context has queued.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  return HostExit{};
}

}  // namespace qorv::shell
