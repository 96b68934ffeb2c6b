// The WinHTTP transport comes with the Windows build of the shell; until then
// a client made without a transport reports that it has none.
#include "api/transport.h"

namespace qorv::api {

Result<std::shared_ptr<HttpTransport>> NewPlatformTransport() {
  return Fail("no_transport", "no HTTP transport in this build");
}

}  // namespace qorv::api
