// Starts the service double as a child process for a test, waits (bounded)
// until it listens, and ends it at the end (on Windows: under Wine only). The double's control surface is
// reached through the same HTTPS transport the client uses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/transport.h"
#include "base/error.h"
#include "base/json.h"

namespace qorv::api::testing {

class DoubleProcess {
 public:
  // extraArgs go to the double as they are ("--account", "a@b.cc:pw", ...).
  static Result<std::unique_ptr<DoubleProcess>> Start(const std::vector<std::string>& extraArgs = {});
  ~DoubleProcess();

  std::string BaseURL() const;    // https://127.0.0.1:<port>/v1/mobile/
  std::string DirectURL() const;  // https://127.0.0.2:<port>/v1/mobile/
  const std::string& CaFile() const { return caFile_; }
  int Port() const { return port_; }

  // Calls a control endpoint under /__test/; fails unless it answers 2xx.
  Result<json::Value> Control(const std::string& method, const std::string& path,
                              const json::Value& body = json::Value::MakeObject());
  // Requests the double has seen (newest last), without the control calls.
  Result<std::vector<json::Value>> Requests();
  // Number of seen requests to path on a listener ("primary", "direct" or "" for both).
  int CountRequests(const std::string& path, const std::string& listener = "");
  Result<void> AddFault(const json::Value& fault);
  Result<std::string> MailCode(const std::string& email);

 private:
  DoubleProcess() = default;
  // Waits (bounded) for the double's ready.json in dir_; exited() tells
  // whether the double has ended meanwhile.
  static Result<std::unique_ptr<DoubleProcess>> ReadReady(std::unique_ptr<DoubleProcess> d,
                                                          const std::function<bool()>& exited);
  int pid_ = -1;
  std::string dir_;
  std::string caFile_;
  std::string controlToken_;
  std::string host_;
  std::string directHost_;
  int port_ = 0;
  int directPort_ = 0;
  std::shared_ptr<HttpTransport> http_;
};

}  // namespace qorv::api::testing
