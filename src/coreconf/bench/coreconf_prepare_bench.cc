// Prepare against a bare parse + serialise round trip of the same text with
// the same JSON tree, on a typical location config and on a 16 MiB one.
// Prints Google Benchmark's table, then the ratio of each pair.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/json.h"
#include "coreconf/coreconf.h"

namespace {

using qorv::coreconf::PrepareOptions;

std::string Rule(const std::string& key, const std::string& list, const std::string& tag) {
  return R"({"type":"field",")" + key + R"(":[)" + list + R"(],"outboundTag":")" + tag + R"("})";
}

// A location config as the service sends it: a proxy, direct and block
// outbounds, a few dozen rules with geo tokens and a DNS section.
std::string TypicalConfig() {
  std::string rules;
  for (int i = 0; i < 12; ++i) {
    if (i) rules += ",";
    rules += Rule("domain", R"("domain:ads)" + std::to_string(i) + R"(.example","full:t)" + std::to_string(i) +
                                R"(.example.org","keyword:track")",
                  "block");
  }
  rules += "," + Rule("ip", R"("geoip:private","192.0.2.0/24")", "direct");
  rules += "," + Rule("domain", R"("geosite:private","geosite:category-ads-all")", "block");
  rules += "," + Rule("ip", R"("geoip:ru","10.0.0.0/8")", "direct");
  return R"({"remarks":"Frankfurt 1","log":{"loglevel":"warning"},"outbounds":[)"
         R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"fra1.node.example.net","port":443,)"
         R"("users":[{"id":"6d3c1e1c-2c1f-4f47-9a59-0c2a5c1f4f8e","encryption":"none","flow":"xtls-rprx-vision"}]}]},)"
         R"("streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.example.com",)"
         R"("fingerprint":"chrome","publicKey":"Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6","shortId":"6ba85179e30d4fc2"}}},)"
         R"({"tag":"direct","protocol":"freedom","settings":{}},{"tag":"block","protocol":"blackhole","settings":{}}],)"
         R"("routing":{"domainStrategy":"IPIfNonMatch","rules":[)" +
         rules +
         R"(]},"dns":{"servers":["1.1.1.1","8.8.8.8",{"address":"77.88.8.8","domains":["domain:ru"]}],)"
         R"("queryStrategy":"UseIPv4"},"policy":{"levels":{"0":{"handshake":4,"connIdle":300,"uplinkOnly":1,)"
         R"("downlinkOnly":1,"bufferSize":4}},"system":{"statsOutboundUplink":false}},"stats":{}})";
}

// Just under 16 MiB: huge domain and address lists, the shape that makes a
// config big, with a few geo tokens to drop and inline.
std::string HugeConfig() {
  std::string base = TypicalConfig();
  const std::string marker = R"("rules":[)";
  const auto at = base.find(marker) + marker.size();
  std::string extra;
  extra.reserve(16u << 20);
  int n = 0;
  // The finished config must stay under the same 16 MiB cap; the inlined
  // private ranges and our own sections need some room.
  const std::size_t room = 400000;
  for (int r = 0; extra.size() + base.size() < (16u << 20) - room; ++r) {
    const bool ip = r % 2 == 0;
    std::string list;
    for (int i = 0; i < 500; ++i, ++n) {
      if (i) list += ",";
      list += ip ? "\"198." + std::to_string(n % 256) + "." + std::to_string((n / 256) % 256) + ".0/24\""
                 : "\"domain:host" + std::to_string(n) + ".example.com\"";
    }
    list += ip ? R"(,"geoip:private")" : R"(,"geosite:private")";
    extra += Rule(ip ? "ip" : "domain", list, "direct") + ",";
  }
  base.insert(at, extra);
  return base;
}

PrepareOptions Options() {
  PrepareOptions o;
  o.probe = {20808, "0123456789abcdef", "0123456789abcdef0123456789abcdef"};
  o.hosts = {{"fra1.node.example.net", {"192.0.2.10"}}};
  o.settings.serviceRules = true;
  o.settings.domains = {"example.com"};
  o.settings.fragment = true;
  return o;
}

const std::string& Text(bool huge) {
  static const std::string typical = TypicalConfig();
  static const std::string big = HugeConfig();
  return huge ? big : typical;
}

void BM_Prepare(benchmark::State& state) {
  const std::string& text = Text(state.range(0) != 0);
  const PrepareOptions o = Options();
  for (auto _ : state) {
    auto p = qorv::coreconf::Prepare(text, o);
    if (!p) {
      state.SkipWithError(p.error().Code().c_str());
      break;
    }
    benchmark::DoNotOptimize(p->json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RoundTrip(benchmark::State& state) {
  const std::string& text = Text(state.range(0) != 0);
  for (auto _ : state) {
    auto tree = qorv::json::Parse(text);
    std::string out = tree->Dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Prepare)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.benchmark_name();
      // With repetitions the median stands for the benchmark.
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "median") continue;
        name = name.substr(0, name.size() - std::string("_median").size());
      }
      times_[name] = r.GetAdjustedRealTime();
    }
  }
  void PrintRatios() const {
    for (const char* arg : {"0", "1"}) {
      auto p = times_.find(std::string("BM_Prepare/") + arg);
      auto t = times_.find(std::string("BM_RoundTrip/") + arg);
      if (p == times_.end() || t == times_.end()) continue;
      std::printf("%s config (%zu bytes): Prepare %.1f us, parse+dump %.1f us, ratio %.2f\n",
                  arg[0] == '0' ? "typical" : "16 MiB", Text(arg[0] == '1').size(), p->second, t->second,
                  p->second / t->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
