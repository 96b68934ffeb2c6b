// Loopback download benchmark: a large body from nginx fetched directly,
// through our core (HTTP inbound -> freedom) and through Debian's v2ray (same
// shape), in one run. Prints MB/s, the proxy's CPU seconds per GB (from
// /proc/<pid>/stat) and the added time per new connection.
//
// Usage: core_bench_download [size_mb=512] [connections=300]
// Needs nginx (and v2ray for the baseline); QORV_BUILD_DIR or the working
// directory must hold src/core/qorvs-core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Binding to port 0 lets the kernel pick an unused loopback port, which getsockname reads back.
// The socket is closed again so that the server started next can bind the number.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Makes up to 200 attempts with 20 ms sleeps between them, so a port that refuses at once is given
// up after about 4 s.
bool WaitPort(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    ::usleep(20000);
  }
  return false;
}

// With stdinFd the child reads its stdin from a pipe whose write end the caller then owns and must
// close. The returned pid shows only that the fork worked: a program that cannot be executed exits
// with 127, which main notices when WaitPort fails.
pid_t Spawn(const std::vector<std::string>& argv, int* stdinFd = nullptr) {
  int p[2] = {-1, -1};
  if (stdinFd && ::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (stdinFd) {
      ::dup2(p[0], 0);
      ::close(p[1]);
    }
    int n = ::open("/dev/null", O_WRONLY);
    ::dup2(n, 1);
    ::dup2(n, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (stdinFd) {
    ::close(p[0]);
    *stdinFd = p[1];
  }
  return pid;
}

// User plus system time so far. The kernel counts both in clock ticks: at 100 ticks per second,
// utime 250 and stime 150 give 4.0.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The second field is the program name in parentheses and may itself hold spaces or a ')', so
  // counting starts after the last one. Skipping ") " lands on field 3, hence the loop's first
  // index.
  auto close = s.rfind(')');
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One GET; gives the bytes of the response (head and body).
std::uint64_t Fetch(std::uint16_t connectPort, std::uint16_t originPort, const std::string& path, bool viaProxy) {
  int fd = Connect(connectPort);
  if (fd < 0) return 0;
  // A proxy needs the absolute URL to learn the origin; nginx itself is asked for the path alone.
  std::string target = viaProxy ? "http://127.0.0.1:" + std::to_string(originPort) + path : path;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  // One buffer serves every call, which keeps its allocation out of the timings after the warm-up.
  // Fetch must therefore not run on two threads at once.
  static std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // "Connection: close" makes the end of the stream the end of the response, so no length is
    // parsed. An error or the 10 s receive timeout ends the loop the same way, with the bytes that
    // had arrived.
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return total;
}

struct Figures {
  double mbps = 0, cpuPerGb = 0, msPerConn = 0;
};

Figures Measure(const char* name, pid_t proxy, std::uint16_t port, std::uint16_t origin, bool viaProxy, int conns,
                double directMs) {
  Figures f;
  Fetch(port, origin, "/big", viaProxy);  // warm up
  double cpu0 = proxy > 0 ? CpuSeconds(proxy) : 0;
  auto t0 = Clock::now();
  std::uint64_t bytes = 0;
  for (int i = 0; i < 2; ++i) bytes += Fetch(port, origin, "/big", viaProxy);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Read before the small fetches, so that their CPU time is not charged to the per-GB figure.
  double cpu = proxy > 0 ? CpuSeconds(proxy) - cpu0 : 0;
  // Units are decimal: two 512 MiB bodies are about 1074 MB, so 0.5 s would give about 2147 MB/s.
  f.mbps = static_cast<double>(bytes) / 1e6 / secs;
  f.cpuPerGb = cpu / (static_cast<double>(bytes) / 1e9);
  auto c0 = Clock::now();
  for (int i = 0; i < conns; ++i) Fetch(port, origin, "/small", viaProxy);
  f.msPerConn = std::chrono::duration<double, std::milli>(Clock::now() - c0).count() / conns;
  if (proxy > 0)
    std::printf("%-28s %9.1f MB/s  %6.2f CPU-s/GB  %7.3f ms/conn  (+%.3f ms per new connection)\n", name, f.mbps,
                f.cpuPerGb, f.msPerConn, f.msPerConn - directMs);
  else
    std::printf("%-28s %9.1f MB/s  %7.3f ms/conn\n", name, f.mbps, f.msPerConn);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int sizeMb = argc > 1 ? std::atoi(argv[1]) : 512;
  int conns = argc > 2 ? std::atoi(argv[2]) : 300;
  ::signal(SIGPIPE, SIG_IGN);
  auto dir = std::filesystem::temp_directory_path() / ("qorv-core-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "www");
  {
    std::ofstream big(dir / "www" / "big", std::ios::binary);
    std::vector<char> chunk(1 << 20, 'x');
    for (int i = 0; i < sizeMb; ++i) big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::ofstream small(dir / "www" / "small");
    small << "x";
  }
  std::uint16_t origin = FreePort();
  {
    // "daemon off" keeps nginx running as the spawned pid, so the SIGTERM and waitpid at the end
    // reach it.
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string() << ";\nerror_log /dev/null;\n"
         << "events { worker_connections 1024; }\nhttp { access_log off; sendfile on; keepalive_timeout 0;\n"
         << "client_body_temp_path " << dir.string() << "; proxy_temp_path " << dir.string() << ";\n"
         << "fastcgi_temp_path " << dir.string() << "; uwsgi_temp_path " << dir.string() << "; scgi_temp_path "
         << dir.string() << ";\n"
         << "server { listen 127.0.0.1:" << origin << "; root " << (dir / "www").string() << "; } }\n";
  }
  pid_t nginx = Spawn({"nginx", "-c", (dir / "nginx.conf").string(), "-e", "/dev/null"});
  if (!WaitPort(origin)) {
    std::fprintf(stderr, "nginx did not start (is nginx-light installed?)\n");
    return 1;
  }
  const char* b = std::getenv("QORV_BUILD_DIR");
  std::string exe = std::string(b ? b : ".") + "/src/core/qorvs-core";
  std::uint16_t corePort = FreePort();
  int coreIn = -1;
  pid_t core = Spawn({exe, "--qorvs-core"}, &coreIn);
  std::string cfg = R"({"log":{"loglevel":"none"},"inbounds":[{"tag":"in","protocol":"http","listen":"127.0.0.1","port":)" +
                    std::to_string(corePort) + R"(}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})" "\n";
  (void)!::write(coreIn, cfg.data(), cfg.size());
  std::uint16_t v2Port = FreePort();
  {
    std::ofstream v(dir / "v2ray.json");
    v << R"({"log":{"loglevel":"none"},"inbounds":[{"protocol":"http","listen":"127.0.0.1","port":)" << v2Port
      << R"(}],"outbounds":[{"protocol":"freedom"}]})";
  }
  pid_t v2 = Spawn({"v2ray", "-config", (dir / "v2ray.json").string()});
  // Without v2ray this waits the full 4 s and only the baseline is dropped, whereas a core that
  // does not listen ends the run.
  bool haveV2 = WaitPort(v2Port);
  if (!WaitPort(corePort)) {
    std::fprintf(stderr, "core did not start\n");
    return 1;
  }
  std::printf("loopback download of %d MiB x2, %d new connections each\n", sizeMb, conns);
  auto direct = Measure("direct (nginx)", -1, origin, origin, false, conns, 0);
  Measure("qorv core http->freedom", core, corePort, origin, true, conns, direct.msPerConn);
  if (haveV2) Measure("v2ray http->freedom", v2, v2Port, origin, true, conns, direct.msPerConn);
  else std::printf("v2ray not available: baseline skipped\n");
  ::close(coreIn);
  // The core gets no signal: the wait below relies on it ending when its stdin closes. v2ray was
  // forked while coreIn was open and inherited a copy, so it has to be stopped before the core is
  // waited for.
  for (pid_t p : {v2, nginx}) {
    if (p > 0) ::kill(p, SIGTERM);
  }
  for (pid_t p : {core, v2, nginx})
    if (p > 0) ::waitpid(p, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
