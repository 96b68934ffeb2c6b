// One automatic connection attempt: order the plan's candidates by what
// worked on this network, race them in one race core, start the winner's
// tunnel, prove that data flows through it, and fall back to the next
// candidate when it does not. Every step shows in the attempt's progress
// record and goes to the attempt's diagnostics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/token.h"
#include "connection/controller.h"
#include "coreconf/coreconf.h"
#include "selection/selection.h"
#include "tunnel/engine.h"

namespace qorv::autoselect {

struct SelectDeps {
  tunnel::Engine* engine = nullptr;
  const Clock* clock = nullptr;
  std::function<Result<coreconf::Probe>()> newProbe;
  std::function<std::map<std::string, std::vector<std::string>>(const Token&, const std::vector<std::string>&)>
      resolveHosts;
  // The attempt's stage and progress record (the controller drops changes
  // of an attempt that is no longer current).
  std::function<void(connection::Stage)> setStage;
  std::function<void(const std::function<void(connection::Progress&, std::int64_t now)>&)> progress;
  // A candidate record for the attempt's diagnostics and the probe traffic
  // it cost.
  std::function<void(std::int64_t traffic, const api::AutoDiagnosticCandidate&)> report;
  std::function<void(bool warning, const std::string&)> log;
  // A core config (race or node) is about to start: its credentials join
  // the log's secrets and the core's logs are capped.
  std::function<void(const std::string& config)> beforeStart;
};

struct AttemptInput {
  selection::Plan plan;
  bool cacheHit = false;
  SteadyTime started{};  // when the attempt began
  coreconf::PrepareOptions options;  // without probe and hosts
  std::string settingsHash;
  std::string failedNode;   // id of the candidate lost last
  std::string lastSuccess;  // fingerprint that last connected on this network
  std::string networkKey, networkType;
};

struct Chosen {
  connection::Prepared prepared;
  selection::Candidate node;
};

// The candidates in race order: what worked on this network first, the node
// lost last at the end, the service's order within each group.
std::vector<selection::Candidate> Order(const std::vector<selection::Candidate>& candidates,
                                        const std::string& failedNode, const std::string& lastSuccess,
                                        const std::string& verified);

// Runs the attempt; at most three races. The chosen node's core is left
// running through launch.
Result<Chosen> Select(const SelectDeps& deps, const Token& token, const AttemptInput& input,
                      connection::Launch& launch);

// A data check through a running automatic session: true carries data,
// false does not, nullopt when the origin was too busy to tell.
std::optional<bool> CheckSession(tunnel::Engine& engine, const Token& token, const coreconf::Probe& probe,
                                 const std::vector<std::string>& probeUrls);

}  // namespace qorv::autoselect
