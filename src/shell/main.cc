#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/core.h"
#include "shell/gui.h"
#include "tunnel/child_process.h"

namespace {

// "--qorvs-core" stays this program's core mode for whoever starts it so,
// but the core should not keep the window's libraries mapped for its whole
// life: the lean core takes over the process when it is there (found by the
// same rule as the engine's, from our own path only). Only when it is
// missing, or cannot be started, does the core run here.
// QORV_CORE_IN_PROCESS=1 skips the hand-over, so a measurement can set this
// path against the lean one.
void HandOverToLeanCore(char** argv) {
  const char* inProcess = std::getenv("QORV_CORE_IN_PROCESS");
  if (inProcess && std::strcmp(inProcess, "1") == 0) return;
  auto core = qorv::tunnel::CoreExecutable();
  auto self = qorv::tunnel::SelfExecutable();
  if (!core || !self || *core == *self) return;
  char* args[] = {core->data(), argv[1], nullptr};
  ::execve(core->c_str(), args, environ);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--qorvs-core") == 0) {
    HandOverToLeanCore(argv);
    // A peer that closes first must not kill the core with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    return qorv::core::RunChild(std::cin, std::cout);
  }
  std::signal(SIGPIPE, SIG_IGN);
  return qorv::shell::RunGui(argc, argv);
}
