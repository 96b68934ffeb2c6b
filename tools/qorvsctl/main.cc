// qorvsctl: the command-line face of the client, on the same Service as the
// window. Every answer is one JSON line on standard output.
//
//   qorvsctl [options] call COMMAND [ARGUMENT_JSON]
//   qorvsctl [options] session [--watch]   (commands from standard input)
//   qorvsctl [options] watch               (every View, until interrupted)
//   qorvsctl [options] serve-ui [--port P] (the pages on loopback, for a browser)
//   qorvsctl prepare [...]                 (the core config for a location)
//
// Options: --data-dir DIR, --api-base URL, --api-direct URL, --ca-file PEM,
// --probe-hosts HOST,HOST (the hosts a selection plan's probe addresses may
// name, for a test or staging service).
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/envelope.h"
#include "app/service.h"
#include "coreconf/prepare_command.h"
#include "entry/entry.h"
#include "killswitch/platform.h"
#include "qorvsctl/serve_ui.h"

namespace {

using qorv::app::Options;
using qorv::app::Service;

constexpr const char* kUsage =
    "usage: qorvsctl [--data-dir DIR] [--api-base URL] [--api-direct URL] [--ca-file PEM]\n"
    "                [--probe-hosts HOST,...] COMMAND\n"
    "  call NAME [ARGUMENT_JSON]   run one command and print its envelope\n"
    "  session [--watch]           run commands read from standard input, one per line:\n"
    "                              NAME [ARGUMENT_JSON]; --watch also prints every View pushed\n"
    "  watch                       print every View pushed until interrupted\n"
    "  serve-ui [--port P]         serve the pages on 127.0.0.1 with a bridge to the Service\n"
    "  prepare [--settings FILE] [--probe PORT:USER:PASSWORD] [--hosts FILE]\n"
    "          [--log-level L --error-log P --access-log P]\n"
    "                              build the core config for a service \"core_config\" read\n"
    "                              from standard input and print it as one JSON line\n";

std::atomic<bool> gInterrupted{false};

void OnSignal(int) { gInterrupted = true; }

// Lines on standard output come from the command thread and from View
// listeners; each is written whole.
class Output {
 public:
  void Line(const qorv::json::Value& v) {
    std::string text = v.Dump();
    text.push_back('\n');
    std::lock_guard lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  void State(const qorv::json::Value& view) {
    qorv::json::Value wrapped = qorv::json::Value::MakeObject();
    wrapped.Append("state", view);
    Line(wrapped);
  }

 private:
  std::mutex mu_;
};

// Splits "NAME [ARGUMENT_JSON]" at the first white space.
std::pair<std::string, std::string> SplitCommand(const std::string& line) {
  const auto ws = " \t\r";
  const auto start = line.find_first_not_of(ws);
  if (start == std::string::npos) return {};
  const auto end = line.find_first_of(ws, start);
  std::string name = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::string args;
  if (end != std::string::npos) {
    const auto a = line.find_first_not_of(ws, end);
    if (a != std::string::npos) {
      args = line.substr(a);
      while (!args.empty() && (args.back() == '\r' || args.back() == ' ' || args.back() == '\t')) args.pop_back();
    }
  }
  return {name, args};
}

int Finish(Service& service) {
  std::fflush(stdout);
  if (!service.Shutdown()) {
    // A task ignored cancellation for ten seconds; leave it behind rather
    // than run destructors under it.
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A support tool on its own: no data directory, no Service.
  if (!args.empty() && args[0] == "prepare") {
    return qorv::coreconf::PrepareCommand(std::span(args).subspan(1), std::cin, std::cout);
  }
  Options opts;
  opts.Version = qorv::entry::ThisBuild().version;
  opts.API = qorv::entry::ClientConfig();
  std::string dataDir;

  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const std::string& value = args[++i];
    if (flag == "--data-dir") {
      dataDir = value;
    } else if (flag == "--probe-hosts") {
      for (std::size_t start = 0; start <= value.size();) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        if (comma > start) opts.ProbeHosts.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (!qorv::entry::ApplyServiceOption(flag, value, opts.API)) {
      std::fprintf(stderr, "qorvsctl: unknown option %s\n%s", flag.c_str(), kUsage);
      return 2;
    }
  }
  if (i >= args.size()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string mode = args[i++];
  opts.DataDir = dataDir.empty() ? qorv::entry::DataDir() : dataDir;
  // The same engine as the window's, for the service given here. "call"
  // never starts the Service's background work, so it never starts a core.
  opts.Engine = qorv::entry::NewEngine(opts.API);
  // Start at logon starts the window program that sits beside this tool.
  opts.SetAutostart = qorv::entry::AutostartSetter(qorv::entry::WindowExecutable(false).value_or(""));

  if (mode != "call" && mode != "session" && mode != "watch" && mode != "serve-ui") {
    std::fprintf(stderr, "qorvsctl: unknown command %s\n%s", mode.c_str(), kUsage);
    return 2;
  }
  bool watchViews = mode == "watch";
  if (mode == "session") {
    for (; i < args.size(); ++i) {
      if (args[i] != "--watch") {
        std::fputs(kUsage, stderr);
        return 2;
      }
      watchViews = true;
    }
  }
  if (mode == "call" && (i >= args.size() || args.size() - i > 2)) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // "call" starts nothing, so it needs no firewall; the others keep the
  // kill switch's rules for as long as they run.
  if (mode != "call") {
    if (auto fw = qorv::killswitch::NewPlatformFirewall()) opts.Firewall = *fw;
    qorv::entry::InstallOwnResolver();
  }
  auto made = Service::New(std::move(opts));
  if (!made) {
    std::fprintf(stderr, "qorvsctl: cannot open the application data: %s\n", made.error().Text().c_str());
    return 1;
  }
  Service& service = **made;
  Output out;

  if (mode == "serve-ui") {
    const int rc = qorv::tools::ServeUi(service, std::span(args).subspan(i));
    Finish(service);
    return rc;
  }

  if (mode == "call") {
    const std::string name = args[i];
    const std::string argument = i + 1 < args.size() ? args[i + 1] : std::string();
    out.Line(qorv::app::Envelope(service.Dispatch(qorv::Token(), name, argument)));
    return Finish(service);
  }

  if (watchViews) service.OnChange([&out](const qorv::json::Value& v) { out.State(v); });
  service.Start();

  if (mode == "watch") {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    out.State(service.View());
    while (!gInterrupted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Finish(service);
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    auto [name, argument] = SplitCommand(line);
    if (name.empty()) continue;
    out.Line(qorv::app::Envelope(service.Dispatch(qorv::Token(), name, argument)));
  }
  return Finish(service);
}
