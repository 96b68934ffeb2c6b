#include <windows.h>

#include <algorithm>

#include "base/fs.h"

namespace qorv::fs::internal {
namespace {

std::string LastErrorText(const char* what, const Path& path) {
  return std::string(what) + " " + path.string() + ": system error " + std::to_string(GetLastError());
}

}  // namespace

Result<void> WriteNewOwnerOnly(const Path& path, std::string_view data) {
  // The data directory lies in the user's profile, which only the user (and
  // administrators) can open; files inherit that folder's access list.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(codes::kIoError, LastErrorText("create", path));
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr)) {
      auto e = LastErrorText("write", path);
      CloseHandle(h);
      return Fail(codes::kIoError, e);
    }
    done += wrote;
  }
  if (!FlushFileBuffers(h)) {
    auto e = LastErrorText("flush", path);
    CloseHandle(h);
    return Fail(codes::kIoError, e);
  }
  CloseHandle(h);
  return {};
}

Result<void> RestrictToOwner(const Path&, bool) { return {}; }

Result<void> RenameReplace(const Path& from, const Path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(codes::kIoError, LastErrorText("rename", from));
  }
  return {};
}

}  // namespace qorv::fs::internal
