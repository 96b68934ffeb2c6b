// The core's child process on Windows: no console window, standard input and
// output on pipes, error output to NUL, and only those three handles
// inherited (an explicit handle list, so a handle another thread makes
// inheritable at the same moment cannot leak into the core).
//
// Our end of the input pipe is a named pipe opened for overlapped I/O: a
// write waits in short slices, so CloseInput from another thread ends it
// promptly, as the answer timer and the stop path need.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/wide.h"
#include "tunnel/child_process.h"

namespace qorv::tunnel {
namespace {

Error SystemError(const char* what, DWORD err) {
  return Error("system_error", std::string(what) + ": Windows error " + std::to_string(err));
}

// One argument quoted so that CommandLineToArgvW (and the C runtime) give it
// back unchanged: backslashes double only before a quote or the closing quote.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') line.append(slashes * 2 + 1, L'\\');
    else line.append(slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(Handle process, Handle in, Handle out)
      : process_(std::move(process)), in_(std::move(in)), out_(std::move(out)),
        writeDone_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~WindowsChild() override {
    CloseInput();
    std::lock_guard lock(mu_);
    // The owner stops the child before this point; this only guards a path
    // that skipped Wait, so no core outlives its handle.
    if (!ended_) TerminateProcess(process_.get(), 1);
  }

  Result<void> WriteInput(std::string_view bytes) override {
    while (!bytes.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = writeDone_.get();
      ResetEvent(ov.hEvent);
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
      {
        std::lock_guard lock(inMu_);
        if (!in_) return Fail("input_closed", "input closed");
        if (!WriteFile(in_.get(), bytes.data(), chunk, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
          return std::unexpected(SystemError("write", GetLastError()));
        }
        writing_ = true;
      }
      // Short waits so a CloseInput from another thread is seen promptly.
      while (WaitForSingleObject(ov.hEvent, 50) == WAIT_TIMEOUT) {
        std::lock_guard lock(inMu_);
        if (closing_) CancelIoEx(in_.get(), &ov);
      }
      DWORD written = 0;
      std::lock_guard lock(inMu_);
      const BOOL ok = GetOverlappedResult(in_.get(), &ov, &written, FALSE);
      const DWORD err = GetLastError();
      writing_ = false;
      if (closing_) {
        in_.reset();
        return Fail("input_closed", "input closed");
      }
      if (!ok) return std::unexpected(SystemError("write", err));
      bytes.remove_prefix(written);
    }
    return {};
  }

  void CloseInput() override {
    std::lock_guard lock(inMu_);
    // A running write owns the handle until its I/O has ended; it closes it.
    if (writing_) {
      closing_ = true;
      CancelIoEx(in_.get(), nullptr);
      return;
    }
    closing_ = true;
    in_.reset();
  }

  long ReadOutput(char* buffer, std::size_t n) override {
    DWORD got = 0;
    if (ReadFile(out_.get(), buffer, static_cast<DWORD>(std::min<std::size_t>(n, 1 << 20)), &got, nullptr)) {
      return static_cast<long>(got);
    }
    // The child's end closed: the end of its output.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }

  Result<void> Wait() override {
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      return std::unexpected(SystemError("wait", GetLastError()));
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    if (code == 0) return {};
    return Fail("exit_status", "exit status " + std::to_string(code));
  }

  void Kill() override {
    std::lock_guard lock(mu_);
    // The handle keeps the process object alive, so this can never reach
    // another process.
    if (!ended_) TerminateProcess(process_.get(), 1);
  }

 private:
  Handle process_;
  std::mutex inMu_;
  Handle in_;             // guarded by inMu_
  bool writing_ = false;  // guarded by inMu_
  bool closing_ = false;  // guarded by inMu_
  Handle out_;
  Handle writeDone_;
  std::mutex mu_;
  bool ended_ = false;  // guarded by mu_
};

std::atomic<unsigned> pipeSerial{0};

}  // namespace

Result<std::unique_ptr<ChildProcess>> SpawnChild(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

  // Input: a named pipe with our end overlapped and the child's end plain.
  const std::wstring name = L"\\\\.\\pipe\\qorv-core-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(pipeSerial.fetch_add(1));
  Handle inOurs(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16, 1 << 16, 0,
                                 nullptr));
  if (!inOurs) return std::unexpected(SystemError("input pipe", GetLastError()));
  Handle inChild(CreateFileW(name.c_str(), GENERIC_READ, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!inChild) return std::unexpected(SystemError("input pipe", GetLastError()));

  HANDLE outRead = nullptr, outWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return std::unexpected(SystemError("output pipe", GetLastError()));
  Handle outOurs(outRead), outChild(outWrite);
  SetHandleInformation(outOurs.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul) return std::unexpected(SystemError("NUL", GetLastError()));

  HANDLE handles[] = {inChild.get(), outChild.get(), nul.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                 nullptr)) {
    return std::unexpected(SystemError("handle list", GetLastError()));
  }

  // A replaced character would start some other program or change an argument.
  const auto path = base::WidenExact(program);
  if (!path) return std::unexpected(Error("invalid_argument", "the program path is not valid UTF-8"));
  std::wstring line;
  AppendQuoted(line, *path);
  for (const auto& a : args) {
    const auto wide = base::WidenExact(a);
    if (!wide) return std::unexpected(Error("invalid_argument", "an argument is not valid UTF-8"));
    line += L' ';
    AppendQuoted(line, *wide);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inChild.get();
  si.StartupInfo.hStdOutput = outChild.get();
  si.StartupInfo.hStdError = nul.get();
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(path->c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                      nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!started) return std::unexpected(SystemError("start", err));
  CloseHandle(pi.hThread);
  return std::make_unique<WindowsChild>(Handle(pi.hProcess), std::move(inOurs), std::move(outOurs));
}

Result<std::string> SelfExecutable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (int i = 0; i < 6; ++i) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(SystemError("own path", GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return base::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
  return Fail("system_error", "own path: too long");
}

const char* const kCoreExecutableName = "qorvs-core.exe";

// Always this program: a lean core beside it is not looked for yet (that needs
// the same trust checks of its file as on Linux). The kill switch's
// own-program permit names whatever this returns, so switching is safe.
Result<std::string> CoreExecutable() { return SelfExecutable(); }

}  // namespace qorv::tunnel
