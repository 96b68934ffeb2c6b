// The program's GUI mode: Service, tray and window together.
#pragma once

#include <string>
#include <vector>

namespace qorv::shell {

// The exit code of the GUI mode for the arguments after the program path:
// 0 when the window closed normally (or the arguments went to an instance
// already running), 1 after a fatal error.
int RunGui(const std::vector<std::string>& args);

// The single-instance lock's identifier.
#ifdef _WIN32
inline constexpr char kInstanceId[] = "net.qorv.vpn.windows";
#else
inline constexpr char kInstanceId[] = "net.qorv.vpn.linux";
#endif

}  // namespace qorv::shell
