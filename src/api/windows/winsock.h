// Winsock is started once per process, on first use, and never torn down:
// resolver and dialers run until exit.
#pragma once

#include <winsock2.h>

namespace qorv::api {

inline bool WinsockReady() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace qorv::api
