// An in-memory TokenStore for tests: counts what the client does to it.
#pragma once

#include <mutex>

#include "store/token_store.h"

namespace qorv::api {

// Keeps one session, two call counters and a failure switch behind a single mutex, so a test
// thread can inspect or change them while client code runs. Tests seed tokens with Set and arm
// errors with FailSaves; neither touches the counters.
class FakeTokenStore : public store::TokenStore {
 public:
  std::string InstallationID() const override { return "3f0c6a52-8d1e-4b7a-9c2d-5e6f7a8b9c0d"; }
  std::string AccessToken() const override {
    std::lock_guard lock(mu_);
    return session_.accessToken;
  }
  std::string RefreshToken() const override {
    std::lock_guard lock(mu_);
    return session_.refreshToken;
  }
  Result<void> SaveSession(const store::Session& s) override {
    std::lock_guard lock(mu_);
    // An armed failure returns before anything is written, so the old session and the save count
    // both stay as they were.
    if (failSave_) return Fail(codes::kIoError, "disk full");
    store::User keep = session_.user;
    session_ = s;
    // A session with neither user id nor email updates the tokens but keeps the user stored
    // earlier; either field alone replaces it.
    if (s.user.id.empty() && s.user.email.empty()) session_.user = keep;
    ++saves_;
    return {};
  }
  Result<void> ClearSession() override {
    std::lock_guard lock(mu_);
    session_ = {};
    ++clears_;
    return {};
  }

  void Set(std::string access, std::string refresh) {
    std::lock_guard lock(mu_);
    session_.accessToken = std::move(access);
    session_.refreshToken = std::move(refresh);
  }
  store::Session Current() const {
    std::lock_guard lock(mu_);
    return session_;
  }
  int Saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }
  int Clears() const {
    std::lock_guard lock(mu_);
    return clears_;
  }
  void FailSaves(bool fail) {
    std::lock_guard lock(mu_);
    failSave_ = fail;
  }

 private:
  mutable std::mutex mu_;
  store::Session session_;
  int saves_ = 0;
  int clears_ = 0;
  bool failSave_ = false;
};

}  // namespace qorv::api
