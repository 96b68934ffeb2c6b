// Error texts of Windows calls for the shell's Windows backends.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::shell::win {

// Always eight hex digits, so E_FAIL reads 0x80004005.
inline std::string HresultText(HRESULT hr) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

// The default is read at the call, so call this right after the failure, before another Windows
// call replaces the error.
inline std::string LastErrorText(DWORD err = GetLastError()) { return "Windows error " + std::to_string(err); }

// For "COM" and E_FAIL the text is "COM failed (0x80004005)".
inline std::unexpected<Error> HresultError(std::string_view code, std::string_view what, HRESULT hr) {
  return std::unexpected(Error(code, std::string(what) + " failed (" + HresultText(hr) + ")"));
}

inline std::unexpected<Error> SystemError(std::string_view code, std::string_view what, DWORD err = GetLastError()) {
  return std::unexpected(Error(code, std::string(what) + " failed (" + LastErrorText(err) + ")"));
}

}  // namespace qorv::shell::win
