#include <windows.h>

#include <winnls.h>

#include "coreconf/idna.h"

namespace qorv::coreconf {

std::optional<std::string> IdnaToAscii(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > 4096) return std::nullopt;
  const int wideLen = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                          nullptr, 0);
  if (wideLen <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wideLen), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(), wideLen);
  // Windows 8 and later map with UTS #46 here.
  wchar_t out[1024];
  const int n = IdnToAscii(IDN_USE_STD3_ASCII_RULES, wide.data(), wideLen, out, 1024);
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
