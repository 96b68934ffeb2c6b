// One running window program per user session on Windows: a named mutex in
// the session's namespace marks the holder; a named pipe that only this user
// may open carries a later start's arguments to it.
#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/wide.h"
#include "shell/single_instance.h"
#include "shell/windows/win_util.h"

namespace qorv::shell {
namespace {

// Sizes the pipe's input buffer and the read in readOne. In message mode a longer message makes
// the read fail with ERROR_MORE_DATA, so it is dropped whole rather than cut.
constexpr DWORD kMaxMessage = 64 * 1024;
constexpr int kConnectTries = 20;  // the holder may still be starting its pipe
// Used both as the wait for a busy pipe and as the pause before a retry: 20 tries of 250 ms give
// the holder about five seconds.
constexpr DWORD kConnectWaitMs = 250;

struct HandleCloser {
  HANDLE h = nullptr;
  ~HandleCloser() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Pipe names are shared by the whole machine, unlike names under Local\, so the session number
// keeps two sessions apart: id "demo" in session 2 gives \\.\pipe\demo-2. Holder and later start
// must both build the name here.
std::wstring PipeName(const std::string& id) {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return L"\\\\.\\pipe\\" + base::Widen(id) + L"-" + std::to_wstring(session);
}

// "D:P(A;;GA;;;<our user>)": the pipe is ours alone.
Result<std::wstring> OwnerOnlyDescriptor() {
  HandleCloser token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.h)) {
    return win::SystemError(codes::kWindowFailed, "OpenProcessToken");
  }
  // TOKEN_USER is followed in the same buffer by the SID it points to. A SID takes at most 68
  // bytes, so 256 holds both and no size query is needed.
  alignas(TOKEN_USER) BYTE buf[256];
  DWORD size = 0;
  if (!GetTokenInformation(token.h, TokenUser, buf, sizeof buf, &size)) {
    return win::SystemError(codes::kWindowFailed, "GetTokenInformation");
  }
  LPWSTR sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) {
    return win::SystemError(codes::kWindowFailed, "ConvertSidToStringSidW");
  }
  std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
  // The string was allocated by the conversion call and is already copied into sddl.
  LocalFree(sid);
  return sddl;
}

class WindowsInstance final : public SingleInstance {
 public:
  // Takes ownership of the mutex handle. The thread starts here but only polls until Listen has
  // made the pipe.
  WindowsInstance(HANDLE mutex, std::wstring pipe, std::wstring sddl, ArgsHandler onArgs)
      : mutex_(mutex), pipe_(std::move(pipe)), sddl_(std::move(sddl)), onArgs_(std::move(onArgs)) {
    // Manual reset, so once set it stays signalled for each later wait in serve.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] { serve(); });
  }
  ~WindowsInstance() override {
    // The order matters: signal, join, then close, because the thread waits on stop_ until it
    // returns. The mutex goes last, so the name stays held while the listener winds down.
    SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    CloseHandle(stop_);
    CloseHandle(mutex_);
  }

  // Creates the first pipe instance now, so a squatter that made the name
  // first is found before we say we hold the lock.
  Result<void> Listen() {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl_.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      return win::SystemError(codes::kWindowFailed, "the pipe's access rules");
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // FIRST_PIPE_INSTANCE makes creation fail if the name already exists, and the limit of one
    // instance means one client at a time. Others get ERROR_PIPE_BUSY, which Forward waits out.
    first_ = CreateNamedPipeW(pipe_.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                              kMaxMessage, 0, &sa);
    LocalFree(sd);
    if (first_ == INVALID_HANDLE_VALUE) {
      first_ = nullptr;
      return win::SystemError(codes::kWindowFailed, "the single-instance pipe");
    }
    // Publishes first_ to the thread: serve reads it only after seeing true, so the handle must be
    // stored before this.
    ready_.store(true);
    return {};
  }

 private:
  void serve() {
    while (!ready_.load()) {
      // Doubles as a 10 ms sleep and a stop check, so the destructor can still join when Listen
      // failed.
      if (WaitForSingleObject(stop_, 10) == WAIT_OBJECT_0) return;
    }
    HANDLE pipe = first_;
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = ev;
      // One manual-reset event serves connects and reads in turn, so it is cleared before each
      // use.
      ResetEvent(ev);
      bool connected = ConnectNamedPipe(pipe, &ov) != 0;
      if (!connected) {
        const DWORD err = GetLastError();
        // The client got in before ConnectNamedPipe was called; the call returns zero, yet the
        // connection is good.
        if (err == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (err == ERROR_IO_PENDING) {
          HANDLE waits[] = {ev, stop_};
          // With both signalled the lower index wins, so a client that has already connected is
          // still read before stopping.
          if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &ov);
            DWORD ignored = 0;
            // Waits for the cancelled operation to finish, because the system may write to ov on
            // this stack frame until then.
            GetOverlappedResult(pipe, &ov, &ignored, TRUE);
            break;
          }
          DWORD ignored = 0;
          connected = GetOverlappedResult(pipe, &ov, &ignored, FALSE) != 0;
        }
      }
      if (connected) readOne(pipe, ev);
      // Frees the single instance for the next client; without it the next ConnectNamedPipe could
      // not succeed.
      DisconnectNamedPipe(pipe);
      if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
    }
    CloseHandle(ev);
    CloseHandle(pipe);
  }

  void readOne(HANDLE pipe, HANDLE ev) {
    std::string buf(kMaxMessage, '\0');
    OVERLAPPED ov{};
    ov.hEvent = ev;
    ResetEvent(ev);
    DWORD got = 0;
    if (!ReadFile(pipe, buf.data(), kMaxMessage, &got, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return;
      // A client that connects and says nothing must not hold the lock's
      // listener forever.
      if (WaitForSingleObject(ev, 2000) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &ov);
        // As in serve, the cancelled read must end before buf and ov go out of scope.
        GetOverlappedResult(pipe, &ov, &got, TRUE);
        return;
      }
      if (!GetOverlappedResult(pipe, &ov, &got, FALSE)) return;
    }
    buf.resize(got);
    auto parsed = json::Parse(buf);
    if (!parsed || !parsed->IsArray()) return;
    std::vector<std::string> args;
    for (const auto& a : parsed->AsArray()) {
      // One element that is not a string rejects the whole list, so the handler never sees part of
      // a command line.
      if (!a.IsString()) return;
      args.push_back(a.AsString());
    }
    // The handler runs on the listener thread, where an escaping exception would end the process.
    try {
      if (onArgs_) onArgs_(args);
    } catch (...) {
    }
  }

  HANDLE mutex_;
  std::wstring pipe_;
  std::wstring sddl_;
  ArgsHandler onArgs_;
  HANDLE stop_ = nullptr;
  HANDLE first_ = nullptr;
  std::atomic<bool> ready_{false};
  // Declared last, so the members serve reads are constructed before the thread starts.
  std::thread thread_;
};

// Sends the arguments as one JSON array in a single write, which the pipe keeps as one message for
// readOne.
Result<void> Forward(const std::wstring& pipe, const std::vector<std::string>& args) {
  json::Value list = json::Value::MakeArray();
  for (const auto& a : args) list.MutableArray().push_back(json::Value(a));
  const std::string message = list.Dump();
  for (int i = 0; i < kConnectTries; ++i) {
    HandleCloser h;
    // SECURITY_IDENTIFICATION lets the pipe's server learn who the client is but not act as that
    // user.
    h.h = CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h.h != INVALID_HANDLE_VALUE) {
      DWORD wrote = 0;
      if (!WriteFile(h.h, message.data(), static_cast<DWORD>(message.size()), &wrote, nullptr) ||
          wrote != message.size()) {
        return win::SystemError(codes::kWindowFailed, "handing the arguments to the running program");
      }
      return {};
    }
    h.h = nullptr;
    const DWORD err = GetLastError();
    if (err == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(pipe.c_str(), kConnectWaitMs);
    } else {
      Sleep(kConnectWaitMs);  // not listening yet: the holder is starting
    }
  }
  return Fail(codes::kWindowFailed, "the running Qorv VPN does not answer");
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& id,
                                                                const std::vector<std::string>& args,
                                                                ArgsHandler onArgs, std::string /*runtimeDir*/) {
  const std::wstring mutexName = L"Local\\" + base::Widen(id);
  // Ownership is never requested: the existence of the name is the lock, and it lasts until the
  // last handle closes.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
  const DWORD created = GetLastError();  // read before any other call resets it
  if (!mutex) return win::SystemError(codes::kWindowFailed, "the single-instance lock", created);
  const std::wstring pipe = PipeName(id);
  if (created == ERROR_ALREADY_EXISTS) {
    // Closed before forwarding, so this process does not keep the name alive once the holder
    // exits.
    CloseHandle(mutex);
    if (auto sent = Forward(pipe, args); !sent) return std::unexpected(sent.error());
    // Success with a null pointer means the arguments were delivered and the caller is not the
    // holder.
    return std::unique_ptr<SingleInstance>();
  }
  auto sddl = OwnerOnlyDescriptor();
  if (!sddl) {
    CloseHandle(mutex);
    return std::unexpected(sddl.error());
  }
  auto instance = std::make_unique<WindowsInstance>(mutex, pipe, std::move(*sddl), std::move(onArgs));
  // No CloseHandle here: the instance owns the mutex by now, and its destructor stops the thread
  // and releases it.
  if (auto listening = instance->Listen(); !listening) return std::unexpected(listening.error());
  return std::unique_ptr<SingleInstance>(std::move(instance));
}

}  // namespace qorv::shell
