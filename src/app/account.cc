// Leaving the account, and the account's devices, e-mail link and deletion.
#include <algorithm>

#include "app/service.h"
#include "base/json_record.h"

namespace qorv::app {
namespace {

CommandResult Nothing() { return std::optional<json::Value>(); }

json::Value DeviceView(const api::Device& d) {
  return json::Writer()
      .Put("id", d.id)
      .Put("model", d.deviceModel)
      .Put("os", d.deviceOs)
      .PutOmitEmpty("osVersion", d.osVersion)
      .PutOmitEmpty("lastSeenAt", d.lastSeenAt)
      .Put("current", d.isCurrent)
      .Take();
}

}  // namespace

CommandResult Service::logout(const Token& t) {
  disconnect();
  // The service may be out of reach; the local session ends regardless.
  if (auto c = client()) (void)(*c)->Logout(t);
  else (void)store_->ClearSession();
  resetAccount();
  changed();
  return Nothing();
}

void Service::signOutLocally() {
  // Whoever leaves the account leaves its tunnel too.
  disconnect();
  (void)store_->ClearSession();
  resetAccount();
  changed();
}

void Service::onSessionLost() {
  // Called by the client while it holds its refresh lock: hand the work to a
  // task and return.
  spawn([this] {
    disconnect();
    resetAccount();
    changed();
  });
}

void Service::resetAccount() {
  ++epoch_;
  std::shared_ptr<CancelSource> orderCancel;
  {
    std::lock_guard lock(mu_);
    subscriptions_.clear();
    locations_.clear();
    latency_.clear();
    configs_.clear();
    order_.reset();
    orderCancel = std::move(orderCancel_);
    orderCancel_.reset();
    loadError_.clear();
  }
  if (orderCancel) orderCancel->Cancel();
  // The plan and what worked where belong to the account; so do the
  // diagnostics it consented to.
  plans_->Clear();
  autoDiag_->Clear();
  clearCaches();
}

CommandResult Service::devices(const Token& t) {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto list = (*c)->Devices(t);
  if (!list) return std::unexpected(list.error());
  std::stable_sort(list->begin(), list->end(), [](const api::Device& a, const api::Device& b) {
    if (a.isCurrent != b.isCurrent) return a.isCurrent;
    return a.lastSeenAt > b.lastSeenAt;
  });
  json::Value out = json::Value::MakeArray();
  for (const auto& d : *list) out.Push(DeviceView(d));
  return out;
}

CommandResult Service::revokeDevice(const Token& t, const std::string& id) {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto list = (*c)->Devices(t);
  if (!list) return std::unexpected(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const api::Device& d) { return d.id == id; });
  if (it == list->end()) return std::unexpected(MakeUserError(codes::kBadRequest));
  const bool current = it->isCurrent;
  if (auto r = (*c)->RevokeDevice(t, id); !r) return std::unexpected(r.error());
  if (current) signOutLocally();
  return json::Writer().Put("signedOut", current).Take();
}

CommandResult Service::revokeAllDevices(const Token& t) {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto list = (*c)->Devices(t);
  if (!list) return std::unexpected(list.error());
  if (std::none_of(list->begin(), list->end(), [](const api::Device& d) { return d.isCurrent; })) {
    return std::unexpected(MakeUserError(codes::kUnknown, std::string(codes::kCurrentDeviceMissing)));
  }
  // This device last: its revocation ends the session the others need.
  std::stable_sort(list->begin(), list->end(),
                   [](const api::Device& a, const api::Device& b) { return !a.isCurrent && b.isCurrent; });
  for (const auto& d : *list) {
    if (auto r = (*c)->RevokeDevice(t, d.id); !r) return std::unexpected(r.error());
    if (d.isCurrent) signOutLocally();
  }
  return Nothing();
}

CommandResult Service::requestAccountLink(const Token& t, const std::string& email) {
  const std::string address = TrimSpace(email);
  if (address.find('@') == std::string::npos || address.find_first_of(" \t") != std::string::npos) {
    return std::unexpected(MakeUserError(codes::kInvalidEmail));
  }
  auto c = client();
  if (!c) return std::unexpected(c.error());
  if (auto r = (*c)->RequestAccountLink(t, address); !r) return std::unexpected(r.error());
  return Nothing();
}

CommandResult Service::requestAccountDeletion(const Token& t) {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  if (auto r = (*c)->RequestAccountDeletion(t); !r) return std::unexpected(r.error());
  signOutLocally();
  return Nothing();
}

}  // namespace qorv::app
