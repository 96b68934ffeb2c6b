// The support command "prepare": what core config would the client run for a
// location? Reads a service "core_config" text from `in` and writes the
// prepared record as one JSON line to `out`:
//   {"json": <config>, "dns", "nodeEndpoint", "nodeHosts", "transportSummary",
//    "profile"[, "warnings"]}
// or {"error": "<failure text>"}.
//
// Arguments (after the command name):
//   --settings FILE   the builder's Settings as JSON with lowerCamel keys
//   --probe PORT:USER:PASSWORD
//   --hosts FILE      {"host.name": ["address", ...], ...}
//   --log-level L --error-log PATH --access-log PATH
// Without --probe the probe inbound gets port 0 and random credentials.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "coreconf/coreconf.h"

namespace qorv::coreconf {

// Returns the process exit code: 0 on success, 1 on any failure.
int PrepareCommand(std::span<const std::string> args, std::istream& in, std::ostream& out);

// Reads the builder's Settings from JSON (keys match without regard to case,
// unknown keys are ignored, a wrong type is an error).
Result<Settings> SettingsFromJson(const json::Value& value);

}  // namespace qorv::coreconf
