// How long the kill switch takes to swap its rule set (goal: under 5 ms), in
// a network namespace of its own (root).
//
//   SwapConnectingConnected  the swaps of a reconnect: block without a tunnel
//                            and block with the tunnel's DNS, alternately
//   ApplyFromNothing         the first block after nothing was in force
//
// Build with -DCMAKE_BUILD_TYPE=Release -DQORV_BENCH=ON; run
// build/release/src/killswitch/killswitch_bench as root.
//
// Reading the figures: "CPU" is this process's work (libnftables turning the
// text into a batch, about two thirds of it, and the kernel building the
// rules); "Time" adds the waits for a CPU, which on a busy machine come
// right after the kernel commits the batch and can be several times the
// work. Compare runs on a quiet machine, or compare CPU.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include "killswitch/linux/nft_firewall.h"

namespace {

using namespace qorv::killswitch;

const Rules kConnecting{{}, true, true, true};
const Rules kConnected{{"1.1.1.1", "2606:4700:4700::1111"}, true, true, true};

void SwapConnectingConnected(benchmark::State& state) {
  auto fw = NftFirewall::Open();
  if (!fw) {
    state.SkipWithError(fw.error().Text().c_str());
    return;
  }
  bool flip = false;
  for (auto _ : state) {
    if (!(*fw)->Apply(flip ? kConnected : kConnecting)) state.SkipWithError("apply failed");
    flip = !flip;
  }
}
BENCHMARK(SwapConnectingConnected)->Unit(benchmark::kMillisecond);

void ApplyFromNothing(benchmark::State& state) {
  auto fw = NftFirewall::Open();
  if (!fw) {
    state.SkipWithError(fw.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    if (!(*fw)->Apply(kConnecting)) state.SkipWithError("apply failed");
    state.PauseTiming();
    (*fw)->Clear();
    state.ResumeTiming();
  }
}
BENCHMARK(ApplyFromNothing)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "killswitch_bench: needs root for a network namespace of its own\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
