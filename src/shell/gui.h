// The program's GUI mode: Service, tray and window together.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/webview_host.h"

namespace qorv::shell {

// The exit code of the GUI mode for the arguments after the program path:
// 0 when the window closed normally (or the arguments went to an instance
// already running), 1 after a fatal error.
//
// What a test build of the window puts around the program's own pages: its
// pages (the embedded ones by default) and page calls it answers itself
// before the Bridge sees them (nullopt: the Bridge's). The program never
// sets these; only the test programs under testing/ do.
struct GuiTestHooks {
  std::function<AssetLookup(AssetLookup embedded)> pages;
  std::function<std::optional<std::string>(std::string_view method, std::string_view args)> call;
};
int RunGui(const std::vector<std::string>& args, const GuiTestHooks& hooks = {});

// The single-instance lock's identifier.
#ifdef _WIN32
inline constexpr char kInstanceId[] = "net.qorv.vpn.windows";
#else
inline constexpr char kInstanceId[] = "net.qorv.vpn.linux";
#endif

}  // namespace qorv::shell
