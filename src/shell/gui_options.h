// What the GUI start of every platform shares: the Service's options and the
// window's options. The platform's RunGui adds its tray, its lock and its
// message box around them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "shell/bridge.h"
#include "shell/gui.h"
#include "shell/tray.h"
#include "shell/webview_host.h"

namespace qorv::sysinfo {
class System;
}

namespace qorv::shell {

bool HasArg(const std::vector<std::string>& args, std::string_view flag);

// A platform's part of the GUI start.
class GuiPlatform {
 public:
  virtual ~GuiPlatform() = default;
  // A modal message for what ends the start; no window need exist.
  virtual void Fatal(const std::string& message) = 0;
  virtual std::unique_ptr<ShellTray> MakeTray(Bridge& bridge, std::shared_ptr<app::Service> service) = 0;
  // Last touches to the Service's and the window's options.
  virtual void Adjust(Bridge& /*bridge*/, app::Options& /*options*/) {}
  virtual void Adjust(const std::shared_ptr<Bridge>& /*bridge*/, HostOptions& /*host*/) {}
};

// The GUI mode for the arguments after the program path, in this order: the
// single-instance lock (a later start hands its arguments over and ends
// with 0), the Service, the tray on its own thread, the window until the
// application quits. 1 after a fatal error, told by platform.Fatal.
int RunGuiWith(const std::vector<std::string>& args, GuiPlatform& platform, const GuiTestHooks& hooks = {});

// What the running program does with the arguments of a later start: a
// logon start ("--autostart") leaves the window as it is; any other start
// brings the window back.
void OnForwardedStart(Bridge& bridge, const std::vector<std::string>& args);

// The Service's options for a window program started with `args` (the
// arguments after the program path): this build's service unless the
// arguments name another, the lean core as engine, the platform's browser
// opener, notifications, kill switch and start-at-logon entry, and the
// clipboard and save dialog through the bridge's window.
app::Options GuiOptions(const std::vector<std::string>& args, const std::shared_ptr<Bridge>& bridge,
                        const sysinfo::System* system);

// The window: title, sizes, colours, the embedded pages, the bridge's
// callbacks, the web view's data under the data directory, and the runtime
// texts in the interface language; a test build's hooks around the pages and
// the page calls.
HostOptions WindowOptions(const std::shared_ptr<Bridge>& bridge, const app::Options& options,
                          const GuiTestHooks& hooks = {});

}  // namespace qorv::shell
