// Core start benchmark: the time from starting a core process to its "ok"
// (median and quartiles) and the private memory of the started core
// (Private_Clean + Private_Dirty of /proc/<pid>/smaps_rollup), for each way
// the program can start its core:
//
//   qorvs-core                 the lean core executable, as the engine starts it
//   qorvsvpn (in process)      the window program running the core itself
//                              (QORV_CORE_IN_PROCESS=1): the GUI libraries stay
//                              mapped for the core's whole life
//   qorvsvpn (hands over)      the window program's documented entry, which
//                              execs the lean core beside it: its time includes
//                              loading the GUI libraries once, its memory is
//                              the lean core's
//
// The config is tiny (one probe HTTP inbound, one freedom outbound), so the
// figures are the fixed cost of a start, paid on every connect, recovery and
// race. Each start is a fresh process; nothing is cached between them.
//
// Usage: core_bench_start [runs=50]
// QORV_BUILD_DIR or the working directory must hold src/core/qorvs-core and
// src/shell/qorvsvpn (a missing program's rows are skipped).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Started {
  pid_t pid = -1;
  int in = -1, out = -1;
};

Started Spawn(const std::string& exe, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string a0 = exe, a1 = "--qorvs-core";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  std::vector<std::string> envStore = env;
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  Started s;
  const int rc = ::posix_spawn(&s.pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return {};
  }
  s.in = in[1];
  s.out = out[0];
  return s;
}

// The first line, waiting at most 10 s.
std::string ReadLine(int fd) {
  std::string line;
  const auto until = Clock::now() + std::chrono::seconds(10);
  char c;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

// Private_Clean + Private_Dirty in KiB, -1 when unreadable.
long PrivateKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!f) return -1;
  // The first line names the range; the fields follow as "Key: N kB".
  long total = 0;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream fields(line);
    std::string key;
    long kib = 0;
    if (fields >> key >> kib && (key == "Private_Clean:" || key == "Private_Dirty:")) total += kib;
  }
  return total;
}

std::string Config(unsigned port) {
  return R"({"log":{"loglevel":"none"},"inbounds":[{"tag":"qorvs-probe-in","protocol":"http","listen":"127.0.0.1","port":)" +
         std::to_string(port) +
         R"(,"settings":{"accounts":[{"user":"u","pass":"p"}]}}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})"
         "\n";
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

struct Row {
  const char* name;
  std::string exe;
  std::vector<std::string> env;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  ::signal(SIGPIPE, SIG_IGN);
  const char* b = std::getenv("QORV_BUILD_DIR");
  const std::string build = b ? b : ".";
  const std::string lean = build + "/src/core/qorvs-core";
  const std::string gui = build + "/src/shell/qorvsvpn";
  const Row rows[] = {
      {"qorvs-core", lean, {}},
      {"qorvsvpn (in process)", gui, {"QORV_CORE_IN_PROCESS=1"}},
      {"qorvsvpn (hands over)", gui, {}},
  };
  // Ports below the ephemeral range, picked at random: a start whose port
  // happens to be taken is retried on another.
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<unsigned> ports(20000, 31999);

  std::printf("%-24s %8s %8s %8s %12s %12s  (%d starts each)\n", "program", "q1 ms", "median", "q3 ms", "private KiB",
              "max KiB", runs);
  for (const Row& row : rows) {
    if (::access(row.exe.c_str(), X_OK) != 0) {
      std::printf("%-24s skipped: %s not built\n", row.name, row.exe.c_str());
      continue;
    }
    std::vector<double> ms;
    std::vector<double> kib;
    int failures = 0;
    while (static_cast<int>(ms.size()) < runs && failures < 10) {
      const std::string cfg = Config(ports(rng));
      const auto t0 = Clock::now();
      Started s = Spawn(row.exe, row.env);
      if (s.pid < 0) {
        ++failures;
        continue;
      }
      (void)!::write(s.in, cfg.data(), cfg.size());
      const std::string answer = ReadLine(s.out);
      const auto t1 = Clock::now();
      if (answer == "ok") {
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        const long k = PrivateKiB(s.pid);
        if (k >= 0) kib.push_back(static_cast<double>(k));
      } else {
        ++failures;
        std::fprintf(stderr, "%s answered \"%s\"\n", row.name, answer.c_str());
      }
      ::close(s.in);
      ::close(s.out);
      int status = 0;
      ::waitpid(s.pid, &status, 0);
    }
    if (ms.empty()) {
      std::printf("%-24s no start answered \"ok\"\n", row.name);
      continue;
    }
    std::printf("%-24s %8.1f %8.1f %8.1f %12.0f %12.0f\n", row.name, Quantile(ms, 0.25), Quantile(ms, 0.5),
                Quantile(ms, 0.75), kib.empty() ? -1.0 : Quantile(kib, 0.5),
                kib.empty() ? -1.0 : *std::max_element(kib.begin(), kib.end()));
  }
  std::printf("goals: start <= 20 ms, private <= 4096 KiB (the lean core)\n");
  return 0;
}
