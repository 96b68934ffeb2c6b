/*
 * Runs one input through the DNS response and query parsers and both geo parsers. A query that
 * parses is also encoded as an answer without records.
 */
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/dns/message.h"
#include "core/routing/geo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const char> s(reinterpret_cast<const char*>(data), size);
  (void)qorv::core::dns::ParseResponse(s);
  if (auto q = qorv::core::dns::ParseQuery(s)) (void)qorv::core::dns::EncodeAnswer(*q, {}, 0);
  std::string_view v(s.data(), s.size());
  (void)qorv::core::geo::ParseGeoIp(v, {"CN", "PRIVATE"});
  (void)qorv::core::geo::ParseGeoSite(v, {"CN", "ADS"});
  return 0;
}
