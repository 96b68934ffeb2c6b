// Whether this Windows program runs under Wine, for tests of behaviour that
// Wine does not reproduce (they say so and skip rather than pass).
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace qorv::base {

inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace qorv::base
