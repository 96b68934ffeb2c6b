// Reading and filtering a large connection log.
//
//   ParseFilter50MB   a 50 MB mixed log already in memory: split, parse, filter
//   FileParseFilter50MB  the same log read from disk first
//   LogRead50MBFiles  Log::Read over three 50 MB files (it reads only their tails)
//
// Build with -DCMAKE_BUILD_TYPE=Release -DQORV_BENCH=ON; run
// build/bench/src/tunnellog/tunnellog_bench.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tunnellog/tunnellog.h"

namespace {

using namespace qorv::tunnellog;
namespace stdfs = std::filesystem;

constexpr std::size_t kLogBytes = 50u << 20;

// Lines as the three writers produce them, with a stack trace now and then.
const std::string& BigLog() {
  static const std::string text = [] {
    std::string s;
    s.reserve(kLogBytes + 256);
    char buf[256];
    for (long i = 0; s.size() < kLogBytes; ++i) {
      const long t = i / 20;  // twenty lines a second
      const int kind = static_cast<int>(i % 10);
      const char* level = kind == 0 ? "[Error] " : kind < 3 ? "[Warning] " : kind < 6 ? "[Info] " : "";
      const char* body = kind == 0   ? "Qorv[core]: core stopped: dial tcp 203.0.113.7:443: i/o timeout"
                         : kind < 3 ? "transport/internet/tcp: dial failed > connection refused"
                         : kind < 6 ? "Qorv[net]: probe through 127.0.0.1:41234 answered in 182 ms"
                                    : "from 127.0.0.1:53122 accepted tcp:www.example.org:443 [tun >> proxy]";
      std::snprintf(buf, sizeof buf, "2027/01/%02ld %02ld:%02ld:%02ld.%06ld %s%s\n", 1 + t / 86400 % 28,
                    t / 3600 % 24, t / 60 % 60, t % 60, (i % 20) * 50000, level, body);
      s += buf;
      if (i % 997 == 0) s += "  at github.com/x/y.(*z).run(z.go:42)\n  at runtime.goexit()\n";
    }
    return s;
  }();
  return text;
}

std::size_t ParseAndFilter(const std::string& text, const Filter& filter) {
  std::size_t kept = 0;
  Parser parser(kSourceCore, Zone::Local(), [&](Line& line) { kept += filter.Matches(line) ? 1 : 0; });
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    parser.Feed(std::string_view(text.data() + pos, end - pos));
    pos = end + 1;
  }
  parser.Finish();
  return kept;
}

const Filter kFilter{"", Severity::kWarning, "Timeout"};

void ParseFilter50MB(benchmark::State& state) {
  const std::string& text = BigLog();
  for (auto _ : state) benchmark::DoNotOptimize(ParseAndFilter(text, kFilter));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParseFilter50MB)->Unit(benchmark::kMillisecond);

struct Files {
  stdfs::path dir = stdfs::temp_directory_path() / "qorv-tunnellog-bench";
  Files() {
    stdfs::create_directories(dir);
    for (auto name : {kCoreLog, kAccessLog, kAppLog}) {
      std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
      out.write(BigLog().data(), static_cast<std::streamsize>(BigLog().size()));
    }
  }
  ~Files() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

// Streams the file through a 1 MiB buffer, as a reader of a file this large
// would, so the figure is the parse and not the allocation of 50 MB.
void FileParseFilter50MB(benchmark::State& state) {
  Files files;
  std::string buf(1u << 20, '\0');
  std::string carry;
  for (auto _ : state) {
    std::size_t kept = 0;
    Parser parser(kSourceCore, Zone::Local(), [&](Line& line) { kept += kFilter.Matches(line) ? 1 : 0; });
    std::ifstream in(files.dir / kCoreLog, std::ios::binary);
    carry.clear();
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      std::string_view chunk(buf.data(), static_cast<std::size_t>(in.gcount()));
      std::size_t pos = 0;
      for (std::size_t nl; (nl = chunk.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
        if (!carry.empty()) {
          carry.append(chunk.substr(pos, nl - pos));
          parser.Feed(carry);
          carry.clear();
        } else {
          parser.Feed(chunk.substr(pos, nl - pos));
        }
      }
      carry.append(chunk.substr(pos));
    }
    if (!carry.empty()) parser.Feed(carry);
    parser.Finish();
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BigLog().size()));
}
BENCHMARK(FileParseFilter50MB)->Unit(benchmark::kMillisecond);

void LogRead50MBFiles(benchmark::State& state) {
  Files files;
  auto log = Log::Open(files.dir);
  for (auto _ : state) benchmark::DoNotOptimize(log->Read(kFilter, 2000));
}
BENCHMARK(LogRead50MBFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
