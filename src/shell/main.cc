#include <csignal>
#include <cstring>
#include <iostream>

#include "core/core.h"
#include "shell/gui.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--qorvs-core") == 0) {
    // A peer that closes first must not kill the core with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    return qorv::core::RunChild(std::cin, std::cout);
  }
  std::signal(SIGPIPE, SIG_IGN);
  return qorv::shell::RunGui(argc, argv);
}
