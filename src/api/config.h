// Configuration of the account service client, filled by the program entry.
#pragma once

#include <cstdint>
#include <string>

namespace qorv::api {

struct Config {
  std::string baseURL;    // primary base address, https, path ending in "/v1/mobile/"
  std::string directURL;  // direct base address on the service's other host; may be empty
  std::string platform;   // "windows" (what the service knows this client as)
  std::string appVersion;
  std::int64_t appBuild = 0;
  std::string userAgent;  // may be empty: then no User-Agent header
  std::string caFile;     // extra trusted certificates (PEM) for a test or staging service; empty in releases
};

}  // namespace qorv::api
