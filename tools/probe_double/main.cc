// The probe double as a program: serves until SIGINT or SIGTERM.
//   probe_double [--port N] --cert FILE
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "probe_double/probe_double.h"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string cert;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--cert") == 0) cert = argv[i + 1];
  }
  if (cert.empty()) {
    std::fprintf(stderr, "usage: probe_double [--port N] --cert FILE\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the server's threads exist, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  qorv::probe_double::Server server(port, cert);
  if (!server.Ok()) {
    std::fprintf(stderr, "probe_double: %s\n", server.Error().c_str());
    return 1;
  }
  std::printf("%s\n", server.Base().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
