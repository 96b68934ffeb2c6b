// The answer's header text comes from the network; URLs and PEM text from
// records and files. None of them may crash the parsers or break what they
// promise about their results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/http_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace qorv::api::wire;
  if (auto head = ParseRawHeaders(text)) {
    if (head->status < 100 || head->status > 999) std::abort();
    // What was parsed must be sendable again: no line breaks survive.
    for (const auto& [name, value] : head->headers) {
      if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
    }
    (void)ContentLength(head->headers);
  }
  if (auto url = SplitUrl(text)) {
    if (url->host.empty() || url->port < 1 || url->port > 65535 || url->target.empty() || url->target[0] != '/') {
      std::abort();
    }
  }
  if (auto certs = SplitPem(text)) {
    if (certs->empty()) std::abort();
  }
  return 0;
}
