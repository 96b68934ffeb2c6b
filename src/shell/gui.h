// The program's GUI mode: Service, tray and window together.
#pragma once

namespace qorv::shell {

// The exit code of the GUI mode: 0 when the window closed normally (or the
// arguments went to an instance already running), 1 after a fatal error.
int RunGui(int argc, char** argv);

// The single-instance lock's identifier.
inline constexpr char kInstanceId[] = "net.qorv.vpn.linux";

}  // namespace qorv::shell
