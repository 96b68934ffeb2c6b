/*
 * Converts between UTF-8 and UTF-16 with the Windows calls, asking first for the length and then
 * filling a string of that size.
 */
#include "base/wide.h"

#include <windows.h>

namespace qorv::base {
namespace {

std::optional<std::wstring> Convert(std::string_view utf8, DWORD flags) {
  // Both system calls reject a length of zero, so empty text is answered here and is not a
  // failure.
  if (utf8.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace

std::wstring Widen(std::string_view utf8) { return Convert(utf8, 0).value_or(std::wstring()); }

// The flag makes the sizing call fail on an invalid sequence, which Convert returns as nullopt.
std::optional<std::wstring> WidenExact(std::string_view utf8) { return Convert(utf8, MB_ERR_INVALID_CHARS); }

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace qorv::base
