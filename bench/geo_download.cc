// The geo data download at loopback speed, with and without verification
// (goal: hashing adds under 10 % to the time).
//
//   with verification     Manager::Download: both files streamed to disk,
//                         hashed on the way, checked, renamed into place
//   without verification  the same two requests through the same transport
//                         into new files, nothing hashed
//   hash alone            SHA-256 over the same bytes in memory
//
// Build with -DQORV_BENCH=ON (Release for figures that mean something); run
// geodata_bench [MiB per file] [runs] from anywhere (the service double
// serves the files over HTTPS on 127.0.0.1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "api/testing/double_process.h"
#include "base/crypto.h"
#include "base/new_file.h"
#include "base/sha256_stream.h"
#include "base/fs.h"
#include "geodata/manager.h"

namespace {

using namespace qorv;
using Wall = std::chrono::steady_clock;

double Ms(Wall::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 32;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::size_t size = static_cast<std::size_t>(mib) << 20;
  auto dbl = api::testing::DoubleProcess::Start({"--geo-size", std::to_string(size)});
  if (!dbl) {
    std::fprintf(stderr, "service double: %s\n", dbl.error().Text().c_str());
    return 1;
  }
  auto transport = api::NewPlatformTransport();
  if (!transport) return 1;
  char tmpl[] = "/tmp/qorv-geo-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path root = tmpl;
  const std::string base = "https://127.0.0.1:" + std::to_string((*dbl)->Port()) + "/geodata/";

  geodata::Options o;
  o.dir = root / "geodata";
  o.baseUrl = base;
  o.transport = *transport;
  o.caFile = (*dbl)->CaFile();
  geodata::Manager manager(o);

  // Raw transfer of both files into new files, no hashing.
  auto raw = [&]() -> bool {
    const auto plain = root / "plain";
    if (!fs::MakePrivateDir(plain)) return false;
    for (std::string_view name : geodata::kFiles) {
      const auto path = plain / name;
      (void)fs::RemoveFile(path);
      auto file = fs::NewFile::Create(path);
      if (!file) return false;
      api::HttpRequest r;
      r.url = base + std::string(name);
      r.httpsOnly = true;
      r.caFile = (*dbl)->CaFile();
      r.overallTimeout = std::chrono::minutes(10);
      api::HttpSink sink;
      sink.onData = [&](std::string_view piece) { return bool(file->Write(piece)); };
      auto out = (*transport)->Stream(Token(), r, sink);
      if (!out.response || out.response->status != 200 || !file->Finish()) return false;
    }
    return true;
  };

  // One warm-up of each: the double builds its bytes on the first request.
  if (!manager.Download(Token()) || !raw()) {
    std::fprintf(stderr, "warm-up download failed\n");
    return 1;
  }
  std::vector<double> verified, plain;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Wall::now();
    if (!raw()) return 1;
    plain.push_back(Ms(Wall::now() - t0));
    t0 = Wall::now();
    auto r = manager.Download(Token());
    if (!r) {
      std::fprintf(stderr, "download failed: %s\n", r.error().Text().c_str());
      return 1;
    }
    verified.push_back(Ms(Wall::now() - t0));
  }
  std::string bytes(size, 'g');
  std::vector<double> hashing;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Wall::now();
    Sha256Stream h;
    for (std::size_t at = 0; at < bytes.size(); at += 16384) h.Update(std::string_view(bytes).substr(at, 16384));
    volatile auto d = h.Finish()[0];
    (void)d;
    hashing.push_back(2 * Ms(Wall::now() - t0));
  }
  const double total = 2.0 * mib;
  const double v = Median(verified), p = Median(plain), h = Median(hashing);
  std::printf("geo download, 2 files x %d MiB, %d runs, medians:\n", mib, runs);
  std::printf("  without verification  %8.1f ms  %7.1f MiB/s\n", p, total / (p / 1000));
  std::printf("  with verification     %8.1f ms  %7.1f MiB/s\n", v, total / (v / 1000));
  std::printf("  hash alone            %8.1f ms  %7.1f MiB/s\n", h, total / (h / 1000));
  std::printf("  verification adds     %8.1f %%  (goal < 10 %%)\n", 100.0 * (v - p) / p);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
