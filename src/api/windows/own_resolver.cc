// No resolver of the program's own is built for Windows yet (c-ares has no
// Windows build among our packages): the system's resolver stands in.
#include "api/own_resolver.h"

namespace qorv::api::netx {

std::shared_ptr<Resolver> NewInProcessResolver(std::function<std::vector<std::string>()>) { return nullptr; }

}  // namespace qorv::api::netx
