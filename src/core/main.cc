// qorvs-core: the core process alone. The GUI program starts this rather than
// itself, so a core start maps only what the proxy core needs (no toolkit,
// no web engine): every connect, recovery and race starts one.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "core/core.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--qorvs-core") != 0) {
    std::fputs("usage: qorvs-core --qorvs-core   (core config line on standard input)\n", stderr);
    return 64;
  }
  // A parent that closes first must not kill the core with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  return qorv::core::RunChild(std::cin, std::cout);
}
