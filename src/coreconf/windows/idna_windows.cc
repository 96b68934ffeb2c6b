/*
 * Converts a UTF-8 host name to its ASCII form with the Windows IdnToAscii call, and gives nullopt
 * for whatever cannot be converted.
 */
#include <windows.h>

#include <winnls.h>

#include "base/wide.h"
#include "coreconf/idna.h"

namespace qorv::coreconf {

std::optional<std::string> IdnaToAscii(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > 4096) return std::nullopt;
  const auto wide = base::WidenExact(utf8);
  if (!wide) return std::nullopt;
  // Windows 8 and later map with UTS #46 here.
  wchar_t out[1024];
  // The explicit length means no terminator is counted, so n is exactly the length of the name.
  const int n = IdnToAscii(IDN_USE_STD3_ASCII_RULES, wide->data(), static_cast<int>(wide->size()), out, 1024);
  if (n <= 0) return std::nullopt;
  std::string result;
  result.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (out[i] > 0x7F) return std::nullopt;
    result.push_back(static_cast<char>(out[i]));
  }
  return result;
}

}  // namespace qorv::coreconf
