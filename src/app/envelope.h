// The envelope a command's answer travels in to the page or a command line:
// {"result": …} when there is a result, {"error": {"error", "reason"}} on
// failure, {} when a command succeeds with nothing to give.
#pragma once

#include "app/service.h"

namespace qorv::app {

json::Value Envelope(const CommandResult& r);

}  // namespace qorv::app
