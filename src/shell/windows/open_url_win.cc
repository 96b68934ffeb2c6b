// Opening a web address on Windows. The program runs elevated, and a browser
// started from it would inherit administrator rights: an elevated program
// starts the opener with the desktop shell's token instead.
#include <windows.h>

#include "app/web_url.h"
#include "base/wide.h"
#include "shell/open_url.h"
#include "shell/windows/win_util.h"

namespace qorv::shell {
namespace {

struct HandleCloser {
  HANDLE h = nullptr;
  ~HandleCloser() {
    if (h) CloseHandle(h);
  }
};

bool Elevated() {
  HandleCloser token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.h)) return false;
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  return GetTokenInformation(token.h, TokenElevation, &e, sizeof e, &size) && e.TokenIsElevated != 0;
}

std::wstring SystemFolder() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\System32");
}

}  // namespace

Result<void> OpenURL(const std::string& address) {
  // Only an absolute http(s) address, re-written percent-encoded: it holds
  // no space, quote or control character, so it stays one argument.
  auto url = app::NormalizeWebURL(address);
  if (!url) return std::unexpected(url.error());
  const std::wstring launcher = SystemFolder() + L"\\rundll32.exe";
  std::wstring line = L"\"" + launcher + L"\" url.dll,FileProtocolHandler " + base::Widen(*url);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};

  if (!Elevated()) {
    if (!CreateProcessW(launcher.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      return win::SystemError(codes::kOpenUrlFailed, "starting the browser");
    }
  } else {
    HWND shell = GetShellWindow();
    if (!shell) return Fail(codes::kOpenUrlFailed, "no shell window");
    DWORD pid = 0;
    GetWindowThreadProcessId(shell, &pid);
    HandleCloser process, token, primary;
    process.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process.h) return win::SystemError(codes::kOpenUrlFailed, "opening the shell's process");
    if (!OpenProcessToken(process.h, TOKEN_DUPLICATE, &token.h)) {
      return win::SystemError(codes::kOpenUrlFailed, "opening the shell's token");
    }
    constexpr DWORD kRights =
        TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID;
    if (!DuplicateTokenEx(token.h, kRights, nullptr, SecurityImpersonation, TokenPrimary, &primary.h)) {
      return win::SystemError(codes::kOpenUrlFailed, "duplicating the shell's token");
    }
    if (!CreateProcessWithTokenW(primary.h, 0, nullptr, line.data(), 0, nullptr, nullptr, &si, &pi)) {
      return win::SystemError(codes::kOpenUrlFailed, "starting the browser as the desktop user");
    }
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace qorv::shell
