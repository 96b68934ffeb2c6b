// The logon task through schtasks.exe. The tool runs by its full path in the
// system folder, without a shell, its arguments quoted one by one. The task
// definition is only ever written where non-administrators cannot write, and
// a task is only registered for an executable that non-administrators
// cannot replace: the task runs it with the user's highest rights.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "autostart/autostart.h"
#include "base/crypto.h"
#include "base/wide.h"

namespace qorv::autostart {
namespace {

std::unexpected<Error> Failed(std::string what) { return Fail(codes::kAutostartFailed, std::move(what)); }

// Fits only after a Win32 call that reports through GetLastError; calls that return their error
// directly use Failed.
std::unexpected<Error> LastError(const std::string& what) {
  return Failed(what + ": error " + std::to_string(GetLastError()));
}

struct User {
  std::string sid;
  std::string name;  // DOMAIN\user
};

// Yields both forms of the user's identity: the SID names the task, and the account name goes into
// its XML.
Result<User> CurrentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LastError("open the process token");
  DWORD size = 0;
  // This first call is expected to fail; it only reports the size needed. If the size stays 0, the
  // second call fails and ok catches it.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  const BOOL ok = GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  if (!ok) return LastError("read the token's user");
  // Points into buf, so buf must live until the account lookup below is done.
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  LPWSTR sidText = nullptr;
  if (!ConvertSidToStringSidW(sid, &sidText)) return LastError("convert the user's SID");
  User user{base::Narrow(sidText), {}};
  LocalFree(sidText);
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  // On success the two lengths exclude the terminating NUL, so they can size the strings directly.
  if (!LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) return LastError("look up the user");
  user.name = base::Narrow(std::wstring(domain, domainLen)) + "\\" + base::Narrow(std::wstring(name, nameLen));
  return user;
}

std::wstring SystemFolder() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  // For a buffer that is too small the function returns the size needed, which is not below
  // MAX_PATH, so that case gives an empty string too.
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : L"";
}

struct Run {
  DWORD exitCode = 1;
  std::string output;
};

// Runs the tool hidden and waits for it, collecting standard output and standard error together. A
// nonzero exit status is still a successful Run; callers must check exitCode.
Result<Run> Schtasks(const std::vector<std::string>& args) {
  const std::wstring tool = SystemFolder() + L"\\schtasks.exe";
  std::string line = QuoteWindowsArg(base::Narrow(tool));
  for (const auto& a : args) line += " " + QuoteWindowsArg(a);
  // CreateProcessW may write to its command line, so it needs this modifiable copy.
  std::wstring cmd = base::Widen(line);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return LastError("create a pipe");
  // The pipe is created with both ends inheritable; the read end is taken back, since it belongs
  // to this process alone.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // Only the pipe's write end goes to the child.
  SIZE_T attrSize = 0;
  // Called without a buffer to learn the size; the second call does the real set-up.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  // The list keeps a pointer to writeEnd, so the variable must stay in place until the list is
  // deleted.
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &writeEnd, sizeof writeEnd, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nullptr;
  si.StartupInfo.hStdOutput = writeEnd;
  si.StartupInfo.hStdError = writeEnd;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // Handle inheritance must be TRUE for the handle list to apply; the list then narrows it to the
  // write end. Passing the tool's path separately means the name is not searched for.
  const BOOL started = CreateProcessW(tool.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                      &si.StartupInfo, &pi);
  // Saved at once, because the clean-up calls below may overwrite it.
  const DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // Must be closed before reading: while this process holds a write end, ReadFile would never see
  // the end of the output.
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return Failed("schtasks " + (args.empty() ? std::string() : args[0]) + ": start: error " +
                  std::to_string(startError));
  }
  Run run;
  char buf[4096];
  DWORD got = 0;
  // Reads to the end before waiting for the process; a child blocked on a full pipe would never
  // exit. Past 1 MiB the output is still drained but no longer stored.
  while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) {
    if (run.output.size() < (1u << 20)) run.output.append(buf, got);
  }
  CloseHandle(readEnd);
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, &run.exitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return run;
}

// Turns a nonzero exit status into an error that carries the tool's output. args must not be
// empty, as args[0] names the command in the message.
Result<void> RunOk(const std::vector<std::string>& args) {
  auto run = Schtasks(args);
  if (!run) return Fail(run.error());
  if (run->exitCode != 0) {
    return Failed("schtasks " + args[0] + ": exit status " + std::to_string(run->exitCode) + ": " + run->output);
  }
  return {};
}

// Whether the task is listed; an error when the list cannot be read, so that
// "absent" is never a guess.
Result<bool> Listed(const std::string& taskName) {
  auto run = Schtasks({"/Query", "/FO", "CSV", "/NH"});
  if (!run) return Fail(run.error());
  if (run->exitCode != 0) return Failed("schtasks /Query: exit status " + std::to_string(run->exitCode));
  // The quotes of the CSV field are part of the search, so a task ending in "-1001" is not found
  // inside one ending in "-10010".
  return run->output.find("\"" + taskName + "\"") != std::string::npos;
}

bool IsAdminSid(PSID sid) {
  // SYSTEM, Administrators, TrustedInstaller.
  for (const wchar_t* text : {L"S-1-5-18", L"S-1-5-32-544",
                              L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}) {
    PSID known = nullptr;
    if (!ConvertStringSidToSidW(text, &known)) continue;
    const bool same = EqualSid(sid, known);
    LocalFree(known);
    if (same) return true;
  }
  return false;
}

// Refuses a file or folder that anyone but administrators may change.
Result<void> AdminOnlyWritable(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return Failed("read the access rights of " + base::Narrow(path));
  }
  Result<void> result;
  // A missing access list grants everyone full access, so it is refused; an empty list grants
  // nothing and passes.
  if (!dacl) result = Failed(base::Narrow(path) + " has no access list");
  // Includes the rights to delete and to change the access list or owner, since their holder could
  // replace the object or grant himself the rest.
  constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                 FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; result && dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    // Deny entries grant nothing, and inherit-only entries concern children, not this object.
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWrite) == 0) continue;
    if (!IsAdminSid(reinterpret_cast<PSID>(&allowed->SidStart))) {
      result = Failed(base::Narrow(path) + " can be changed by non-administrators");
    }
  }
  // dacl points into sd, so it is freed only after the loop.
  LocalFree(sd);
  return result;
}

// A fresh folder under the Windows folder's Temp (where users may not remove
// or rename what administrators created) that only SYSTEM and
// administrators may write; its owner gets read access only.
Result<std::wstring> PrivateFolder() {
  wchar_t win[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(win, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return LastError("find the Windows folder");
  auto rnd = RandomBytes(8);
  if (!rnd) return Fail(rnd.error());
  // The random part gives each call its own name, and CreateDirectoryW fails on an existing
  // folder, so one prepared by somebody else is never adopted.
  std::wstring dir = std::wstring(win, n) + L"\\Temp\\qorvs-task-" + base::Widen(HexLower(*rnd));
  PSECURITY_DESCRIPTOR sd = nullptr;
  // "P" blocks entries inherited from Temp, and "OICI" passes these entries on to the task file
  // created inside.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;OW)", SDDL_REVISION_1, &sd, nullptr)) {
    return LastError("build the folder's access list");
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const BOOL ok = CreateDirectoryW(dir.c_str(), &sa);
  LocalFree(sd);
  if (!ok) return LastError("create the task folder");
  return dir;
}

// Holds no state: each call looks up the current user again and works on the task named after that
// SID.
class TaskAutostart : public Autostart {
 public:
  Result<void> Enable(const std::filesystem::path& executable) override {
    auto user = CurrentUser();
    if (!user) return Fail(user.error());
    const std::wstring exe = executable.wstring();
    // Requires a drive, a colon and a backslash: "C:\q.exe" passes, while "C:q.exe" and a network
    // path such as "\\server\q.exe" are refused.
    if (exe.size() < 3 || exe[1] != L':' || exe[2] != L'\\') return Failed("the executable's path is not absolute");
    // The folder is checked as well as the file, because rights on the folder can be enough to
    // swap the file.
    if (auto r = AdminOnlyWritable(exe); !r) return r;
    if (auto r = AdminOnlyWritable(executable.parent_path().wstring()); !r) return r;

    const std::string xml = Utf16LeWithBom(TaskXml(user->name, base::Narrow(exe)));
    auto dir = PrivateFolder();
    if (!dir) return Fail(dir.error());
    const std::wstring file = *dir + L"\\task.xml";
    Result<void> result;
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      result = LastError("create the task file");
    } else {
      DWORD written = 0;
      const BOOL ok = WriteFile(h, xml.data(), static_cast<DWORD>(xml.size()), &written, nullptr);
      // The file was opened without sharing, so it must be closed before schtasks.exe can read it.
      CloseHandle(h);
      if (!ok || written != xml.size()) {
        result = LastError("write the task file");
      } else {
        // "/F" replaces an existing task without asking, so enabling twice works and no prompt
        // waits for input.
        result = RunOk({"/Create", "/TN", TaskName(user->sid), "/XML", base::Narrow(file), "/F"});
      }
    }
    // Runs after success and failure alike, as the tool has exited by now. The file goes first,
    // since only an empty folder can be removed.
    DeleteFileW(file.c_str());
    RemoveDirectoryW(dir->c_str());
    return result;
  }

  Result<void> Disable() override {
    auto user = CurrentUser();
    if (!user) return Fail(user.error());
    const std::string name = TaskName(user->sid);
    // Always try: a failed query must not leave an elevated task behind.
    auto deleted = RunOk({"/Delete", "/TN", name, "/F"});
    // The listing decides the outcome: if the task is absent, a failed deletion is ignored, as
    // when it never existed. If it is still listed, the deletion's own error is returned where
    // there is one.
    auto listed = Listed(name);
    if (!listed) return Fail(listed.error());
    if (*listed) return deleted ? Failed("the task is still registered") : deleted;
    return {};
  }

  // Any failure to find the user or read the list counts as false, so false does not prove that
  // the task is absent.
  bool Enabled() override {
    auto user = CurrentUser();
    if (!user) return false;
    auto listed = Listed(TaskName(user->sid));
    return listed && *listed;
  }
};

}  // namespace

std::unique_ptr<Autostart> NewAutostart() { return std::make_unique<TaskAutostart>(); }

}  // namespace qorv::autostart
