// Readers of the geo data files "geoip.dat" and "geosite.dat" (the common
// protocol-buffer lists: entries with a country code and CIDRs, or a code and
// typed domain patterns). Only the codes a config names are kept.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace qorv::core::geo {

struct Cidr {
  std::string ip;  // 4 or 16 bytes
  unsigned prefix = 0;
};
struct IpList {
  std::vector<Cidr> cidrs;
  bool reverse = false;
};

enum class DomainType : unsigned char { kPlain = 0, kRegex = 1, kDomain = 2, kFull = 3 };
struct Domain {
  DomainType type = DomainType::kPlain;
  std::string value;
  std::vector<std::string> attributes;
};

// codes are upper case; the result maps each wanted code found to its list.
Result<std::map<std::string, IpList>> ParseGeoIp(std::string_view data, const std::set<std::string>& codes);
Result<std::map<std::string, std::vector<Domain>>> ParseGeoSite(std::string_view data, const std::set<std::string>& codes);

}  // namespace qorv::core::geo
