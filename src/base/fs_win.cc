/*
 * Creates, reads, appends to, cuts and renames files through the Win32 API, and judges whether a
 * folder can be changed by other accounts. One SDDL string gives new files their access list,
 * naming SYSTEM, the Administrators and the process user; the folder check accepts the same three,
 * so the two must change together. Files are opened without following reparse points, and the open
 * handle, not the name, is then asked what it is. Failures come back as a Result, and their text
 * must be built before another system call replaces the thread's last error.
 */
#include <windows.h>
// After windows.h: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/fs_win_internal.h"

namespace qorv::fs::internal {
namespace {

// Reads GetLastError itself, so callers build this text before they close a handle, which could
// replace the code.
std::string LastErrorText(const char* what, const Path& path) {
  return std::string(what) + " " + path.string() + ": system error " + std::to_string(GetLastError());
}

// The user this process runs as (elevated or not, the person's own account).
const std::optional<std::vector<BYTE>>& ProcessUserSid() {
  // Worked out once, on the first call, and kept for the life of the process. A failure is kept
  // too: every later call then gets nullopt.
  static const std::optional<std::vector<BYTE>> sid = []() -> std::optional<std::vector<BYTE>> {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    DWORD size = 0;
    // This call has no buffer and is expected to fail; it is made only to learn the size.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size ? size : 1);
    const bool ok = GetTokenInformation(token, TokenUser, info.data(), size, &size);
    CloseHandle(token);
    if (!ok) return std::nullopt;
    PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    if (!user || !IsValidSid(user)) return std::nullopt;
    const BYTE* b = static_cast<const BYTE*>(user);
    // The SID pointer leads into `info`, which dies with this lambda, so the bytes themselves are
    // copied out.
    return std::vector<BYTE>(b, b + GetLengthSid(user));
  }();
  return sid;
}

// A protected access list (nothing inherited from the folder above) that
// grants full access to SYSTEM, the Administrators and this process's user,
// and nobody else; folders pass it on to what is made inside them.
class OwnerOnlyDescriptor {
 public:
  // Any failure leaves sd_ null and throws nothing, so users must ask ok() or test dacl() first.
  // For a file the text reads D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;; followed by the user's SID; for
  // a folder each entry also carries OICI.
  explicit OwnerOnlyDescriptor(bool isDir) {
    const auto& user = ProcessUserSid();
    if (!user) return;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(const_cast<BYTE*>(user->data()), &text)) return;
    const std::wstring userText(text);
    LocalFree(text);
    // OI passes the entry on to files and CI to subfolders; a file has nothing inside, so it gets
    // neither.
    const std::wstring flags = isDir ? L"OICI" : L"";
    const std::wstring sddl = L"D:P(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;BA)(A;" + flags + L";FA;;;" +
                              userText + L")";
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr);
  }
  // The object owns sd_; a copy would free the same descriptor twice.
  OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
  OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;
  ~OwnerOnlyDescriptor() {
    if (sd_) LocalFree(sd_);
  }
  bool ok() const { return sd_ != nullptr; }
  // The result points into this object and at its descriptor, so the object must outlive the call
  // that uses it.
  SECURITY_ATTRIBUTES* attributes() {
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
    return &sa_;
  }
  // The list lies inside sd_: it is not freed on its own and must not be used after this object is
  // gone. Null when the constructor did not succeed.
  PACL dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (!sd_ || !GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted) || !present) return nullptr;
    return acl;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

bool SameSid(PSID a, const BYTE* b) { return a && EqualSid(a, const_cast<BYTE*>(b)); }

// Accepts the same three identities that OwnerOnlyDescriptor grants. If the process user could not
// be found, only the two well-known accounts pass; a null or malformed SID never does.
bool Trusted(PSID sid) {
  if (!sid || !IsValidSid(sid)) return false;
  if (const auto& user = ProcessUserSid(); user && SameSid(sid, user->data())) return true;
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

}  // namespace

// Checks the owner first, then the list, and returns the first reason found, worded to follow the
// folder's name. An entry (A;;0x2;;;BU) carries the FILE_ADD_FILE bit for a SID outside the three,
// so the answer is "can be changed by other users (S-1-5-32-545)".
std::optional<std::string> OthersMayChange(PSECURITY_DESCRIPTOR sd) {
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE, present = FALSE, daclDefaulted = FALSE;
  PACL dacl = nullptr;
  if (!sd || !GetSecurityDescriptorOwner(sd, &owner, &ownerDefaulted) ||
      !GetSecurityDescriptorDacl(sd, &present, &dacl, &daclDefaulted)) {
    return "has a security descriptor that cannot be read";
  }
  // An absent list and a null one both let everyone in, so they are treated alike. A list that is
  // there but has no entries is different: it grants nothing, and the loop below finds no fault
  // with it.
  if (!present) dacl = nullptr;
  // The owner may always rewrite the access list.
  if (!Trusted(owner)) return "belongs to another user";
  if (!dacl) return "has no access list: everyone may change it";
  // Read and execute rights are left out on purpose of the test: others may look, not change. The
  // generic bits are listed as well, because an entry can hold them without their being mapped to
  // file rights.
  constexpr ACCESS_MASK kChanging = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES |
                                    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
  // Entries are judged one by one. An allow entry for someone else counts even when an earlier
  // denial would cancel it, which errs towards refusing.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) return "has an access list that cannot be read";
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // only for what is made inside
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // denials and audits grant nothing
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    // The SID is stored in the entry itself and has a variable length; SidStart is merely its
    // first DWORD.
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if ((ace->Mask & kChanging) != 0 && !Trusted(sid)) {
      std::string who = "another user";
      LPSTR text = nullptr;
      if (ConvertSidToStringSidA(sid, &text)) {
        who = text;
        LocalFree(text);
      }
      return "can be changed by other users (" + who + ")";
    }
  }
  return std::nullopt;
}

// Creates a new file owner-only, or opens an existing one as it is.
HANDLE CreateOwnerOnly(const Path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  OwnerOnlyDescriptor sd(false);
  // Without this stop, a null descriptor would let Windows create the file with default access.
  // The error code is set by hand so that callers reading GetLastError still get a reason.
  if (!sd.ok()) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path.c_str(), access, share, sd.attributes(), disposition, flags, nullptr);
}

// CREATE_NEW refuses a name that is already taken, and share mode 0 keeps other openers out until
// the handle is closed. After a failed write or flush the unfinished file stays under its name.
Result<void> WriteNewOwnerOnly(const Path& path, std::string_view data) {
  HANDLE h = CreateOwnerOnly(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return Fail(codes::kIoError, LastErrorText("create", path));
  std::size_t done = 0;
  while (done < data.size()) {
    // WriteFile counts in a DWORD, so a larger size_t would be cut short. With pieces of at most 1
    // GiB, 2.5 GiB goes out as 1, 1 and 0.5.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr)) {
      auto e = LastErrorText("write", path);
      CloseHandle(h);
      return Fail(codes::kIoError, e);
    }
    done += wrote;
  }
  // Success is reported only after the data has been pushed out of the system's cache.
  if (!FlushFileBuffers(h)) {
    auto e = LastErrorText("flush", path);
    CloseHandle(h);
    return Fail(codes::kIoError, e);
  }
  CloseHandle(h);
  return {};
}

// Replaces only the access list; the owner stays as it was. The PROTECTED flag cuts off entries
// inherited from the parent. `sd` must live until SetSecurityInfo returns, since `dacl` points
// into it.
Result<void> RestrictToOwner(const Path& path, bool isDir) {
  OwnerOnlyDescriptor sd(isDir);
  PACL dacl = sd.dacl();
  if (!dacl) return Fail(codes::kIoError, "no owner-only access list for " + path.string());
  // Through a handle to the object itself: a link put in its place is not followed.
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(codes::kIoError, LastErrorText("open", path));
  const DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  CloseHandle(h);
  // SetSecurityInfo returns its error code directly, so rc is reported and not GetLastError.
  if (rc != ERROR_SUCCESS) {
    return Fail(codes::kIoError, "restrict " + path.string() + " to its owner: system error " + std::to_string(rc));
  }
  return {};
}

// An existing target is replaced. Copying is not allowed as a fallback, so a move to another
// volume fails. Write-through holds the return back until the move has reached the disk.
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
  // Full sharing lets others read, write, rename or delete the file meanwhile. A link is opened as
  // itself, which is how IsRegular gets to see and refuse it.
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Call it right after the failed open. A missing file gets its own code, which TruncateFile relies
// on.
Error OpenError(const Path& path) {
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    return Error(codes::kNotFound, path.string() + ": no such file");
  }
  return Error(codes::kIoError, "open " + path.string() + ": system error " + std::to_string(err));
}

// Closes the handle on every way out of a function. CreateFileW marks failure with
// INVALID_HANDLE_VALUE, not null, so that is the value tested.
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

// Asks the handle, so the answer holds for the very object about to be used even if the name is
// swapped meanwhile. A failed query counts as not regular.
bool IsRegular(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Reads to the end or to `limit`. With a limit of 100000 and a longer file, the first block brings
// 65536 bytes; the second would pass the limit, so it either fails or adds just 34464. Exactly
// `limit` bytes is still allowed.
Result<std::string> ReadFrom(HANDLE h, const Path& path, std::uint64_t offset, std::size_t limit, bool capIsError) {
  LARGE_INTEGER pos;
  // An offset past the end is no error: the first read gets nothing and the result is empty.
  pos.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN)) return Fail(codes::kIoError, "seek " + path.string());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    // The leading :: picks the Win32 function; this namespace has a ReadFile of its own.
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

// Type, owner and access list are all read through one handle, so they describe the same object.
// Every failure, a missing folder included, gives kUnsafeFolder. Only this folder is judged, not
// its parents.
Result<void> CheckPrivateDir(const Path& dir) {
  // The folder as it is, never where a junction or link would lead.
  Handle h(CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return Fail(codes::kUnsafeFolder, "open " + dir.string() + ": system error " + std::to_string(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail(codes::kUnsafeFolder, dir.string() + " is not a folder (a link is not followed)");
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    return Fail(codes::kUnsafeFolder, "read the access list of " + dir.string() + ": system error " + std::to_string(rc));
  }
  // The descriptor was allocated for us by GetSecurityInfo; this guard frees it on both returns
  // below.
  struct Free {
    PSECURITY_DESCRIPTOR p;
    ~Free() { LocalFree(p); }
  } freeSd{sd};
  if (auto why = internal::OthersMayChange(sd)) {
    return Fail(codes::kUnsafeFolder, dir.string() + " " + *why);
  }
  return {};
}

// The limit is enforced while reading, not from a size asked beforehand, so a file that grows
// meanwhile is still held to it.
Result<std::string> ReadFile(const Path& path, std::size_t maxBytes) {
  Handle h(OpenNoFollow(path, GENERIC_READ, OPEN_EXISTING));
  if (!h.ok()) return std::unexpected(OpenError(path));
  if (!IsRegular(h.get())) return Fail(codes::kNotRegularFile, path.string() + ": not a regular file");
  return ReadFrom(h.get(), path, 0, maxBytes, true);
}

// Unlike ReadFile, stops quietly at `limit` and returns what it has.
Result<std::string> ReadRange(const Path& path, std::uint64_t offset, std::size_t limit) {
  Handle h(OpenNoFollow(path, GENERIC_READ, OPEN_EXISTING));
  if (!h.ok()) return std::unexpected(OpenError(path));
  if (!IsRegular(h.get())) return Fail(codes::kNotRegularFile, path.string() + ": not a regular file");
  return ReadFrom(h.get(), path, offset, limit, false);
}

Result<std::uint64_t> FileSize(const Path& path) {
  std::error_code ec;
  // Looks at the link itself, so a link is reported as not regular. A status that could not be
  // determined counts as missing.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (!std::filesystem::exists(st)) return Fail(codes::kNotFound, path.string() + ": no such file");
  if (!std::filesystem::is_regular_file(st)) return Fail(codes::kNotRegularFile, path.string() + ": not a regular file");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(codes::kIoError, path.string() + ": " + ec.message());
  return static_cast<std::uint64_t>(size);
}

// Creates a missing file with the owner-only list; an existing one keeps its own. With
// FILE_APPEND_DATA alone, each write lands at the current end of the file, even when others append
// too.
Result<void> AppendFile(const Path& path, std::string_view data) {
  Handle h(internal::CreateOwnerOnly(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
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

// A missing file counts as already empty and gives success.
Result<void> TruncateFile(const Path& path) {
  Handle h(OpenNoFollow(path, GENERIC_WRITE, OPEN_EXISTING));
  if (!h.ok()) {
    Error e = OpenError(path);
    if (e.Code() == codes::kNotFound) return {};
    return std::unexpected(e);
  }
  if (!IsRegular(h.get())) return Fail(codes::kNotRegularFile, path.string() + ": not a regular file");
  // SetEndOfFile cuts at the file pointer, which is still 0 in a handle just opened, so the length
  // becomes zero.
  if (!SetEndOfFile(h.get())) return Fail(codes::kIoError, "truncate " + path.string());
  return {};
}

}  // namespace qorv::fs

namespace qorv::fs {

// The GUI and the person at the desktop are one Windows user: nothing to hand over.
Result<void> WriteUserFile(const Path& path, std::string_view data, const Owner*) { return WriteFileAtomic(path, data); }

}  // namespace qorv::fs
