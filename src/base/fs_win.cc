#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/fs.h"
#include "base/new_file.h"

namespace qorv::fs::internal {

std::string LastErrorText(const char* what, const Path& path) {
  return std::string(what) + " " + path.string() + ": system error " + std::to_string(GetLastError());
}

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

namespace qorv::fs {
namespace {

// Opens a file with the wide-character name; reparse points are not followed.
HANDLE OpenNoFollow(const Path& path, DWORD access, DWORD disposition) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

Error OpenError(const Path& path) {
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    return Error(codes::kNotFound, path.string() + ": no such file");
  }
  return Error(codes::kIoError, "open " + path.string() + ": system error " + std::to_string(err));
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

bool IsRegular(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

Result<std::string> ReadFrom(HANDLE h, const Path& path, std::uint64_t offset, std::size_t limit, bool capIsError) {
  LARGE_INTEGER pos;
  pos.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN)) return Fail(codes::kIoError, "seek " + path.string());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) return Fail(codes::kIoError, "read " + path.string());
    if (got == 0) break;
    if (out.size() + got > limit) {
      if (capIsError) return Fail(codes::kTooLarge, path.string() + ": file too large");
      out.append(buf, limit - out.size());
      break;
    }
    out.append(buf, got);
  }
  return out;
}

}  // namespace

Result<void> CheckPrivateDir(const Path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) {
    return Fail(codes::kUnsafeFolder, dir.string() + " is not a folder (a link is not followed)");
  }
  return {};
}

Result<std::string> ReadFile(const Path& path, std::size_t maxBytes) {
  Handle h(OpenNoFollow(path, GENERIC_READ, OPEN_EXISTING));
  if (!h.ok()) return std::unexpected(OpenError(path));
  if (!IsRegular(h.get())) return Fail(codes::kNotRegularFile, path.string() + ": not a regular file");
  return ReadFrom(h.get(), path, 0, maxBytes, true);
}

Result<std::string> ReadRange(const Path& path, std::uint64_t offset, std::size_t limit) {
  Handle h(OpenNoFollow(path, GENERIC_READ, OPEN_EXISTING));
  if (!h.ok()) return std::unexpected(OpenError(path));
  if (!IsRegular(h.get())) return Fail(codes::kNotRegularFile, path.string() + ": not a regular file");
  return ReadFrom(h.get(), path, offset, limit, false);
}

Result<std::uint64_t> FileSize(const Path& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (!std::filesystem::exists(st)) return Fail(codes::kNotFound, path.string() + ": no such file");
  if (!std::filesystem::is_regular_file(st)) return Fail(codes::kNotRegularFile, path.string() + ": not a regular file");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(codes::kIoError, path.string() + ": " + ec.message());
  return static_cast<std::uint64_t>(size);
}

Result<void> AppendFile(const Path& path, std::string_view data) {
  Handle h(OpenNoFollow(path, FILE_APPEND_DATA, OPEN_ALWAYS));
  if (!h.ok()) return std::unexpected(OpenError(path));
  if (!IsRegular(h.get())) return Fail(codes::kNotRegularFile, path.string() + ": not a regular file");
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h.get(), data.data() + done, chunk, &wrote, nullptr)) {
      return Fail(codes::kIoError, "write " + path.string());
    }
    done += wrote;
  }
  return {};
}

Result<void> TruncateFile(const Path& path) {
  Handle h(OpenNoFollow(path, GENERIC_WRITE, OPEN_EXISTING));
  if (!h.ok()) {
    Error e = OpenError(path);
    if (e.Code() == codes::kNotFound) return {};
    return std::unexpected(e);
  }
  if (!IsRegular(h.get())) return Fail(codes::kNotRegularFile, path.string() + ": not a regular file");
  if (!SetEndOfFile(h.get())) return Fail(codes::kIoError, "truncate " + path.string());
  return {};
}

}  // namespace qorv::fs

namespace qorv::fs {

// The GUI and the person at the desktop are one Windows user: nothing to hand over.
Result<void> WriteUserFile(const Path& path, std::string_view data, const Owner*) { return WriteFileAtomic(path, data); }

Result<NewFile> NewFile::Create(const Path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(codes::kIoError, internal::LastErrorText("create", path));
  return NewFile(reinterpret_cast<std::intptr_t>(h), path);
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

NewFile::~NewFile() { Close(); }

void NewFile::Close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

Result<void> NewFile::Write(std::string_view data) {
  if (handle_ == -1) return Fail(codes::kIoError, "write " + path_.string() + ": closed");
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr)) {
      return Fail(codes::kIoError, internal::LastErrorText("write", path_));
    }
    done += wrote;
  }
  return {};
}

Result<void> NewFile::Finish() {
  if (handle_ == -1) return Fail(codes::kIoError, "close " + path_.string() + ": closed");
  HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  const bool flushed = FlushFileBuffers(h);
  auto e = flushed ? std::string() : internal::LastErrorText("flush", path_);
  CloseHandle(h);
  if (!flushed) return Fail(codes::kIoError, e);
  return {};
}

}  // namespace qorv::fs
