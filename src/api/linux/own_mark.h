// Every socket the program opens itself carries the program's mark, which
// the kill switch lets through while it blocks everything else. Setting it
// needs CAP_NET_ADMIN; without it the socket stays unmarked (and so is
// blocked like any other program's, which is the safe side).
#pragma once

#include <sys/socket.h>

#include "killswitch/firewall.h"

namespace qorv::api::netx {

inline void MarkOwnSocket(int fd) {
  const unsigned mark = killswitch::kOwnMark;
  (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

}  // namespace qorv::api::netx
