// The part of the WebView2 COM interface this program uses, declared from
// Microsoft's public reference (interface identifiers and the order of each
// interface's methods, which fixes its vtable). The SDK is not available to
// this build. Methods the program never calls keep their slot with loose
// parameter types; their position is what matters.
//
// The runtime is reached through WebView2Loader.dll, loaded at run time from
// the program's own folder (see LoadWebView2).
#pragma once

#include <windows.h>

#include <objidl.h>
#include <unknwn.h>

#include <string>

namespace qorv::shell::wv2 {

// An add_ method fills this in and the matching remove_ method takes it back by value, so it must
// stay a plain 8-byte struct.
struct EventToken {
  __int64 value;
};

// Field order is the memory layout the runtime reads, alpha first: {255, 16, 32, 48} is opaque
// with red 16, green 32 and blue 48. Reordering the fields would swap the channels without a
// compile error.
struct Color {
  BYTE A, R, G, B;
};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
inline constexpr int kResourceContextAll = 0;
// COREWEBVIEW2_PROCESS_FAILED_KIND: the browser process itself ended.
inline constexpr int kBrowserProcessExited = 0;

// Declared ahead because the handler aliases and event arguments name these types before their
// definitions; pointers are enough for that.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
// Made by the environment and handed back; none of its own methods are called.
struct ICoreWebView2WebResourceResponse : IUnknown {};

// An interface the program implements: one Invoke with two arguments.
template <class A, class B>
struct IHandler : IUnknown {
  // Invoke sits right after IUnknown's three methods, in slot 3, where the runtime calls it. For
  // completion handlers the first argument is the result, to be checked before the second is used;
  // for events it is the sender, followed by the event's arguments. An implementing class still
  // has to supply QueryInterface, AddRef and Release.
  virtual HRESULT STDMETHODCALLTYPE Invoke(A a, B b) = 0;
};

using IEnvironmentCompleted = IHandler<HRESULT, ICoreWebView2Environment*>;
using IScriptAdded = IHandler<HRESULT, LPCWSTR>;
using IControllerCompleted = IHandler<HRESULT, ICoreWebView2Controller*>;

// Each property is a get and put pair, the getter first. With IUnknown in slots 0 to 2, the 18
// methods take slots 3 to 20, so get_IsScriptEnabled is 3 and put_IsScriptEnabled is 4. Dropping
// an unused getter would shift each later call onto the wrong method.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
  // Applies from the next navigation, so it has to be set before the page is loaded.
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
  // While this is off, messages the page posts do not reach the add_WebMessageReceived handlers.
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) = 0;
};

// Strings returned through LPWSTR* here and in the other interfaces are allocated by the runtime;
// the caller frees them with CoTaskMemFree.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // Gives the address of the document that posted the message, which need not be the one the
  // program loaded first.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Succeeds only when the page posted a string. For a posted "hi" it gives hi, while
  // get_WebMessageAsJson gives the same text with its JSON quotes; for a posted object this call
  // fails and only the JSON form works.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

// Declared only as far as put_Cancel. Leaving out methods at the end moves no slot, but one left
// out in the middle would.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) = 0;
  // Has to be called before the handler's Invoke returns: this event has no deferral, so the
  // navigation goes ahead afterwards.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

// Ends at put_Handled, the last slot needed; the two window accessors before it hold their places.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) = 0;
  // TRUE without a window given through put_NewWindow stops the runtime from opening a window of
  // its own.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

// put_Uri is unused here but must stay, or get_Method would be called through its slot.
struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  // Returns a counted reference, as COM getters for interfaces do, so the caller has to release
  // it.
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) = 0;
  // The response comes from the environment's CreateWebResourceResponse. If none is set, the
  // request goes on as usual.
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  // The kind is an enum in the interface; an int has the same size, and it is compared with
  // kBrowserProcessExited.
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};

using IWebMessageReceived = IHandler<ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using INavigationStarting = IHandler<ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using INewWindowRequested = IHandler<ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using IWebResourceRequested = IHandler<ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using IProcessFailed = IHandler<ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;

// The 58 methods take slots 3 to 60 in the order written: Navigate is 5 and add_WebMessageReceived
// is 34. To use a slot that has loose types, correct its parameters in place and leave the order
// alone.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  // Only starts the load; success here does not mean the page arrived.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(INavigationStarting* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken) = 0;
  // IUnknown* stands in for the exact handler type. Any interface pointer has the same size, so
  // the call layout is unchanged.
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken) = 0;
  // Covers navigations inside frames, which add_NavigationStarting does not report. Both take the
  // same handler type, so one object can be registered for both, each with its own token.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(INavigationStarting* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IProcessFailed* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken) = 0;
  // Affects documents created after the script is registered, not the one already loaded.
  // Registration finishes asynchronously, so a page that needs the script should be loaded after
  // the handler has been called.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IScriptAdded* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  // The result comes back through the handler; null is accepted when it is not wanted.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, IUnknown*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // The text must be valid JSON and reaches the page already parsed; a bare word such as hello is
  // refused. PostWebMessageAsString delivers its text as a plain string instead.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
  // Messages posted before a handler is registered are not replayed, so register before
  // navigating.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(IWebMessageReceived* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  // Without a handler here, a page's request for a new window opens one outside the program's own
  // window.
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(INewWindowRequested* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) = 0;
  // Registering the handler alone reports nothing: the event is raised only for addresses that
  // match a filter.
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(IWebResourceRequested* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventToken) = 0;
  // The pattern may use * as a wildcard; kResourceContextAll as the context matches each kind of
  // resource. Removal must name the same pattern and context.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventToken) = 0;
};

// Hosts the view inside a parent window, while ICoreWebView2 is the page itself. The list must
// stay complete, because ICoreWebView2Controller2 continues the same vtable directly after it.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;
  // In the parent's client coordinates, with the RECT passed by value. The view does not follow
  // its parent's size, so this is needed after each resize.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
  // To be called when the parent window moves, so that popups the view places on the screen stay
  // aligned.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the view down at once; releasing references alone may leave it running while something
  // else still holds one.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// Reached by QueryInterface on the controller with kIidController2. A runtime that lacks it
// returns an error, so callers need a path without it. The base fills slots 3 to 25, which puts
// these two at 26 and 27.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color colour) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  // Returns before the controller exists. The handler is called later on the same thread, which
  // therefore has to keep pumping messages.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent, IControllerCompleted* handler) = 0;
  // Headers are one string with a line break between entries, and the body is read from the
  // stream.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                              LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) = 0;
};

// Interface identifiers, as published.
inline constexpr GUID kIidController2 = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
// These interfaces carry no uuid of their own, so a handler's QueryInterface compares the
// requested id with the matching constant here, and with IUnknown's.
inline constexpr GUID kIidEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIidControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIidWebMessageReceived = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
// Serves top-level and frame navigation alike, since both events take an INavigationStarting.
inline constexpr GUID kIidNavigationStarting = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kIidNewWindowRequested = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID kIidWebResourceRequested = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID kIidScriptAdded = {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
inline constexpr GUID kIidProcessFailed = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};

// The loader's two entry points.
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown* options,
                                                     IEnvironmentCompleted* handler);
using BrowserVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, LPWSTR* version);

// The function pointers are valid only while module stays loaded, and all three start out null, so
// they have to be filled before use.
struct Loader {
  HMODULE module = nullptr;
  // A null browser folder selects the installed runtime. The environment arrives through the
  // handler, not the return value, which only reports whether the request was accepted.
  CreateEnvironmentFn createEnvironment = nullptr;
  // Fails when no runtime is found, which makes it a quick test before an environment is created.
  // The version string is the caller's to free.
  BrowserVersionFn browserVersion = nullptr;
};

}  // namespace qorv::shell::wv2
