// What the program's entry points share: the values fixed at build time, the
// data directory rule, and the service client configuration made of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/config.h"

namespace qorv::entry {

struct BuildValues {
  std::string version;
  std::string build;
  std::string baseURL;
  std::string directURL;
};

// This build's values.
const BuildValues& ThisBuild();

// The build text as a number: digits only, anything else (or nothing, or a
// value too large for 64 bits) gives 0.
std::int64_t ParseBuildNumber(std::string_view text);

// The data directory: $QORVS_DATA_DIR when set and not empty; otherwise
// "QorvsVPN" in the user's configuration folder; failing that, "QorvsVPN" in
// the temporary folder. Nothing is created here.
std::string DataDir();

// The service client configuration of this build.
api::Config ClientConfig(const BuildValues& build = ThisBuild());

}  // namespace qorv::entry
