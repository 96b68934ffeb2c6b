#include "api/testing/double_process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/error_codes.h"
#include "base/fs.h"

namespace qorv::api::testing {

// Owns d while waiting, so each failure return also destroys it, which ends the process and
// deletes its folder.
Result<std::unique_ptr<DoubleProcess>> DoubleProcess::ReadReady(std::unique_ptr<DoubleProcess> d,
                                                                const std::function<bool()>& exited) {
  // Certificate generation and two listeners take well under a second; allow 20 s on a loaded machine.
  const fs::Path ready = fs::Path(d->dir_) / "ready.json";
  for (int i = 0; i < 400; ++i) {
    // Checked before the file, so a process that died early is reported at once with its log
    // instead of after the full wait. The log has to be read here, because destroying d removes
    // it.
    if (exited()) {
      auto log = fs::ReadFile(fs::Path(d->dir_) / "double.log", 1 << 16);
      return Fail("double_failed", "service double exited: " + (log ? *log : std::string()));
    }
    // A file that cannot be read only means another round, 50 ms later; 400 rounds make up the 20
    // s.
    if (auto text = fs::ReadFile(ready, 1 << 16)) {
      auto v = json::Parse(*text);
      if (!v) return Fail(v.error());
      d->port_ = static_cast<int>(v->Find("port")->AsInt64().value_or(0));
      d->directPort_ = static_cast<int>(v->Find("direct_port")->AsInt64().value_or(0));
      d->caFile_ = v->Find("ca_file")->AsString();
      d->controlToken_ = v->Find("control_token")->AsString();
      d->host_ = v->Find("host")->AsString();
      d->directHost_ = v->Find("direct_host")->AsString();
#ifdef _WIN32
      // The double reports a Unix path, which Windows code reaches through drive Z:, so
      // /tmp/a/ca.pem becomes Z:/tmp/a/ca.pem.
      d->caFile_ = "Z:" + d->caFile_;
      d->host_ = d->directHost_ = "localhost";
#endif
      auto http = NewPlatformTransport();
      if (!http) return Fail(http.error());
      d->http_ = *http;
      return d;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail("double_failed", "service double did not become ready");
}

#ifdef _WIN32
// Under Wine only: a Windows test starts the double, a Unix program, through
// Wine's Z: drive (Wine runs a Unix executable given to CreateProcess as a
// Unix process). Wine shows no Unix process ids to Windows programs, so the
// double ends when its folder is removed, or after ten minutes at the latest.
// The double's certificate names 127.0.0.1 as an IP address, which Wine's
// name check does not match (it compares DNS names only): both listeners are
// on 127.0.0.1 and are called "localhost", a name the certificate also holds.
namespace {

// Turns Z:\src\app into /src/app for the Unix program. A path on another drive keeps its letter
// and only has its backslashes changed.
std::string UnixPath(std::string windows) {
  if (windows.size() >= 2 && (windows[0] == 'Z' || windows[0] == 'z') && windows[1] == ':') windows.erase(0, 2);
  for (char& c : windows) {
    if (c == '\\') c = '/';
  }
  return windows;
}

// The quotes keep an argument with spaces in one piece on the single command line that
// CreateProcess takes; a quote inside it gets a backslash.
std::wstring Quote(const std::string& arg) {
  std::wstring out = L"\"";
  for (char c : arg) {
    if (c == '"') out += L'\\';
    out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  return out + L"\"";
}

}  // namespace

Result<std::unique_ptr<DoubleProcess>> DoubleProcess::Start(const std::vector<std::string>& extraArgs) {
  const char* src = std::getenv("QORV_SOURCE_DIR");
  if (src == nullptr) return Fail("double_failed", "QORV_SOURCE_DIR is not set (run the test through ctest)");
  const std::string script = UnixPath(src) + "/tools/service_double/service_double.py";
  auto id = RandomBytes(8);
  if (!id) return Fail(id.error());
  std::unique_ptr<DoubleProcess> d(new DoubleProcess());
  const std::string unixDir = "/tmp/qorv-double-" + HexLower(*id);
  // The same folder has two spellings: this program uses the Z: form, and the script gets the Unix
  // form in its arguments.
  d->dir_ = "Z:" + unixDir;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(d->dir_), ec);
  if (ec) return Fail(codes::kIoError, "create " + d->dir_ + ": " + ec.message());

  std::vector<std::string> args = {script, "--dir", unixDir, "--exit-when-missing", unixDir, "--lifetime", "600",
                                   "--direct-host", "127.0.0.1"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::wstring command = L"Z:\\usr\\bin\\python3";
  for (const auto& a : args) command += L" " + Quote(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return Fail("double_failed", "cannot start python3 through Wine: system error " + std::to_string(GetLastError()));
  }
  // Closing the handles does not end the process; it only gives up this program's hold on it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  d->pid_ = 1;  // running; ended by removing dir_
  // An exit cannot be seen from here, so a double that dies early shows up as the 20 s timeout.
  return ReadReady(std::move(d), [] { return false; });
}

DoubleProcess::~DoubleProcess() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(dir_), ec);
  }
}
#else
Result<std::unique_ptr<DoubleProcess>> DoubleProcess::Start(const std::vector<std::string>& extraArgs) {
  const char* src = std::getenv("QORV_SOURCE_DIR");
  std::string script = std::string(src ? src : QORV_SOURCE_DIR_DEFAULT) + "/tools/service_double/service_double.py";
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/qorv-double-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Fail(codes::kIoError, "mkdtemp failed");
  std::unique_ptr<DoubleProcess> d(new DoubleProcess());
  d->dir_ = tmpl;

  std::vector<std::string> args = {"python3", script, "--dir", d->dir_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until execvp.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string logPath = d->dir_ + "/double.log";
  pid_t pid = fork();
  if (pid < 0) return Fail(codes::kIoError, "fork failed");
  if (pid == 0) {
    FILE* logFile = std::fopen(logPath.c_str(), "w");
    if (logFile) {
      dup2(fileno(logFile), 1);
      dup2(fileno(logFile), 2);
    }
    execvp("python3", argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers that the
    // child inherited from the test; 127 is the shell's code for a command that was not found.
    _exit(127);
  }
  d->pid_ = pid;

  // Taken before d is moved. The move hands over ownership but leaves the object at its address,
  // so the pointer stays valid in the callback.
  DoubleProcess* self = d.get();
  return ReadReady(std::move(d), [self] {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended. That
    // call also reaps the child, so pid_ is cleared to keep the destructor from signalling a
    // number the system may have reused.
    if (self->pid_ > 0 && waitpid(self->pid_, &status, WNOHANG) == self->pid_) {
      self->pid_ = -1;
      return true;
    }
    return false;
  });
}

DoubleProcess::~DoubleProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    // Waiting reaps the child and makes sure it no longer writes into the folder removed next.
    waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}
#endif

std::string DoubleProcess::BaseURL() const {
  return "https://" + host_ + ":" + std::to_string(port_) + "/v1/mobile/";
}

std::string DoubleProcess::DirectURL() const {
  return "https://" + directHost_ + ":" + std::to_string(directPort_) + "/v1/mobile/";
}

// The body is sent for methods other than GET only. Any status outside 200 to 299 is an error that
// carries the answer's text: 204 / 100 is 2 and passes, 404 / 100 is 4 and fails. An empty answer
// gives a default Value, since parsing empty text would fail.
Result<json::Value> DoubleProcess::Control(const std::string& method, const std::string& path, const json::Value& body) {
  HttpRequest req;
  req.method = method;
  req.url = "https://" + host_ + ":" + std::to_string(port_) + "/__test/" + path;
  req.headers = {{"X-Test-Control", controlToken_}, {"Content-Type", "application/json"}};
  if (method != "GET") req.body = body.Dump();
  req.caFile = caFile_;
  req.overallTimeout = std::chrono::seconds(10);
  auto out = http_->Do(Token(), req);
  if (!out.response) return Fail(out.response.error());
  if (out.response->status / 100 != 2) {
    return Fail("control_failed", path + ": http " + std::to_string(out.response->status) + " " + out.response->body);
  }
  if (out.response->body.empty()) return json::Value();
  return json::Parse(out.response->body);
}

Result<std::vector<json::Value>> DoubleProcess::Requests() {
  auto v = Control("GET", "requests");
  if (!v) return Fail(v.error());
  const json::Value* list = v->Find("requests");
  if (list == nullptr) return std::vector<json::Value>{};
  return list->AsArray();
}

// Returns -1 when the list cannot be fetched, so a failed call is not mistaken for zero requests.
// An empty listener counts requests on any listener; otherwise an entry without that member is not
// counted.
int DoubleProcess::CountRequests(const std::string& path, const std::string& listener) {
  auto list = Requests();
  if (!list) return -1;
  int n = 0;
  for (const auto& r : *list) {
    const json::Value* p = r.Find("path");
    const json::Value* l = r.Find("listener");
    if (p && p->AsString() == path && (listener.empty() || (l && l->AsString() == listener))) ++n;
  }
  return n;
}

Result<void> DoubleProcess::AddFault(const json::Value& fault) {
  auto r = Control("POST", "faults", fault);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::string> DoubleProcess::MailCode(const std::string& email) {
  auto r = Control("GET", "mail?email=" + email);
  if (!r) return Fail(r.error());
  const json::Value* code = r->Find("code");
  if (code == nullptr) return Fail("control_failed", "no code");
  return code->AsString();
}

}  // namespace qorv::api::testing
