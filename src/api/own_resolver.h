// The resolver the program uses while the kill switch holds (see netx.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/netx.h"

namespace qorv::api::netx {

// A resolver that sends its own queries, from sockets carrying the program's
// mark, to the servers `servers` names at each look-up ("192.0.2.53",
// "2001:db8::53", "[2001:db8::53]", or with a port: "192.0.2.53:5353",
// "[2001:db8::53]:5353"), in that order; an entry that is no address is
// skipped. Null where the platform has none
// built (Windows for now: the system's resolver stands in there).
std::shared_ptr<Resolver> NewInProcessResolver(std::function<std::vector<std::string>()> servers);

}  // namespace qorv::api::netx
