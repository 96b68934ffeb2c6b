// The window the program shows its pages in, as the rest of the shell needs
// it. One backend per platform implements RunHost; the Bridge and the tray
// only ever see Window.
//
// Threading: every Window operation may be called from any thread once the
// start-up callback has run; backends marshal to their UI thread and never
// block the caller on the page. Page calls (HostOptions::call) arrive on the
// backend's worker threads, several at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qorv::shell {

enum class WindowTheme { kLight, kDark, kSystem };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct FileFilter {
  std::string displayName;
  std::string pattern;
};

class Window {
 public:
  virtual ~Window() = default;
  // Hands one value to the page's subscribers of `name`.
  virtual void Emit(std::string_view name, const json::Value& value) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Unminimise() = 0;
  virtual void SetTheme(WindowTheme theme) = 0;
  virtual void SetBackground(Rgba colour) = 0;
  // The clipboard's text; empty when there is none or it cannot be read.
  // Blocks until the UI thread answers (never call it from that thread).
  virtual std::string ReadClipboard() = 0;
  // The path the user chose, or empty text when cancelled. Blocks like
  // ReadClipboard.
  virtual Result<std::string> SaveFileDialog(const std::string& defaultName, const std::vector<FileFilter>& filters) = 0;
  // Ends the application; the shut-down callback runs before RunHost returns.
  virtual void Quit() = 0;
};

// One embedded page file.
struct Asset {
  std::string_view data;
  std::string_view mimeType;
};
// Finds a file by its path below the site root ("index.html", "i18n/en.json").
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

// What the window says when the web-view runtime is missing or fails. Only
// the WebView2 host shows them; the WebKit host is a package dependency.
struct RuntimeTexts {
  std::string mustInstall;       // the runtime must be installed
  std::string mustUpdate;        // the runtime must be updated
  std::string titleMissing;      // title: requirements missing
  std::string notInstalled;      // the runtime is not installed
  std::string titleError;        // title: error
  std::string openDownloadPage;  // open the download page?
  std::string processCrashed;    // the runtime process crashed
};
// Russian for "ru", English otherwise.
RuntimeTexts RuntimeTextsFor(std::string_view language);

struct HostOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  Rgba background;
  bool startHidden = false;
  AssetLookup assets;

  std::function<void(Window&)> onStartup;
  // True keeps the window open (the close is cancelled).
  std::function<bool(Window&)> onBeforeClose;
  std::function<void(Window&)> onShutdown;

  // The page's one bound call: method and argument JSON text in, envelope
  // text out. Only documents of the asset origin can reach it.
  std::function<std::string(std::string_view method, std::string_view args)> call;

  bool zoomControl = false;
  std::string userDataDir;
  WindowTheme startTheme = WindowTheme::kDark;
  RuntimeTexts runtimeTexts = RuntimeTextsFor("en");
};

struct HostExit {};

// Opens the window and runs until the application quits. Errors: the window
// system could not be reached. The single-instance lock is not the host's:
// the program takes it before it opens its data (see single_instance.h).
Result<HostExit> RunHost(const HostOptions& options);

}  // namespace qorv::shell
