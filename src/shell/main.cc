#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "shell/gui.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include "base/wide.h"
#else
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "core/core.h"
#include "tunnel/child_process.h"
#endif

namespace {

#ifdef _WIN32

// The arguments as the user typed them: the C runtime's narrow argv would
// pass them through the ANSI code page and lose what it cannot show.
std::vector<std::string> Arguments() {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return args;
  for (int i = 1; i < n; ++i) args.push_back(qorv::base::Narrow(argv[i]));
  LocalFree(argv);
  return args;
}

// The proxy core is not built for Windows yet. Whoever starts this program
// as the core gets the core's own refusal: the configuration line is read,
// and "error <text>" answers it, as a core that cannot start does.
int RunCoreUnavailable() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  char buf[4096];
  DWORD got = 0;
  bool line = false;
  while (!line && ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    line = std::memchr(buf, '\n', got) != nullptr;
  }
  if (!line) return 2;  // no configuration arrived
  static constexpr char kAnswer[] = "error the proxy core is not available in this Windows build\n";
  DWORD wrote = 0;
  WriteFile(out, kAnswer, sizeof kAnswer - 1, &wrote, nullptr);
  return 1;
}

#else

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

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  const std::vector<std::string> args = Arguments();
  if (!args.empty() && args.front() == "--qorvs-core") return RunCoreUnavailable();
  return qorv::shell::RunGui(args);
#else
  if (argc >= 2 && std::strcmp(argv[1], "--qorvs-core") == 0) {
    HandOverToLeanCore(argv);
    // A peer that closes first must not kill the core with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    return qorv::core::RunChild(std::cin, std::cout);
  }
  std::signal(SIGPIPE, SIG_IGN);
  return qorv::shell::RunGui(std::vector<std::string>(argv + 1, argv + argc));
#endif
}
