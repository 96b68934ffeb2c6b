#include <idn2.h>

#include <cstdlib>

#include "coreconf/idna.h"

namespace qorv::coreconf {

std::optional<std::string> IdnaToAscii(std::string_view utf8) {
  // idn2 reads a NUL-terminated text; an embedded NUL would cut it short.
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string input(utf8);
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  if (rc != IDN2_OK || out == nullptr) {
    idn2_free(out);
    return std::nullopt;
  }
  std::string result(out);
  idn2_free(out);
  return result;
}

}  // namespace qorv::coreconf
